// The pickle opcode loop. Nodes are kept in one vector and referred to by index, so the memo,
// the stack and shared references (an object stored once and used twice) are indices too.
// Work and memory are linear in the input: every opcode adds at most one node.
#include "core/archive/pickle.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>

namespace quorel::archive {

namespace {

class Parser {
 public:
  explicit Parser(std::span<const std::uint8_t> data) : d_(data) {}

  Pickle run() {
    while (true) {
      if (pos_ >= d_.size()) fail("the pickle ends before its STOP opcode");
      op_at_ = pos_;
      const std::uint8_t op = d_[pos_++];
      if (op == '.') break;  // STOP
      step(op);
    }
    if (stack_.size() != 1 || !marks_.empty()) fail("the pickle leaves " + std::to_string(stack_.size()) + " values");
    out_.root = stack_.back();
    return std::move(out_);
  }

 private:
  [[noreturn]] void fail(const std::string& why) const {
    throw PickleError(why + " (at byte " + std::to_string(op_at_) + ")");
  }

  // ---- input ----
  const std::uint8_t* take(std::size_t n) {
    if (d_.size() - pos_ < n) fail("the pickle is truncated");
    const std::uint8_t* p = d_.data() + pos_;
    pos_ += n;
    return p;
  }
  std::uint64_t le(std::size_t n) {
    const std::uint8_t* p = take(n);
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < n; ++k) v |= static_cast<std::uint64_t>(p[k]) << (8 * k);
    return v;
  }
  std::string line() {
    const std::size_t start = pos_;
    while (pos_ < d_.size() && d_[pos_] != '\n') ++pos_;
    if (pos_ >= d_.size()) fail("the pickle is truncated");
    std::string s(reinterpret_cast<const char*>(d_.data() + start), pos_ - start);
    ++pos_;
    return s;
  }
  std::string bytes_of(std::uint64_t n) {
    if (n > d_.size() - pos_) fail("the pickle is truncated");
    const std::uint8_t* p = take(static_cast<std::size_t>(n));
    return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
  }

  // ---- nodes and stack ----
  NodeId add(Node n) {
    out_.nodes.push_back(std::move(n));
    return static_cast<NodeId>(out_.nodes.size() - 1);
  }
  NodeId add_kind(Kind k) {
    Node n;
    n.kind = k;
    return add(std::move(n));
  }
  Node& node(NodeId id) { return out_.nodes[id]; }
  void push(NodeId id) { stack_.push_back(id); }
  std::size_t floor() const { return marks_.empty() ? 0 : marks_.back(); }
  NodeId pop() {
    if (stack_.size() <= floor()) fail("the pickle pops an empty stack");
    const NodeId id = stack_.back();
    stack_.pop_back();
    return id;
  }
  NodeId& top() {
    if (stack_.size() <= floor()) fail("the pickle reads an empty stack");
    return stack_.back();
  }
  std::vector<NodeId> pop_mark() {
    if (marks_.empty()) fail("the pickle has no MARK to pop to");
    const std::size_t m = marks_.back();
    marks_.pop_back();
    std::vector<NodeId> items(stack_.begin() + static_cast<std::ptrdiff_t>(m), stack_.end());
    stack_.resize(m);
    return items;
  }

  NodeId make_int(std::int64_t v) {
    Node n;
    n.kind = Kind::Int;
    n.i = v;
    return add(std::move(n));
  }
  NodeId make_text(Kind k, std::string s) {
    Node n;
    n.kind = k;
    n.text = std::move(s);
    return add(std::move(n));
  }
  NodeId make_seq(Kind k, std::vector<NodeId> items) {
    Node n;
    n.kind = k;
    n.items = std::move(items);
    return add(std::move(n));
  }
  NodeId make_global(std::string module, std::string name) {
    Node n;
    n.kind = Kind::Global;
    n.text = std::move(module);
    n.text2 = std::move(name);
    return add(std::move(n));
  }

  // Two's-complement little-endian integer of `n` bytes (LONG1/LONG4); wider than 64 bits is refused.
  std::int64_t long_bytes(std::uint64_t n) {
    if (n == 0) return 0;
    if (n > 8) fail("an integer wider than 64 bits");
    const std::uint64_t raw = le(static_cast<std::size_t>(n));
    if (n == 8) return static_cast<std::int64_t>(raw);
    const std::uint64_t sign = 1ull << (8 * n - 1);
    return static_cast<std::int64_t>((raw ^ sign) - sign);
  }

  std::int64_t text_int(std::string s) {
    if (!s.empty() && s.back() == 'L') s.pop_back();  // protocol 0 long
    std::int64_t v = 0;
    const char* b = s.data();
    if (!s.empty() && s[0] == '+') ++b;
    auto [ptr, ec] = std::from_chars(b, s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) fail("a malformed integer");
    return v;
  }

  void memo_put(std::uint64_t key) {
    if (stack_.size() <= floor()) fail("the pickle memoizes an empty stack");
    memo_[key] = stack_.back();
  }
  void memo_get(std::uint64_t key) {
    auto it = memo_.find(key);
    if (it == memo_.end()) fail("the pickle reads memo entry " + std::to_string(key) + ", which was never stored");
    push(it->second);
  }

