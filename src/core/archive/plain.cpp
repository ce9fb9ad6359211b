// Heights (and costs, when limited) are memoised over the shared graph, so each node is looked
// at once however often it is referred to, and the recursion stops at the depth limit; a value
// that contains itself nests without end and is refused as too deep.
#include "core/archive/plain.hpp"

#include <algorithm>

#include "core/common/utf8.hpp"

namespace quorel::archive {

namespace {

constexpr std::uint8_t kUnseen = 0xFF, kOpen = 0xFE;

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::List: return "a list";
    case Kind::Dict: return "a dict";
    case Kind::Set: return "a set";
    default: return "a tuple";
  }
}

bool is_container(Kind k) {
  return k == Kind::Tuple || k == Kind::List || k == Kind::Dict || k == Kind::Set || k == Kind::FrozenSet;
}

}  // namespace

PlainChecker::PlainChecker(const Pickle& p, PlainLimits limits, Other other, Fail fail)
    : p_(p), limits_(limits), other_(std::move(other)), fail_(fail), height_(p.nodes.size(), kUnseen),
      unhashable_(p.nodes.size(), 0) {
  if (limits_.max_depth < 0 || limits_.max_depth >= kOpen) throw std::invalid_argument("depth limit out of range");
  if (limits_.max_values || limits_.max_bytes) cost_.resize(p.nodes.size());
}

void PlainChecker::check(NodeId id, const std::function<std::string()>& where) {
  where_ = &where;
  visit(id, 0);
  if (!cost_.empty()) {
    add_cost(total_, cost_[id]);
    if (limits_.max_values && total_.values > limits_.max_values)
      fail(" holds more than " + std::to_string(limits_.max_values) + " values (a shared one counted at each use)");
    if (limits_.max_bytes && total_.bytes > limits_.max_bytes)
      fail(" holds more than " + std::to_string(limits_.max_bytes) + " bytes of text and data (shared ones counted at each use)");
  }
  where_ = nullptr;
}

void PlainChecker::fail(const std::string& why) const {
  const std::string message = (where_ ? (*where_)() : std::string("a value")) + why;
  if (fail_) fail_(message);
  throw PlainError(message);
}

void PlainChecker::too_deep() const { fail(" nests deeper than " + std::to_string(limits_.max_depth) + " levels"); }

const Node& PlainChecker::at(NodeId id) const {
  if (id == kNoNode || id >= height_.size()) fail(" is malformed");  // (or added after this checker was made)
  return p_.nodes[id];
}

// Sums saturate just past the limits, which is all a comparison with them needs.
void PlainChecker::add_cost(Cost& to, const Cost& c) const {
  const auto cap = [](std::uint64_t limit) { return limit ? limit + 1 : UINT64_MAX; };
  to.values = std::min(cap(limits_.max_values), to.values + std::min(c.values, cap(limits_.max_values)));
  to.bytes = std::min(cap(limits_.max_bytes), to.bytes + std::min(c.bytes, cap(limits_.max_bytes)));
}

// What makes a value unhashable ("a list", "a tuple holding a dict"), or "" when it is hashable.
std::string PlainChecker::unhashable(NodeId id) const {
  const std::uint8_t u = unhashable_[id];
  if (!u) return "";
  const Kind inner = static_cast<Kind>(u - 1);
  if (at(id).kind == Kind::Tuple) return std::string("a tuple holding ") + kind_name(inner);
  return kind_name(inner);
}

// The value's height (0 for a scalar); refuses past the depth limit.
int PlainChecker::visit(NodeId id, int depth) {
  const int max_depth = limits_.max_depth;
  if (depth > max_depth) too_deep();
  const Node& n = at(id);
  std::uint8_t& h = height_[id];
  if (h == kOpen) too_deep();
  if (h != kUnseen) {
    if (depth + h > max_depth) too_deep();
    return h;
  }
  Kind kind = n.kind;
  std::span<const NodeId> items;
  Cost cost{1, 0};
  switch (n.kind) {
    case Kind::None:
    case Kind::Bool:
    case Kind::Int:
    case Kind::Float:
      break;
    case Kind::Str:
      if (find_invalid_utf8(n.text, nullptr, limits_.surrogates) != std::string_view::npos)
        fail(" holds a text that is not UTF-8");
      cost.bytes = n.text.size();
      break;
    case Kind::Bytes:
      cost.bytes = n.text.size();
      break;
    case Kind::Tuple:
    case Kind::List:
    case Kind::Dict:
    case Kind::Set:
    case Kind::FrozenSet:
      items = n.items;
      break;
    default: {
      if (!other_) {
        if (n.kind == Kind::Global) fail(" names " + shown(global_name(p_, n)));
        fail(" holds something other than plain data");
      }
      Stands s = other_(id, n);
      if (!s.refused.empty()) fail(s.refused);
      kind = s.kind;
      items = s.items;
      cost.bytes = s.bytes;
    }
  }
  if (!is_container(kind)) {
    h = 0;
    if (!cost_.empty()) cost_[id] = cost;
    return 0;
  }
  h = kOpen;
  int most = 0;
  for (std::size_t k = 0; k < items.size(); ++k) {
    const NodeId item = items[k];
    most = std::max(most, visit(item, depth + 1));
    const bool must_hash = kind == Kind::Set || kind == Kind::FrozenSet || (kind == Kind::Dict && k % 2 == 0);
    if (must_hash && unhashable_[item]) {
      const char* role = kind == Kind::Dict ? " has a key that is " : " has a set member that is ";
      fail(role + unhashable(item));
    }
    if (kind == Kind::Tuple && unhashable_[item] && !unhashable_[id])
      unhashable_[id] = unhashable_[item];  // a tuple is hashable when its items are; keep what spoils it
    if (!cost_.empty()) add_cost(cost, cost_[item]);
  }
  if (kind == Kind::List || kind == Kind::Dict || kind == Kind::Set)
    unhashable_[id] = static_cast<std::uint8_t>(static_cast<int>(kind) + 1);
  if (!cost_.empty()) cost_[id] = cost;
  h = static_cast<std::uint8_t>(most + 1);
  if (depth + h > max_depth) too_deep();
  return h;
}

}  // namespace quorel::archive
