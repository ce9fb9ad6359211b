// A pickle read as data. Python's unpickler runs code: it imports the globals a file names and
// calls them, and looks `__setstate__` up on the objects it builds. This reader runs nothing.
// Every opcode becomes a node of a plain tree: a global is only its two names, a call only its
// callee and arguments, an object only its class, arguments and one state slot. What the file
// means is decided later, by code that walks the tree and knows what it expects.
#pragma once

#include <cstdint>
#include <span>
#include <string>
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
  Global,  // text: module, text2: name
  Call,    // callee (a node), args (a Tuple node); items as a dict (SETITEM on the result), list
           // items appended (APPEND on the result) go to extra; state from BUILD
  Object,  // callee: the class (NEWOBJ); args; kwargs (NEWOBJ_EX); state from BUILD
  PersistentId,  // args: the id
};

struct Node {
  Kind kind = Kind::None;
  bool flag = false;       // Bool
  std::int64_t i = 0;      // Int
  double f = 0.0;          // Float
  std::string text, text2;
  std::vector<NodeId> items;
  std::vector<NodeId> extra;  // Call: values appended to the result
  NodeId callee = kNoNode, args = kNoNode, kwargs = kNoNode, state = kNoNode;
};

struct Pickle {
  std::vector<Node> nodes;
  NodeId root = kNoNode;
  const Node& at(NodeId id) const { return nodes.at(id); }
};

// Parses one pickle (protocols 0-5, binary opcodes; the text opcodes of protocol 0 only for
// globals, ints and floats). Throws PickleError.
Pickle parse_pickle(std::span<const std::uint8_t> data);

}  // namespace quorel::archive