  void set_items(NodeId target, const std::vector<NodeId>& kv) {
    if (kv.size() % 2) fail("SETITEMS with an odd number of values");
    Node& t = node(target);
    if (t.kind != Kind::Dict && t.kind != Kind::Call) fail("SETITEM on something that is no mapping");
    t.items.insert(t.items.end(), kv.begin(), kv.end());
  }
  void append_items(NodeId target, const std::vector<NodeId>& vs) {
    Node& t = node(target);
    if (t.kind == Kind::List) t.items.insert(t.items.end(), vs.begin(), vs.end());
    else if (t.kind == Kind::Call) t.extra.insert(t.extra.end(), vs.begin(), vs.end());
    else fail("APPEND to something that is no list");
  }

  void step(std::uint8_t op) {
    switch (op) {
      // ---- framing and structure ----
      case 0x80:  // PROTO
        if (le(1) > 5) fail("an unknown pickle protocol");
        return;
      case 0x95:  // FRAME: framing only, the opcodes inside follow as usual
        le(8);
        return;
      case '(':  // MARK
        marks_.push_back(stack_.size());
        return;
      case '0':  // POP
        pop();
        return;
      case '1':  // POP_MARK
        pop_mark();
        return;
      case '2':  // DUP
        push(top());
        return;
      // ---- memo ----
      case 'p':
        memo_put(static_cast<std::uint64_t>(text_int(line())));
        return;
      case 'q':
        memo_put(le(1));
        return;
      case 'r':
        memo_put(le(4));
        return;
      case 0x94:  // MEMOIZE
        memo_put(memo_.size());
        return;
      case 'g':
        memo_get(static_cast<std::uint64_t>(text_int(line())));
        return;
      case 'h':
        memo_get(le(1));
        return;
      case 'j':
        memo_get(le(4));
        return;
      // ---- scalars ----
      case 'N':
        push(add_kind(Kind::None));
        return;
      case 0x88:
      case 0x89: {  // NEWTRUE / NEWFALSE
        Node n;
        n.kind = Kind::Bool;
        n.flag = op == 0x88;
        push(add(std::move(n)));
        return;
      }
      case 'I': {  // INT (text); "00"/"01" are protocol 0's booleans
        const std::string s = line();
        if (s == "00" || s == "01") {
          Node n;
          n.kind = Kind::Bool;
          n.flag = s == "01";
          push(add(std::move(n)));
        } else {
          push(make_int(text_int(s)));
        }
        return;
      }
      case 'L':
        push(make_int(text_int(line())));
        return;
      case 'J':
        push(make_int(static_cast<std::int32_t>(le(4))));
        return;
      case 'K':
        push(make_int(static_cast<std::int64_t>(le(1))));
        return;
      case 'M':
        push(make_int(static_cast<std::int64_t>(le(2))));
        return;
      case 0x8a:  // LONG1
        push(make_int(long_bytes(le(1))));
        return;
      case 0x8b:  // LONG4
        push(make_int(long_bytes(le(4))));
        return;
      case 'F': {  // FLOAT (text)
        const std::string s = line();
        Node n;
        n.kind = Kind::Float;
        auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n.f);
        if (ec != std::errc() || ptr != s.data() + s.size()) fail("a malformed float");
        push(add(std::move(n)));
        return;
      }
      case 'G': {  // BINFLOAT: big-endian IEEE 754 double
        const std::uint8_t* p = take(8);
        std::uint64_t bits = 0;
        for (int k = 0; k < 8; ++k) bits = (bits << 8) | p[k];
        Node n;
        n.kind = Kind::Float;
        std::memcpy(&n.f, &bits, 8);
        push(add(std::move(n)));
        return;
      }
      // ---- text and bytes ----
      case 'X':  // BINUNICODE
        push(make_text(Kind::Str, bytes_of(le(4))));
        return;
      case 0x8c:  // SHORT_BINUNICODE
        push(make_text(Kind::Str, bytes_of(le(1))));
        return;
      case 0x8d:  // BINUNICODE8
        push(make_text(Kind::Str, bytes_of(le(8))));
        return;
      case 'B':  // BINBYTES
        push(make_text(Kind::Bytes, bytes_of(le(4))));
        return;
      case 'C':  // SHORT_BINBYTES
        push(make_text(Kind::Bytes, bytes_of(le(1))));
        return;
      case 0x8e:  // BINBYTES8
      case 0x96:  // BYTEARRAY8
        push(make_text(Kind::Bytes, bytes_of(le(8))));
        return;
      case 'T':  // BINSTRING (Python 2 str)
        push(make_text(Kind::Bytes, bytes_of(le(4))));
        return;
      case 'U':  // SHORT_BINSTRING
        push(make_text(Kind::Bytes, bytes_of(le(1))));
        return;
      // ---- containers ----
      case ')':
        push(make_seq(Kind::Tuple, {}));
        return;
      case 't':
        push(make_seq(Kind::Tuple, pop_mark()));
        return;
      case 0x85:
      case 0x86:
      case 0x87: {  // TUPLE1..3
        const std::size_t n = static_cast<std::size_t>(op - 0x84);
        std::vector<NodeId> items(n);
        for (std::size_t k = n; k > 0; --k) items[k - 1] = pop();
        push(make_seq(Kind::Tuple, std::move(items)));
        return;
      }
      case ']':
        push(make_seq(Kind::List, {}));
        return;
      case 'l':
        push(make_seq(Kind::List, pop_mark()));
        return;
      case 'a': {  // APPEND
        const NodeId v = pop();
        append_items(top(), {v});
        return;
      }
      case 'e': {  // APPENDS
        std::vector<NodeId> vs = pop_mark();
        append_items(top(), vs);
        return;
      }
      case '}':
        push(make_seq(Kind::Dict, {}));
        return;
      case 'd': {
        std::vector<NodeId> kv = pop_mark();
        if (kv.size() % 2) fail("DICT with an odd number of values");
        push(make_seq(Kind::Dict, std::move(kv)));
        return;
      }
      case 's': {  // SETITEM
        const NodeId v = pop();
        const NodeId k = pop();
        set_items(top(), {k, v});
        return;
      }
      case 'u': {  // SETITEMS
        std::vector<NodeId> kv = pop_mark();
        set_items(top(), kv);
        return;
      }
      case 0x8f:
        push(make_seq(Kind::Set, {}));
        return;
      case 0x90: {  // ADDITEMS
        std::vector<NodeId> vs = pop_mark();
        Node& t = node(top());
        if (t.kind != Kind::Set) fail("ADDITEMS to something that is no set");
        t.items.insert(t.items.end(), vs.begin(), vs.end());
        return;
      }
      case 0x91:
        push(make_seq(Kind::FrozenSet, pop_mark()));
        return;
      // ---- names, calls and objects: recorded, never resolved or run ----
      case 'c': {  // GLOBAL
        std::string module = line();
        std::string name = line();
        push(make_global(std::move(module), std::move(name)));
        return;
      }
      case 0x93: {  // STACK_GLOBAL
        const NodeId name = pop();
        const NodeId module = pop();
        if (node(name).kind != Kind::Str || node(module).kind != Kind::Str) fail("STACK_GLOBAL of non-text names");
        push(make_global(node(module).text, node(name).text));
        return;
      }
      case 'R': {  // REDUCE
        const NodeId args = pop();
        const NodeId callee = pop();
        if (node(args).kind != Kind::Tuple) fail("REDUCE with arguments that are no tuple");
        Node n;
        n.kind = Kind::Call;
        n.callee = callee;
        n.args = args;
        push(add(std::move(n)));
        return;
      }
      case 0x81:    // NEWOBJ
      case 0x92: {  // NEWOBJ_EX
        const NodeId kwargs = op == 0x92 ? pop() : kNoNode;
        const NodeId args = pop();
        const NodeId cls = pop();
        if (node(args).kind != Kind::Tuple) fail("NEWOBJ with arguments that are no tuple");
        if (kwargs != kNoNode && node(kwargs).kind != Kind::Dict) fail("NEWOBJ_EX with keywords that are no dict");
        Node n;
        n.kind = Kind::Object;
        n.callee = cls;
        n.args = args;
        n.kwargs = kwargs;
        push(add(std::move(n)));
        return;
      }
      case 'b': {  // BUILD: one state per object, kept in its slot
        const NodeId state = pop();
        Node& t = node(top());
        if (t.kind != Kind::Object && t.kind != Kind::Call) fail("BUILD on something that is no object");
        if (t.state != kNoNode) fail("BUILD sets the state of one object twice");
        t.state = state;
        return;
      }
      case 'P': {  // PERSID (text id)
        Node n;
        n.kind = Kind::PersistentId;
        n.args = make_text(Kind::Str, line());
        push(add(std::move(n)));
        return;
      }
      case 'Q': {  // BINPERSID
        const NodeId pid = pop();
        Node n;
        n.kind = Kind::PersistentId;
        n.args = pid;
        push(add(std::move(n)));
        return;
      }
      case 'i':
      case 'o':
        fail(std::string("the opcode ") + (op == 'i' ? "INST" : "OBJ") + ", which calls a class");
      case 0x82:
      case 0x83:
      case 0x84:
        fail("an extension-registry opcode (EXT)");
      case 0x97:
      case 0x98:
        fail("an out-of-band buffer opcode");
      default: {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02x", op);
        fail(std::string("the unsupported pickle opcode ") + hex);
      }
    }
  }

  std::span<const std::uint8_t> d_;
  std::size_t pos_ = 0, op_at_ = 0;
  std::vector<NodeId> stack_;
  std::vector<std::size_t> marks_;
  std::unordered_map<std::uint64_t, NodeId> memo_;
  Pickle out_;
};

}  // namespace

Pickle parse_pickle(std::span<const std::uint8_t> data) { return Parser(data).run(); }

}  // namespace quorel::archive
