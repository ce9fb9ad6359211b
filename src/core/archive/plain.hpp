// The plain-data check of a pickle read as data (pickle.hpp): None, bool, int, float, text
// (UTF-8), bytes and tuples, lists, sets and dicts of them, nested within a depth limit however
// the values are shared, with hashable dict keys and set members (as Python needs them to
// rebuild the value). A reader that knows other forms of plain values (torch.save writes an
// ordered dict or a set as a call) says what each such node stands for. Optional limits bound
// what rebuilding or walking the value costs: every reference to a shared value counts again,
// as it does for anything that walks the rebuilt objects (a digest, a printout).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/archive/pickle.hpp"

namespace quorel::archive {

struct PlainError : Refusal {
  using Refusal::Refusal;
};

// What a node beyond plain data stands for: a container kind (Dict, List, Tuple, Set,
// FrozenSet) with its items, or a leaf of a scalar kind; `bytes` is what a leaf holds (a stored
// file's size). A non-empty `refused` refuses the node in those words (" holds a tensor").
struct Stands {
  Kind kind = Kind::None;
  std::span<const NodeId> items;
  std::uint64_t bytes = 0;
  std::string refused;
};

struct PlainLimits {
  int max_depth = 32;
  std::uint64_t max_values = 0;  // values reached, shared ones once per reference; 0: no limit
  std::uint64_t max_bytes = 0;   // text and bytes reached, counted the same way; 0: no limit
  bool surrogates = true;        // text may hold lone surrogates (Python pickles text with
                                 // "surrogatepass"); false for text that must encode as UTF-8
};

class PlainChecker {
 public:
  using Other = std::function<Stands(NodeId, const Node&)>;
  // Throws the caller's error type with the message given.
  using Fail = void (*)(const std::string&);

  // Without `other`, a global is refused by its name and any other node as not plain data.
  // Without `fail`, refusals are PlainError.
  explicit PlainChecker(const Pickle& p, PlainLimits limits = {}, Other other = {}, Fail fail = nullptr);

  // Checks the value at `id`; a refusal's message is where() followed by what is wrong
  // (" nests deeper than 32 levels"). Values checked before (by any call) are not walked again,
  // but the limits count across calls.
  void check(NodeId id, const std::function<std::string()>& where);

 private:
  struct Cost {
    std::uint64_t values = 0, bytes = 0;
  };
  [[noreturn]] void fail(const std::string& why) const;
  [[noreturn]] void too_deep() const;
  const Node& at(NodeId id) const;
  std::string unhashable(NodeId id) const;
  int visit(NodeId id, int depth);
  void add_cost(Cost& to, const Cost& c) const;

  const Pickle& p_;
  PlainLimits limits_;
  Other other_;
  Fail fail_;
  std::vector<std::uint8_t> height_;
  std::vector<std::uint8_t> unhashable_;  // 0, or 1 + the kind of the container that spoils it
  std::vector<Cost> cost_;                // per node, when limits are set
  Cost total_;
  const std::function<std::string()>* where_ = nullptr;
};

}  // namespace quorel::archive
