// The pickle opcode loop. Nodes are kept in one vector and referred to by index, so the memo,
// the stack and shared references (an object stored once and used twice) are indices too.
// Work and memory are linear in the input: every opcode adds at most one node, and the items
// a container gathers are appended to one pool as runs (consecutive appends to one container
// extend its last run), laid out contiguously once the parse ends.
#include "core/archive/pickle.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>

namespace quorel::archive {

// Turns pickle bytes into a tree of nodes without running any of it, and holds the Pickle methods
// for building such a tree by hand. parse_pickle makes a Parser, which copies the input into its
// Pickle and lets step act on one opcode at a time until STOP. Opcodes move node ids between the
// stack, the memo and the item lists. While parsing, lists live as runs in a shared pool, so
// lay_out_items has to run after the last opcode and before the Pickle is handed over; until then
// container nodes carry a list number instead of their items.
NodeId Pickle::add(Node n) {
  if (nodes.size() >= kNoNode) throw PickleError("the pickle holds too many values");
  nodes.push_back(n);
  return static_cast<NodeId>(nodes.size() - 1);
}

NodeId Pickle::add_int(std::int64_t v) {
  Node n;
  n.kind = Kind::Int;
  n.i = v;
  return add(n);
}

NodeId Pickle::add_float(double v) {
  Node n;
  n.kind = Kind::Float;
  n.f = v;
  return add(n);
}

// The kind should be Str or Bytes, since those are the kinds that read the text member of the
// node's union.
NodeId Pickle::add_text(Kind k, std::string_view s) {
  Node n;
  n.kind = k;
  n.text = keep(s);
  return add(n);
}

// Stores the finished item list at once, unlike Parser::make_seq, whose lists can still grow. The
// kind should be one of the five that read the items member of the union.
NodeId Pickle::add_seq(Kind k, std::span<const NodeId> items) {
  Node n;
  n.kind = k;
  n.items = keep(items);
  return add(n);
}

NodeId Pickle::add_global(std::string_view module, std::string_view name) {
  Node n;
  n.kind = Kind::Global;
  // The index is taken before the push, so it is the position the new entry is about to get.
  n.ref = static_cast<NodeId>(globals.size());
  globals.push_back({keep(module), keep(name)});
  return add(n);
}

// Each text gets a heap block of its own, so growing text_blocks_ moves only the pointers and
// earlier views stay valid. An empty text needs no block and comes back as an empty view.
std::string_view Pickle::keep(std::string_view s) {
  if (s.empty()) return {};
  auto block = std::make_unique<char[]>(s.size());
  std::memcpy(block.get(), s.data(), s.size());
  text_blocks_.push_back(std::move(block));
  return {text_blocks_.back().get(), s.size()};
}

// The caller fills the returned span. Zero items give an empty span and allocate nothing.
std::span<NodeId> Pickle::new_items(std::size_t n) {
  if (n == 0) return {};
  item_blocks_.push_back(std::make_unique<NodeId[]>(n));
  return {item_blocks_.back().get(), n};
}

std::span<const NodeId> Pickle::keep(std::span<const NodeId> items) {
  std::span<NodeId> out = new_items(items.size());
  std::copy(items.begin(), items.end(), out.begin());
  return out;
}

namespace {

// Marks both "no list yet" and the end of a run chain. It must stay equal to kNoNode, because
// make_seq passes a fresh node's ref straight to append, which compares it with this value.
constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// Used for one parse: run moves the finished Pickle out, and the parser's input view points into
// storage that goes with it.
class Parser {
 public:
  Parser(std::span<const std::uint8_t> data, std::size_t max_nodes) : max_nodes_(max_nodes) {
    if (data.size() > kMaxParseBytes) throw PickleError("the pickle is larger than 4 GiB");
    // From here on the parser reads its own copy, so the caller's buffer need not outlive the
    // Pickle. Texts and global names are views into this copy.
    d_ = out_.keep(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    // Every opcode makes at most one node: room for them all up front means the vector never
    // grows by copying (which would briefly hold it twice), and pages never used cost nothing.
    out_.nodes.reserve(std::min<std::size_t>(data.size(), max_nodes) + 1);
  }

  Pickle run() {
    while (true) {
      if (pos_ >= d_.size()) fail("the pickle ends before its STOP opcode");
      // Remembered before the operands are read, so an error reports where the opcode starts and
      // not where reading stopped.
      op_at_ = pos_;
      const std::uint8_t op = byte(pos_++);
      // Bytes after STOP are not looked at.
      if (op == '.') break;  // STOP
      step(op);
    }
    // A finished pickle leaves exactly one value, the root, and no open MARK. For example, the
    // bytes for K 1 K 2 STOP leave two values and are refused.
    if (stack_.size() != 1 || !marks_.empty()) fail("the pickle leaves " + std::to_string(stack_.size()) + " values");
    out_.root = stack_.back();
    lay_out_items();
    // Moving the Pickle moves the pointers to its blocks but not the blocks, so the views held by
    // nodes and globals still hold.
    return std::move(out_);
  }

 private:
  [[noreturn]] void fail(const std::string& why) const {
    throw PickleError(why + " (at byte " + std::to_string(op_at_) + ")");
  }

  // ---- input ----
  std::uint8_t byte(std::size_t at) const { return static_cast<std::uint8_t>(d_[at]); }
  std::string_view take(std::size_t n) {
    // pos_ never passes the end, so the subtraction cannot wrap, whereas pos_ + n could overflow
    // for a large n.
    if (d_.size() - pos_ < n) fail("the pickle is truncated");
    const std::string_view p = d_.substr(pos_, n);
    pos_ += n;
    return p;
  }
  // Reads n bytes, lowest first, as an unsigned number: 01 02 gives 1 + 2 * 256 = 513. n must be
  // at most 8, or the shift would exceed the width of the result.
  std::uint64_t le(std::size_t n) {
    const std::string_view p = take(n);
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < n; ++k) v |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(p[k])) << (8 * k);
    return v;
  }
  // The newline is consumed but not returned. A last line without one counts as truncated.
  std::string_view line() {
    const std::size_t end = d_.find('\n', pos_);
    if (end == std::string_view::npos) fail("the pickle is truncated");
    const std::string_view s = d_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return s;
  }
  std::string_view bytes_of(std::uint64_t n) {
    // Compared as 64 bits before the cast, so a huge length is refused and not cut down to a small
    // one where size_t is narrower.
    if (n > d_.size() - pos_) fail("the pickle is truncated");
    return take(static_cast<std::size_t>(n));
  }

