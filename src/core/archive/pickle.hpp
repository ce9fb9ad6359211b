// A pickle read as data. Python's unpickler runs code: it imports the globals a file names and
// calls them, and looks `__setstate__` up on the objects it builds. This reader runs nothing.
// Every opcode becomes a node of a plain tree: a global is only its two names, a call only its
// callee and arguments, an object only its class, arguments and one state slot. What the file
// means is decided later, by code that walks the tree and knows what it expects.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors.hpp"

namespace quorel::archive {

// A pickle this reader does not accept: malformed, or using an opcode that only code-running
// loaders need. The message names the opcode or fault and its byte offset.
struct PickleError : Refusal {
  using Refusal::Refusal;
};

using NodeId = std::uint32_t;
constexpr NodeId kNoNode = 0xFFFFFFFFu;

enum class Kind : std::uint8_t {
  None,
  Bool,
  Int,
  Float,
  Str,    // text (UTF-8, as stored)
  Bytes,
  Tuple,  // items
  List,   // items
  Dict,   // items: key, value, key, value, ... in insertion order
  Set,    // items
  FrozenSet,
  Global,  // Pickle::global(n): module and name
  Call,    // Pickle::call(n): callee (a node), args (a Tuple node); items as a dict (SETITEM on the
           // result), list items appended (APPEND on the result) go to extra; state from BUILD
  Object,  // Pickle::call(n): callee, the class (NEWOBJ); args; kwargs (NEWOBJ_EX); state from BUILD
  PersistentId,  // ref: the id
};

// What a Global node names (views into the pickle's own copy of its bytes).
struct Global {
  std::string_view module, name;
};

// What a Call or Object node holds.
struct Call {
  NodeId callee = kNoNode, args = kNoNode, kwargs = kNoNode, state = kNoNode;
  std::span<const NodeId> items;  // Call: key, value, ... set on the result (SETITEM)
  std::span<const NodeId> extra;  // Call: values appended to the result (APPEND)
};

// One value, 24 bytes: a pickle may be little more than a run of one-byte opcodes, each making
// a node, so the node stays small and its texts and item lists point into storage the Pickle
// owns. Which member of the union holds depends on `kind`.
struct Node {
  Kind kind = Kind::None;
  bool flag = false;     // Bool
  NodeId ref = kNoNode;  // Global: index into Pickle::globals; Call, Object: into Pickle::calls;
                         // PersistentId: the node of the id
  union {
    std::int64_t i;                  // Int
    double f;                        // Float
    std::string_view text;           // Str, Bytes
    std::span<const NodeId> items;   // Tuple, List, Dict (key, value, ...), Set, FrozenSet
  };
  Node() : i(0) {}
};

class Pickle {
 public:
  std::vector<Node> nodes;
  std::vector<Global> globals;
  std::vector<Call> calls;
  NodeId root = kNoNode;

  Pickle() = default;
  Pickle(Pickle&&) = default;
  Pickle& operator=(Pickle&&) = default;

  const Node& at(NodeId id) const { return nodes.at(id); }
  const Global& global(const Node& n) const { return globals.at(n.ref); }
  const Call& call(const Node& n) const { return calls.at(n.ref); }

  // Building a tree by hand (the parser does the same): the texts and item lists given are
  // copied into storage this Pickle owns.
  NodeId add(Node n);
  NodeId add_int(std::int64_t v);
  NodeId add_float(double v);
  NodeId add_text(Kind k, std::string_view s);
  NodeId add_seq(Kind k, std::span<const NodeId> items);
  NodeId add_global(std::string_view module, std::string_view name);
  std::string_view keep(std::string_view s);
  std::span<const NodeId> keep(std::span<const NodeId> items);
  // Room for `n` item ids, owned by this Pickle.
  std::span<NodeId> new_items(std::size_t n);

 private:
  // Blocks never move once allocated, so the views into them stay valid when the Pickle moves.
  std::vector<std::unique_ptr<char[]>> text_blocks_;
  std::vector<std::unique_ptr<NodeId[]>> item_blocks_;
};

// Largest pickle (data.pkl) a checkpoint or bundle from outside may hold. The tensors' bytes are
// members of their own, so the pickle holds only names, sizes and settings: a real YOLO
// checkpoint's is 134-204 KB. The limit keeps what a crafted one can make a reader spend (ours,
// or torch's weights-only unpickler, which is Python code) within seconds and a few hundred MB.
constexpr std::size_t kMaxCheckpointPickle = 16u << 20;

// Most values a bundle's payload pickle may make. Our writer stores its files as members of their
// own, so the pickle holds only keys, the task table and the run's metadata (1.4 KB and some 60
// values for all five heads, about 6 more a file); a bundle whose files are stored as bytes in
// the pickle itself (torch.save of the payload as it is) is as large as its files but makes
// about as few values. The budget keeps what a crafted payload makes our reader build within
// tens of MB, whatever its size.
constexpr std::size_t kMaxBundleValues = 1u << 18;

// Largest pickle parse_pickle reads: texts and ids are 32-bit offsets and counts.
constexpr std::size_t kMaxParseBytes = 0xFFFFFFF0u;

// Parses one pickle (protocols 0-5, binary opcodes; the text opcodes of protocol 0 only for
// globals, ints and floats). Throws PickleError. Time and memory stay a small multiple of the
// input: the bytes are copied once and every text is a view into that copy, None, True, False,
// the empty tuple and the ints 0-255 are one shared node each (immutable, as Python shares
// them), and item lists are laid out in one block when the parse ends.
// With `max_nodes`, a pickle that would make more nodes than that is refused as it is read.
Pickle parse_pickle(std::span<const std::uint8_t> data, std::size_t max_nodes = SIZE_MAX);

// The dotted name of a global node ("module.name").
std::string global_name(const Pickle& p, const Node& n);

}  // namespace quorel::archive