  // ---- nodes and stack ----
  NodeId add(const Node& n) {
    if (out_.nodes.size() >= max_nodes_) fail("the pickle holds more than " + std::to_string(max_nodes_) + " values");
    return out_.add(n);
  }
  Node& node(NodeId id) { return out_.nodes[id]; }
  void push(NodeId id) { stack_.push_back(id); }
  // The lowest stack size pop and top may go down to: values below the last MARK stay out of reach
  // until pop_mark removes it. This also keeps each mark at or below the stack size, which
  // pop_mark relies on when it slices the stack.
  std::size_t floor() const { return marks_.empty() ? 0 : marks_.back(); }
  NodeId pop() {
    if (stack_.size() <= floor()) fail("the pickle pops an empty stack");
    const NodeId id = stack_.back();
    stack_.pop_back();
    return id;
  }
  // Returns a reference into the stack vector, so it must not be held across a push.
  NodeId& top() {
    if (stack_.size() <= floor()) fail("the pickle reads an empty stack");
    return stack_.back();
  }
  // The values above the last MARK, removed from the stack (valid until the next pop_mark).
  std::span<const NodeId> pop_mark() {
    if (marks_.empty()) fail("the pickle has no MARK to pop to");
    const std::size_t m = marks_.back();
    marks_.pop_back();
    // Copied out because the stack shrinks next and later pushes would overwrite those slots. With
    // nothing above the MARK the result is empty. The buffer is reused, so its capacity carries
    // over between calls.
    popped_.assign(stack_.begin() + static_cast<std::ptrdiff_t>(m), stack_.end());
    stack_.resize(m);
    return popped_;
  }

  // Immutable values Python shares too: one node each, made when first needed.
  NodeId shared(NodeId& slot, const Node& n) {
    if (slot == kNoNode) slot = add(n);
    return slot;
  }
  NodeId make_none() { return shared(none_, Node{}); }
  NodeId make_bool(bool v) {
    Node n;
    n.kind = Kind::Bool;
    n.flag = v;
    return shared(v ? true_ : false_, n);
  }
  NodeId make_int(std::int64_t v) {
    Node n;
    n.kind = Kind::Int;
    n.i = v;
    // Only 0 to 255 have a slot: two uses of 255 share one node, while two of 256 or of -1 make
    // two.
    if (v >= 0 && v < static_cast<std::int64_t>(small_ints_.size())) return shared(small_ints_[static_cast<std::size_t>(v)], n);
    return add(n);
  }
  NodeId make_text(Kind k, std::string_view s) {
    Node n;
    n.kind = k;
    n.text = s;  // a view into the pickle's copy of the input
    return add(n);
  }
  // Makes a container node whose ref holds its list number during the parse. An empty list, dict
  // or set keeps ref at kNoNode until something is appended. Only the empty tuple is shared: the
  // mutable kinds need a node each, or adding to one would change the others.
  NodeId make_seq(Kind k, std::span<const NodeId> items) {
    Node n;
    n.kind = k;
    n.items = {};
    if (k == Kind::Tuple && items.empty()) return shared(empty_tuple_, n);
    append(n.ref, items);
    return add(n);
  }
  NodeId make_global(std::string_view module, std::string_view name) {
    Node n;
    n.kind = Kind::Global;
    n.ref = static_cast<NodeId>(out_.globals.size());
    out_.globals.push_back({module, name});
    return add(n);
  }
  // calls and call_seqs_ grow together, so one index, the node's ref, finds both the call and its
  // growing lists. Pushing to one without the other would attach items to the wrong call.
  NodeId make_call(Kind k, NodeId callee, NodeId args, NodeId kwargs) {
    Node n;
    n.kind = k;
    n.ref = static_cast<NodeId>(out_.calls.size());
    Call c;
    c.callee = callee;
    c.args = args;
    c.kwargs = kwargs;
    out_.calls.push_back(c);
    // The first number is the list of SETITEM pairs, the second the list of APPEND values; both
    // lists are created when first used.
    call_seqs_.push_back({kNone, kNone});
    return add(n);
  }

  // ---- item lists while parsing: runs in one pool ----
  struct Run {
    std::uint32_t start, len, next;
  };
  // One list as a chain of runs. The tail is kept so that appending does not have to walk the
  // chain.
  struct Seq {
    std::uint32_t head = kNone, tail = kNone;
  };

  // Appends `ids` to the list whose number is in `seq` (made on first use).
  void append(std::uint32_t& seq, std::span<const NodeId> ids) {
    // Returning early keeps an empty append from creating a list or a run of length zero.
    if (ids.empty()) return;
    if (seq == kNone) {
      seq = static_cast<std::uint32_t>(seqs_.size());
      seqs_.push_back({});
    }
    Seq& q = seqs_[seq];
    const auto at = static_cast<std::uint32_t>(pool_.size());
    // The last run can grow only while it ends where the pool ends. Say list A gets two ids at 0,
    // list B one id at 2, then A one more at 3: A's run ends at 2, not 3, so A gets a second run
    // (3, 1) linked after (0, 2).
    if (q.tail != kNone && runs_[q.tail].start + runs_[q.tail].len == at) {
      runs_[q.tail].len += static_cast<std::uint32_t>(ids.size());
    } else {
      const auto r = static_cast<std::uint32_t>(runs_.size());
      runs_.push_back({at, static_cast<std::uint32_t>(ids.size()), kNone});
      if (q.tail == kNone) q.head = r;
      else runs_[q.tail].next = r;
      q.tail = r;
    }
    // Inserted last, because the run's start was taken from the pool's size before these ids were
    // added.
    pool_.insert(pool_.end(), ids.begin(), ids.end());
  }

  // Copies each list's runs side by side into one block, sized exactly because each pooled id
  // belongs to one run of one list. With A's runs (0, 2) and (3, 1) and B's (2, 1), A fills slots
  // 0 to 2 and B slot 3. Run it once: it overwrites the list numbers in ref.
  void lay_out_items() {
    std::span<NodeId> block = out_.new_items(pool_.size());
    std::size_t used = 0;
    auto lay = [&](std::uint32_t seq) -> std::span<const NodeId> {
      if (seq == kNone) return {};
      const std::size_t start = used;
      for (std::uint32_t r = seqs_[seq].head; r != kNone; r = runs_[r].next) {
        std::copy_n(pool_.begin() + runs_[r].start, runs_[r].len, block.begin() + static_cast<std::ptrdiff_t>(used));
        used += runs_[r].len;
      }
      return block.subspan(start, used - start);
    };
    for (Node& n : out_.nodes) {
      switch (n.kind) {
        case Kind::Tuple:
        case Kind::List:
        case Kind::Dict:
        case Kind::Set:
        case Kind::FrozenSet:
          // ref must be read before it is cleared on the next line. It held a list number only for
          // the parse and means nothing to a reader of the finished tree.
          n.items = lay(n.ref);
          n.ref = kNoNode;
          break;
        default:
          break;
      }
    }
    for (std::size_t c = 0; c < out_.calls.size(); ++c) {
      out_.calls[c].items = lay(call_seqs_[c].first);
      out_.calls[c].extra = lay(call_seqs_[c].second);
    }
  }

  // Two's-complement little-endian integer of `n` bytes (LONG1/LONG4); wider than 64 bits is refused.
  std::int64_t long_bytes(std::uint64_t n) {
    if (n == 0) return 0;
    if (n > 8) fail("an integer wider than 64 bits");
    const std::uint64_t raw = le(static_cast<std::size_t>(n));
    // Eight bytes already fill the result, so the cast alone gives the sign.
    if (n == 8) return static_cast<std::int64_t>(raw);
    const std::uint64_t sign = 1ull << (8 * n - 1);
    // Extends the sign from the top bit of an n-byte value. For the single byte FF, sign is 80
    // hex: FF xor 80 is 7F, and 7F - 80 is -1. For 05 the same steps give 85 - 80 = 5.
    return static_cast<std::int64_t>((raw ^ sign) - sign);
  }

  std::int64_t text_int(std::string_view s) {
    if (!s.empty() && s.back() == 'L') s.remove_suffix(1);  // protocol 0 long
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole line must be used up, so "12x" is refused, as are an empty line and a number that
    // does not fit 64 bits.
    if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) fail("a malformed integer");
    return v;
  }

  // The memo: keys below the input's size (every real pickle's) index a vector; a key no
  // bigger pickle could reach goes to a map, so a far key cannot make the vector huge.
  void memo_put(std::uint64_t key) {
    if (stack_.size() <= floor()) fail("the pickle memoizes an empty stack");
    const NodeId v = stack_.back();
    if (key < d_.size()) {
      // Skipped keys are filled with kNoNode, which memo_get treats as never stored.
      if (key >= memo_.size()) memo_.resize(static_cast<std::size_t>(key) + 1, kNoNode);
      // Counts distinct keys, since MEMOIZE takes this count as its next key. After storing keys
      // 0, 1 and 1 again the count is 2, so the next MEMOIZE stores under 2.
      if (memo_[key] == kNoNode) ++memo_count_;
      memo_[key] = v;
    } else {
      if (far_memo_.insert_or_assign(key, v).second) ++memo_count_;
    }
  }
  void memo_get(std::uint64_t key) {
    NodeId v = kNoNode;
    if (key < memo_.size()) {
      v = memo_[key];
    } else if (auto it = far_memo_.find(key); it != far_memo_.end()) {
      v = it->second;
    }
    if (v == kNoNode) fail("the pickle reads memo entry " + std::to_string(key) + ", which was never stored");
    push(v);
  }

  // Appends pairs in order and compares no keys, so a key set twice appears twice in the items.
  // Besides a Dict, the result of a Call accepts pairs, as for a mapping built by calling its
  // class; an Object made by NEWOBJ does not.
  void set_items(NodeId target, std::span<const NodeId> kv) {
    if (kv.size() % 2) fail("SETITEMS with an odd number of values");
    Node& t = node(target);
    if (t.kind == Kind::Dict) append(t.ref, kv);
    else if (t.kind == Kind::Call) append(call_seqs_[t.ref].first, kv);
    else fail("SETITEM on something that is no mapping");
  }
  // The same split as in set_items: a List grows its own items, a Call gathers the values in its
  // second list, which becomes extra.
  void append_items(NodeId target, std::span<const NodeId> vs) {
    Node& t = node(target);
    if (t.kind == Kind::List) append(t.ref, vs);
    else if (t.kind == Kind::Call) append(call_seqs_[t.ref].second, vs);
    else fail("APPEND to something that is no list");
  }

  // Carries out one opcode whose byte has already been consumed. Operands are read from pos_, so
  // each case must consume exactly its own, or the next byte would be taken for the wrong opcode.
  void step(std::uint8_t op) {
    switch (op) {
      // ---- framing and structure ----
      case 0x80:  // PROTO
        if (le(1) > 5) fail("an unknown pickle protocol");
        return;
      case 0x95:  // FRAME: framing only, the opcodes inside follow as usual
        // Python's unpickler reads the whole frame first: one that runs past the data is cut short.
        if (le(8) > d_.size() - pos_) fail("the pickle is truncated (a frame runs past its end)");
        return;
      case '(':  // MARK
        // A MARK is only the current stack size, kept apart from the values, so it takes no node.
        marks_.push_back(static_cast<std::uint32_t>(stack_.size()));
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
        memo_put(memo_count_);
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
        push(make_none());
        return;
      case 0x88:
      case 0x89:  // NEWTRUE / NEWFALSE
        push(make_bool(op == 0x88));
        return;
      case 'I': {  // INT (text); "00"/"01" are protocol 0's booleans
        const std::string_view s = line();
        if (s == "00" || s == "01") {
          push(make_bool(s == "01"));
        } else {
          push(make_int(text_int(s)));
        }
        return;
      }
      case 'L':
        push(make_int(text_int(line())));
        return;
      case 'J':
        // The cast to 32 bits signed comes before widening, so FF FF FF FF reads as -1 and not
        // 4294967295.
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
        const std::string_view s = line();
        double v = 0;
        auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (ec != std::errc() || ptr != s.data() + s.size()) fail("a malformed float");
        push(out_.add_float(v));
        return;
      }
      case 'G': {  // BINFLOAT: big-endian IEEE 754 double
        const std::string_view p = take(8);
        std::uint64_t bits = 0;
        // The first byte ends up highest: 3F F0 followed by six zero bytes gives the bits of 1.0.
        // Building the number by shifts works whatever the machine's byte order.
        for (int k = 0; k < 8; ++k) bits = (bits << 8) | static_cast<std::uint8_t>(p[k]);
        double v = 0;
        std::memcpy(&v, &bits, 8);
        push(out_.add_float(v));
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
        // The opcode gives the count: 0x86 - 0x84 = 2. The last item is on top of the stack, so
        // the array is filled from its end to restore the order.
        const std::size_t n = static_cast<std::size_t>(op - 0x84);
        std::array<NodeId, 3> items{};
        for (std::size_t k = n; k > 0; --k) items[k - 1] = pop();
        push(make_seq(Kind::Tuple, std::span<const NodeId>(items.data(), n)));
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
        append_items(top(), std::span<const NodeId>(&v, 1));
        return;
      }
      case 'e': {  // APPENDS
        const std::span<const NodeId> vs = pop_mark();
        // top is read after pop_mark, which removed the MARK that kept the list below it out of
        // reach.
        append_items(top(), vs);
        return;
      }
      case '}':
        push(make_seq(Kind::Dict, {}));
        return;
      case 'd': {
        const std::span<const NodeId> kv = pop_mark();
        // Checked here because make_seq accepts any count, and a reader takes the items as key,
        // value pairs.
        if (kv.size() % 2) fail("DICT with an odd number of values");
        push(make_seq(Kind::Dict, kv));
        return;
      }
      case 's': {  // SETITEM
        // The value lies above its key, so it comes off first and the pair is put back in key,
        // value order.
        const NodeId v = pop();
        const NodeId k = pop();
        const NodeId kv[2] = {k, v};
        set_items(top(), kv);
        return;
      }
      case 'u': {  // SETITEMS
        const std::span<const NodeId> kv = pop_mark();
        set_items(top(), kv);
        return;
      }
      case 0x8f:
        push(make_seq(Kind::Set, {}));
        return;
      case 0x90: {  // ADDITEMS
        const std::span<const NodeId> vs = pop_mark();
        Node& t = node(top());
        if (t.kind != Kind::Set) fail("ADDITEMS to something that is no set");
        append(t.ref, vs);
        return;
      }
      case 0x91:
        push(make_seq(Kind::FrozenSet, pop_mark()));
        return;
      // ---- names, calls and objects: recorded, never resolved or run ----
      case 'c': {  // GLOBAL
        const std::string_view module = line();
        const std::string_view name = line();
        push(make_global(module, name));
        return;
      }
      case 0x93: {  // STACK_GLOBAL
        // The name was pushed after the module, so it is popped first. Both must be Str nodes:
        // names stored as Bytes are refused.
        const NodeId name = pop();
        const NodeId module = pop();
        if (node(name).kind != Kind::Str || node(module).kind != Kind::Str) fail("STACK_GLOBAL of non-text names");
        push(make_global(node(module).text, node(name).text));  // views: nothing is copied
        return;
      }
      case 'R': {  // REDUCE
        const NodeId args = pop();
        const NodeId callee = pop();
        if (node(args).kind != Kind::Tuple) fail("REDUCE with arguments that are no tuple");
        push(make_call(Kind::Call, callee, args, kNoNode));
        return;
      }
      case 0x81:    // NEWOBJ
      case 0x92: {  // NEWOBJ_EX
        // Keywords, when present, lie on top of the arguments. For plain NEWOBJ kwargs stays
        // kNoNode, which skips the dict check below.
        const NodeId kwargs = op == 0x92 ? pop() : kNoNode;
        const NodeId args = pop();
        const NodeId cls = pop();
        if (node(args).kind != Kind::Tuple) fail("NEWOBJ with arguments that are no tuple");
        if (kwargs != kNoNode && node(kwargs).kind != Kind::Dict) fail("NEWOBJ_EX with keywords that are no dict");
        push(make_call(Kind::Object, cls, args, kwargs));
        return;
      }
      case 'b': {  // BUILD: one state per object, kept in its slot
        const NodeId state = pop();
        // The object stays on the stack; BUILD only takes the state off. Calls made by REDUCE can
        // have a state too.
        const Node& t = node(top());
        if (t.kind != Kind::Object && t.kind != Kind::Call) fail("BUILD on something that is no object");
        Call& c = out_.calls[t.ref];
        if (c.state != kNoNode) fail("BUILD sets the state of one object twice");
        c.state = state;
        return;
      }
      case 'P': {  // PERSID (text id)
        Node n;
        n.kind = Kind::PersistentId;
        // The id becomes a Str node of its own, so text and binary persistent ids look the same to
        // a reader: ref names the node holding the id.
        n.ref = make_text(Kind::Str, line());
        push(add(n));
        return;
      }
      case 'Q': {  // BINPERSID
        const NodeId pid = pop();
        Node n;
        n.kind = Kind::PersistentId;
        n.ref = pid;
        push(add(n));
        return;
      }
      case 'i':
      case 'o':
        // fail does not return, so these cases need no return and do not run on into the next.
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

  std::string_view d_;
  std::size_t pos_ = 0, op_at_ = 0;
  std::size_t max_nodes_;
  // The stack holds ids, so DUP or a memo read makes a second reference to the same node, and a
  // later append through either one shows in both.
  std::vector<NodeId> stack_, popped_;
  std::vector<std::uint32_t> marks_;
  std::vector<NodeId> memo_;
  std::unordered_map<std::uint64_t, NodeId> far_memo_;
  std::uint64_t memo_count_ = 0;
  NodeId none_ = kNoNode, true_ = kNoNode, false_ = kNoNode, empty_tuple_ = kNoNode;
  // Filled with kNoNode by a function, since the default zeros would be the valid id of node 0.
  std::array<NodeId, 256> small_ints_ = make_small_ints();
  std::vector<NodeId> pool_;
  std::vector<Run> runs_;
  std::vector<Seq> seqs_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> call_seqs_;  // each call's items and extra
  Pickle out_;

  static std::array<NodeId, 256> make_small_ints() {
    std::array<NodeId, 256> a;
    a.fill(kNoNode);
    return a;
  }
};

}  // namespace

Pickle parse_pickle(std::span<const std::uint8_t> data, std::size_t max_nodes) { return Parser(data, max_nodes).run(); }

// The node must be a Global of this same pickle, as its ref is looked up in p's table. Module
// "collections" and name "OrderedDict" give "collections.OrderedDict"; the extra 1 reserved is for
// the dot.
std::string global_name(const Pickle& p, const Node& n) {
  const Global& g = p.global(n);
  std::string out;
  out.reserve(g.module.size() + g.name.size() + 1);
  out.append(g.module).append(".").append(g.name);
  return out;
}


}  // namespace quorel::archive
