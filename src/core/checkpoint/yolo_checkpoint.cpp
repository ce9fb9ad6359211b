// Walking the inert pickle of an Ultralytics checkpoint. Only these shapes are accepted, as
// torch.save writes them: a top-level dict; modules as NEWOBJ of a class under torch.nn.modules
// or ultralytics.nn with no arguments and one state dict; tensors as calls of torch's rebuild
// functions on a storage the archive holds; ordered dicts and sets as calls with no arguments
// or a list. Anything else is refused with what it is.
#include "core/checkpoint/yolo_checkpoint.hpp"

#include "core/archive/plain.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>

namespace quorel::checkpoint {

using archive::Global;
using archive::Kind;
using archive::kNoNode;
using archive::Node;
using archive::NodeId;
using archive::Pickle;

namespace {

[[noreturn]] void refuse(const std::string& why) { throw CheckpointError(why); }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

const std::map<std::string, std::string>& storage_dtypes() {
  static const std::map<std::string, std::string> m = {
      {"FloatStorage", "float32"}, {"HalfStorage", "float16"},  {"DoubleStorage", "float64"},
      {"BFloat16Storage", "bfloat16"}, {"LongStorage", "int64"}, {"IntStorage", "int32"},
      {"ShortStorage", "int16"},   {"CharStorage", "int8"},     {"ByteStorage", "uint8"},
      {"BoolStorage", "bool"}};
  return m;
}

bool is_module_class(const std::string& name) {
  return starts_with(name, "torch.nn.modules.") || starts_with(name, "ultralytics.nn.");
}

// The callables a torch checkpoint's calls may name; each is interpreted here, never called.
// torch.Size appears as an attribute of trained modules (a recorded input shape), which is never read.
// Ultralytics' namespace holds a model's training arguments (`args`, as the trainer sets them):
// a call without arguments whose state is plain data, read as that data.
enum class Callee { None, OrderedDict, Set, FrozenSet, RebuildTensor, RebuildParameter, Size, Namespace };

Callee callee_of(const std::string& name) {
  if (name == "collections.OrderedDict") return Callee::OrderedDict;
  if (name == "builtins.set" || name == "__builtin__.set") return Callee::Set;
  if (name == "builtins.frozenset" || name == "__builtin__.frozenset") return Callee::FrozenSet;
  if (name == "torch._utils._rebuild_tensor_v2") return Callee::RebuildTensor;
  if (name == "torch._utils._rebuild_parameter") return Callee::RebuildParameter;
  if (name == "torch.Size") return Callee::Size;
  if (name == "ultralytics.utils.IterableSimpleNamespace") return Callee::Namespace;
  return Callee::None;
}

// What Ultralytics' trainer leaves in a checkpoint it writes during training, beside the
// network: the loss a detection or segmentation model computes with (its `criterion`, with the
// assigner, the losses it is made of and the device it ran on) and the optimizer's numpy
// scalars. None of it is ever read; a module record of one of these classes is refused.
bool training_state(std::string_view name) {
  static const std::set<std::string, std::less<>> s = {
      "ultralytics.utils.loss.v8DetectionLoss", "ultralytics.utils.loss.v8SegmentationLoss",
      "ultralytics.utils.loss.E2ELoss", "ultralytics.utils.loss.BboxLoss", "ultralytics.utils.loss.DFLoss",
      "ultralytics.utils.loss.BCEDiceLoss", "ultralytics.utils.loss.MultiChannelDiceLoss",
      "ultralytics.utils.tal.TaskAlignedAssigner", "torch.nn.modules.loss.BCEWithLogitsLoss", "torch.device",
      "numpy.dtype", "numpy._core.multiarray.scalar", "numpy.core.multiarray.scalar", "_codecs.encode"};
  return s.count(name) > 0;
}

// A name under torch.nn or Ultralytics' networks that our list does not hold may well be a real
// network class (RT-DETR's, a classifier's): what is refused is any network but these.
std::string not_network(const std::string& name) {
  if (is_module_class(name))
    return "it names " + name + ", which is not part of a YOLO detection or segmentation network (only those are read)";
  return "it names " + name + ", which is not a torch.nn or Ultralytics network class";
}

// A global's module is a dotted Python name, its name one identifier (a class or function).
bool python_name(std::string_view s, bool dotted) {
  if (s.empty() || s.size() > kMaxGlobalName) return false;
  bool start = true;
  for (const char c : s) {
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (c == '.' && dotted && !start) {
      start = true;
      continue;
    }
    if (!alpha && !(c >= '0' && c <= '9' && !start)) return false;
    start = false;
  }
  return !start;
}

// Every global in the file must be one that a checkpoint of network modules names.
void check_globals(const Pickle& p, const std::function<bool(const std::string&)>& is_network_class) {
  std::set<std::string, std::less<>> asked;
  for (const Node& n : p.nodes) {
    if (n.kind != Kind::Global) continue;
    const Global& g = p.global(n);
    if (!python_name(g.module, true) || !python_name(g.name, false))
      refuse("it names a global with a malformed name '" + shown(g.module) + "." + shown(g.name) + "'");
    const std::string name = global_name(p, n);
    if (callee_of(name) != Callee::None || training_state(name)) continue;
    if (is_module_class(name)) {
      if (!asked.count(name)) {
        asked.insert(name);
        if (!is_network_class(name)) refuse(not_network(name));
      }
      continue;
    }
    if (g.module == "torch" && storage_dtypes().count(std::string(g.name))) continue;
    refuse(not_network(name));
  }
}

class Walker {
 public:
  Walker(const Pickle& p, YoloRecords& out) : p_(p), out_(out) {}

  const Node& at(NodeId id) const {
    if (id == kNoNode || id >= p_.nodes.size()) refuse("the checkpoint is malformed");
    return p_.nodes[id];
  }
  const archive::Call& call(const Node& n) const { return p_.call(n); }

  bool is_call_of(NodeId id, Callee c) const {
    const Node& n = at(id);
    if (n.kind != Kind::Call) return false;
    const Node& callee = at(call(n).callee);
    return callee.kind == Kind::Global && callee_of(global_name(p_, callee)) == c;
  }

  // A dict, or an OrderedDict call with no arguments: its key/value pairs.
  const std::span<const NodeId>* mapping(NodeId id) const {
    const Node& n = at(id);
    if (n.kind == Kind::Dict) return &n.items;
    if (is_call_of(id, Callee::OrderedDict)) {
      const archive::Call& c = call(n);
      if (!at(c.args).items.empty() || !c.extra.empty() || c.state != kNoNode) refuse("an OrderedDict built with arguments");
      return &c.items;
    }
    return nullptr;
  }

  std::string_view text_of(NodeId id, const std::string& what) const {
    const Node& n = at(id);
    if (n.kind != Kind::Str) refuse(what + " is not text");
    return n.text;
  }

  // The value stored under `key` in a mapping node, or kNoNode.
  NodeId get(NodeId map_id, std::string_view key) const {
    const std::span<const NodeId>* kv = mapping(map_id);
    if (!kv) return kNoNode;
    NodeId found = kNoNode;
    for (std::size_t i = 0; i + 1 < kv->size(); i += 2) {
      const Node& k = at((*kv)[i]);
      if (k.kind == Kind::Str && k.text == key) found = (*kv)[i + 1];  // the last one wins, as in a dict
    }
    return found;
  }

  bool is_none(NodeId id) const { return id == kNoNode || at(id).kind == Kind::None; }

  // A module record: NEWOBJ of a network class with no arguments and a dict state.
  const archive::Call& module_record(NodeId id, const std::string& where) const {
    const Node& n = at(id);
    if (n.kind == Kind::Call) {
      const Node& c = at(call(n).callee);
      const std::string name = c.kind == Kind::Global ? global_name(p_, c) : "a computed callable";
      if (c.kind == Kind::Global && !is_module_class(name)) refuse(not_network(name));
      refuse("the checkpoint calls " + name + " with arguments instead of rebuilding a saved module (at " + where + ")");
    }
    if (n.kind != Kind::Object) refuse(where + " is not a saved network module");
    const archive::Call& m = call(n);
    const Node& cls = at(m.callee);
    if (cls.kind != Kind::Global) refuse(where + " is built from a computed class");
    const std::string name = global_name(p_, cls);
    if (!is_module_class(name) || training_state(name)) refuse(not_network(name));
    if (!at(m.args).items.empty() || (m.kwargs != kNoNode && !at(m.kwargs).items.empty()))
      refuse("the checkpoint calls " + name + " with arguments instead of rebuilding a saved module (at " + where + ")");
    if (m.state == kNoNode || !mapping(m.state)) refuse(where + " (" + name + ") has no saved state");
    return m;
  }

  TensorRecord tensor(NodeId id, const std::string& name) {
    NodeId call_id = id;
    bool param = false, requires_grad = false;
    if (is_call_of(call_id, Callee::RebuildParameter)) {
      const archive::Call& c = call(at(call_id));
      const auto& a = at(c.args).items;
      if (a.size() != 3 || c.state != kNoNode || !c.items.empty() || !c.extra.empty())
        refuse("tensor " + name + " is saved in a form a checkpoint never uses");
      param = true;
      requires_grad = at(a[1]).kind == Kind::Bool && at(a[1]).flag;
      call_id = a[0];
    }
    if (!is_call_of(call_id, Callee::RebuildTensor)) refuse(name + " is not a tensor");
    const archive::Call& c = call(at(call_id));
    const auto& a = at(c.args).items;
    if (a.size() < 6 || a.size() > 7 || c.state != kNoNode || !c.items.empty() || !c.extra.empty())
      refuse("tensor " + name + " is saved in a form a checkpoint never uses");
    TensorRecord t;
    t.name = name;
    const StorageRecord& s = storage(a[0], name);
    t.storage_key = s.key;
    t.dtype = s.dtype;
    t.offset = integer(a[1], name);
    t.size = int_tuple(a[2], name);
    t.stride = int_tuple(a[3], name);
    if (!param) requires_grad = at(a[4]).kind == Kind::Bool && at(a[4]).flag;
    t.requires_grad = requires_grad;
    if (t.size.size() != t.stride.size()) refuse("tensor " + name + " has sizes and strides of different lengths");
    // The highest element the view touches must lie inside its storage.
    if (t.offset < 0) refuse("tensor " + name + " starts before its storage");
    bool empty = false;
    __int128 last = t.offset;
    for (std::size_t k = 0; k < t.size.size(); ++k) {
      if (t.size[k] < 0 || t.stride[k] < 0) refuse("tensor " + name + " has a negative size or stride");
      if (t.size[k] == 0) empty = true;
      else last += static_cast<__int128>(t.size[k] - 1) * t.stride[k];
    }
    if (!empty && last >= s.numel) refuse("tensor " + name + " reaches past the end of its storage");
    return t;
  }

  std::int64_t integer(NodeId id, const std::string& name) const {
    const Node& n = at(id);
    if (n.kind != Kind::Int) refuse("tensor " + name + " has a non-integer size, stride or offset");
    return n.i;
  }

  std::vector<std::int64_t> int_tuple(NodeId id, const std::string& name) const {
    const Node& n = at(id);
    if (n.kind != Kind::Tuple) refuse("tensor " + name + " has sizes or strides that are no tuple");
    if (n.items.size() > 16) refuse("tensor " + name + " has more than 16 dimensions");
    std::vector<std::int64_t> v;
    for (NodeId i : n.items) v.push_back(integer(i, name));
    return v;
  }

  const StorageRecord& storage(NodeId id, const std::string& name) {
    const Node& n = at(id);
    if (n.kind != Kind::PersistentId) refuse("tensor " + name + " has no storage");
    const Node& pid = at(n.ref);
    if (pid.kind != Kind::Tuple || pid.items.size() != 5) refuse("tensor " + name + " has a malformed storage id");
    if (text_of(pid.items[0], "a storage id") != "storage") refuse("tensor " + name + " has a malformed storage id");
    const Node& cls = at(pid.items[1]);
    auto it = storage_dtypes().end();
    if (cls.kind == Kind::Global && p_.global(cls).module == "torch")
      it = storage_dtypes().find(std::string(p_.global(cls).name));
    if (it == storage_dtypes().end()) refuse("tensor " + name + " names an unknown storage type");
    const std::string_view key = text_of(pid.items[2], "a storage key");
    if (key.empty() || key.size() > 20 || key.find_first_not_of("0123456789") != std::string::npos)
      refuse("tensor " + name + " has a storage key that is not a number");
    const Node& numel = at(pid.items[4]);
    if (numel.kind != Kind::Int || numel.i < 0) refuse("tensor " + name + " has a malformed storage size");
    if (auto seen = storage_index_.find(key); seen != storage_index_.end()) {
      const StorageRecord& s = out_.storages[seen->second];
      if (s.dtype != it->second || s.numel != numel.i) refuse("storage " + std::string(key) + " is described two ways");
      return s;
    }
    storage_index_.emplace(std::string(key), out_.storages.size());
    out_.storages.push_back({std::string(key), it->second, numel.i});
    return out_.storages.back();
  }

  // A key of a module's state (a tensor's or submodule's name): text of bounded length.
  std::string_view member_key(NodeId id, const char* what) const {
    const std::string_view key = text_of(id, std::string("a ") + what);
    if (key.size() > kMaxModuleKey)
      refuse("a " + std::string(what) + " is " + std::to_string(key.size()) + " bytes long, more than the " +
             std::to_string(kMaxModuleKey) + " a checkpoint's names take");
    return key;
  }

  // The names of a module's non-persistent buffers (a set call or set node).
  std::set<std::string_view> name_set(NodeId id) const {
    std::set<std::string_view> out;
    if (is_none(id)) return out;
    const Node& n = at(id);
    const std::span<const NodeId>* items = nullptr;
    if (n.kind == Kind::Set || n.kind == Kind::FrozenSet) {
      items = &n.items;
    } else if (is_call_of(id, Callee::Set) || is_call_of(id, Callee::FrozenSet)) {
      const auto& a = at(call(n).args).items;
      if (a.empty()) return out;
      if (a.size() != 1 || (at(a[0]).kind != Kind::List && at(a[0]).kind != Kind::Tuple))
        refuse("a module's buffer set is malformed");
      items = &at(a[0]).items;
    } else {
      refuse("a module's buffer set is malformed");
    }
    for (NodeId i : *items) out.insert(text_of(i, "a buffer name"));
    return out;
  }

  // What one module state holds, read once however many modules share it: its tensors
  // (parameters, then persistent buffers) and its submodules, each by name.
  struct Contents {
    std::vector<std::pair<std::string_view, NodeId>> tensors, children;
  };

  const Contents& contents(NodeId module_id, const std::string& where) {
    const archive::Call& m = module_record(module_id, where);
    const NodeId state = m.state;
    if (auto it = contents_.find(state); it != contents_.end()) return it->second;
    Contents c;
    const std::set<std::string_view> skip = name_set(get(state, "_non_persistent_buffers_set"));
    for (const char* field : {"_parameters", "_buffers"}) {
      const NodeId group = get(state, field);
      if (is_none(group)) continue;
      const std::span<const NodeId>* kv = mapping(group);
      if (!kv) refuse("the " + std::string(field) + " of " + where + " is no mapping");
      for (std::size_t i = 0; i + 1 < kv->size(); i += 2) {
        const std::string_view key = member_key((*kv)[i], "tensor name");
        if (is_none((*kv)[i + 1])) continue;
        if (std::string_view(field) == "_buffers" && skip.count(key)) continue;
        c.tensors.emplace_back(key, (*kv)[i + 1]);
      }
    }
    const NodeId mods = get(state, "_modules");
    if (!is_none(mods)) {
      const std::span<const NodeId>* kv = mapping(mods);
      if (!kv) refuse("the submodules of " + where + " are no mapping");
      for (std::size_t i = 0; i + 1 < kv->size(); i += 2) {
        const std::string_view key = member_key((*kv)[i], "submodule name");
        if (key.empty() || key.find('.') != std::string::npos)
          refuse("a submodule has the malformed name '" + shown(key) + "'");
        if (is_none((*kv)[i + 1])) continue;
        c.children.emplace_back(key, (*kv)[i + 1]);
      }
    }
    return contents_.emplace(state, std::move(c)).first->second;
  }

  // `prefix` is the module's path with its trailing dot: one string, grown and shrunk in place
  // as the walk goes down and up, and never longer than a tensor name may be.
  void collect(NodeId module_id, std::string& prefix, int depth) {
    if (depth > 64) refuse("the module tree nests deeper than 64 levels");
    // One module may sit at several places (Ultralytics shares one activation among its Conv
    // blocks), and is walked at each, as torch's state dict lists it; its state is read once,
    // and a file that would make the walk explode through such sharing is refused.
    if (++visits_ > 200000) refuse("the module tree has more than 200000 modules");
    const Contents& c = contents(module_id, prefix.empty() ? "the model" : prefix);
    for (const auto& [key, node] : c.tensors) {
      if (out_.tensors.size() >= 100000) refuse("the model has more than 100000 tensors");
      const std::size_t at = prefix.size();
      append_name(prefix, key);
      out_.tensors.push_back(tensor(node, prefix));
      prefix.resize(at);
    }
    for (const auto& [key, node] : c.children) {
      const std::size_t at = prefix.size();
      append_name(prefix, key);
      prefix.push_back('.');
      collect(node, prefix, depth + 1);
      prefix.resize(at);
    }
  }

  static void append_name(std::string& prefix, std::string_view key) {
    if (prefix.size() + key.size() + 1 > kMaxTensorName)
      refuse("a tensor or module name under " + shown(prefix) + " is longer than the " + std::to_string(kMaxTensorName) +
             " bytes a checkpoint's names take");
    prefix.append(key);
  }

  const Pickle& p_;
  YoloRecords& out_;
  std::size_t visits_ = 0;
  std::map<NodeId, Contents> contents_;  // by state node
  std::map<std::string, std::size_t, std::less<>> storage_index_;
};

// ---- the description ------------------------------------------------------------------------

// Blocks Ultralytics' model parser knows and builds from literal arguments alone. (Its
// torchvision wrapper is left out: it builds, and may download, other models by name.)
const std::set<std::string, std::less<>>& known_blocks() {
  static const std::set<std::string, std::less<>> s = {
      "Classify", "Conv", "ConvTranspose", "GhostConv", "Bottleneck", "GhostBottleneck", "SPP", "SPPF", "C2fPSA",
      "C2PSA", "DWConv", "Focus", "BottleneckCSP", "C1", "C2", "C2f", "C3k2", "RepNCSPELAN4", "ELAN1", "ADown",
      "AConv", "SPPELAN", "C2fAttn", "C3", "C3TR", "C3Ghost", "DWConvTranspose2d", "C3x", "RepC3", "PSA", "SCDown",
      "C2fCIB", "A2C2f", "AIFI", "HGStem", "HGBlock", "ResNetLayer", "Concat", "Detect", "Segment", "Pose", "OBB",
      "v10Detect", "RTDETRDecoder", "CBLinear", "CBFuse", "Index", "Segment26", "Pose26", "OBB26"};
  return s;
}

const std::set<std::string, std::less<>>& known_nn_layers() {
  static const std::set<std::string, std::less<>> s = {
      "nn.Upsample", "nn.BatchNorm2d", "nn.Conv2d", "nn.ConvTranspose2d", "nn.Identity", "nn.MaxPool2d",
      "nn.AvgPool2d", "nn.AdaptiveAvgPool2d", "nn.Dropout", "nn.ZeroPad2d", "nn.SiLU", "nn.ReLU",
      "nn.LeakyReLU", "nn.Hardswish", "nn.Flatten"};
  return s;
}

// Activations as Ultralytics writes them in a description ("nn.SiLU()"), with or without "torch.".
bool known_activation(std::string s) {
  static const std::set<std::string, std::less<>> acts = {
      "nn.SiLU()",    "nn.ReLU()",      "nn.ReLU6()",      "nn.LeakyReLU()", "nn.LeakyReLU(0.1)",
      "nn.LeakyReLU(0.01)", "nn.Hardswish()", "nn.Hardsigmoid()", "nn.GELU()", "nn.Mish()",
      "nn.Sigmoid()", "nn.Tanh()",    "nn.ELU()",        "nn.Identity()",  "nn.SiLU(inplace=True)",
      "nn.ReLU(inplace=True)", "nn.LeakyReLU(0.1, inplace=True)"};
  s.erase(0, s.find_first_not_of(" \t"));
  s.erase(s.find_last_not_of(" \t") + 1);
  if (starts_with(s, "torch.")) s.erase(0, 6);
  return acts.count(s) > 0;
}

// A number as Ultralytics' parser reads one from text (ast.literal_eval), in the forms Python
// writes: an optional sign, then an integer without leading zeros or a decimal fraction with
// an optional exponent. Sets `value`; false for anything else.
bool number_text(std::string_view s, double& value) {
  std::size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  const std::size_t int_start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  const std::size_t int_digits = i - int_start;
  std::size_t frac_digits = 0;
  bool dot = false, exp = false;
  if (i < s.size() && s[i] == '.') {
    dot = true;
    ++i;
    const std::size_t f = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    frac_digits = i - f;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    exp = true;
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    const std::size_t e = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == e) return false;
  }
  if (i != s.size()) return false;
  // "007" is no Python literal (an integer may not start with 0); "0.07" and "00.7" are.
  if (!dot && !exp && int_digits > 1 && s[int_start] == '0') return false;
  const std::string text(s);
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size();
}

// The range every numeric layer argument must lie in, as a number or as text.
constexpr double kMaxArgument = 8192;

// Text arguments the parser turns into a value: the class count by name, Python literals
// (None, True, numbers in range), and the mode words that layers take. `why` says what is wrong.
bool literal_text(std::string_view s, std::string& why) {
  static const std::set<std::string, std::less<>> words = {"nc", "None", "True", "False", "nearest", "bilinear",
                                                            "bicubic", "linear", "zeros", "reflect", "replicate",
                                                            "circular", "same", "valid"};
  if (words.count(s)) return true;
  double v = 0;
  if (s.size() > 32 || !number_text(s, v)) {
    why = "the argument '" + shown(s) + "' is not a literal";
    return false;
  }
  if (!(v >= -kMaxArgument && v <= kMaxArgument)) {
    why = "the number '" + shown(s) + "' is out of range";
    return false;
  }
  return true;
}

// One plain-data check per file, at the checkpoint's depth limit, refusing as the checkpoint.
struct PlainChecker : archive::PlainChecker {
  explicit PlainChecker(const Pickle& p) : archive::PlainChecker(p, {kMaxPlainDepth}, {}, &refuse) {}
};

struct DescriptionChecker {
  const Pickle& p;
  PlainChecker& plain;
  // Layers and argument lists already found good: a shared one is looked at once.
  std::set<NodeId> good_layers{};
  std::map<NodeId, int> good_lists{};  // argument list -> the deepest place it passed at

  const Node& at(NodeId id) const {
    if (id == kNoNode || id >= p.nodes.size()) refuse("the model description is malformed");
    return p.nodes[id];
  }
  [[noreturn]] void bad(const std::string& where, const std::string& why) const {
    refuse("its model description is refused at " + where + ": " + why);
  }
  bool number(const Node& n) const { return n.kind == Kind::Int || n.kind == Kind::Float; }
  double value(const Node& n) const { return n.kind == Kind::Int ? static_cast<double>(n.i) : n.f; }

  void argument(NodeId id, const std::string& where, int depth) {
    const Node& n = at(id);
    switch (n.kind) {
      case Kind::None:
      case Kind::Bool:
        return;
      case Kind::Int:
        if (n.i > kMaxArgument || n.i < -kMaxArgument) bad(where, "the number " + std::to_string(n.i) + " is out of range");
        return;
      case Kind::Float:
        if (!(n.f >= -kMaxArgument && n.f <= kMaxArgument)) bad(where, "a number is out of range");
        return;
      case Kind::Str: {
        std::string why;
        if (!literal_text(n.text, why)) bad(where, why);
        return;
      }
      case Kind::List:
      case Kind::Tuple: {
        if (auto it = good_lists.find(id); it != good_lists.end() && it->second >= depth) return;
        if (depth >= 3 || n.items.size() > 64) bad(where, "an argument list nests too deep or is too long");
        for (NodeId i : n.items) argument(i, where, depth + 1);
        good_lists[id] = depth;
        return;
      }
      default:
        bad(where, "an argument is not a literal");
    }
  }

  void layer(NodeId id, const std::string& where) {
    if (good_layers.count(id)) return;
    const Node& l = at(id);
    if ((l.kind != Kind::List && l.kind != Kind::Tuple) || l.items.size() != 4)
      bad(where, "the layer is not [from, repeats, module, args]");
    const Node& from = at(l.items[0]);
    auto index_ok = [](const Node& x) { return x.kind == Kind::Int && x.i >= -1 && x.i < 4096; };
    if (from.kind == Kind::List || from.kind == Kind::Tuple) {
      if (from.items.empty() || from.items.size() > 64) bad(where, "its 'from' is malformed");
      for (NodeId i : from.items)
        if (!index_ok(at(i))) bad(where, "its 'from' is malformed");
    } else if (!index_ok(from)) {
      bad(where, "its 'from' is malformed");
    }
    const Node& n = at(l.items[1]);
    if (n.kind != Kind::Int || n.i < 1 || n.i > 64) bad(where, "its repeat count is malformed");
    const Node& m = at(l.items[2]);
    if (m.kind != Kind::Str) bad(where, "its module is not a name");
    if (!known_blocks().count(m.text) && !known_nn_layers().count(m.text))
      bad(where, "the module '" + shown(m.text) + "' is not a known network block");
    const Node& args = at(l.items[3]);
    if (args.kind != Kind::List && args.kind != Kind::Tuple) bad(where, "its arguments are no list");
    if (args.items.size() > 16) bad(where, "it has too many arguments");
    const std::string at_block = where + " (" + std::string(m.text) + ")";
    for (NodeId a : args.items) argument(a, at_block, 1);
    good_layers.insert(id);
  }

  void run(NodeId yaml) {
    const Node& d = at(yaml);
    if (d.kind != Kind::Dict) refuse("its model description is not a mapping");
    std::set<std::string_view> seen;
    std::size_t layers = 0;
    for (std::size_t i = 0; i + 1 < d.items.size(); i += 2) {
      const Node& k = at(d.items[i]);
      if (k.kind != Kind::Str) refuse("its model description has a key that is not text");
      const std::string_view key = k.text;
      if (key.size() > kMaxModuleKey)
        refuse("its model description has a key of " + std::to_string(key.size()) + " bytes, more than " +
               std::to_string(kMaxModuleKey));
      seen.insert(key);
      const NodeId vid = d.items[i + 1];
      const Node& v = at(vid);
      // Only the keys below are known, and short; any other is named only when it is refused.
      auto where = [&] { return "'" + std::string(key) + "'"; };
      if (key == "backbone" || key == "head") {
        if (v.kind != Kind::List) bad(where(), "it is not a list of layers");
        layers += v.items.size();
        if (layers > kMaxLayers) refuse("its model description has more than " + std::to_string(kMaxLayers) + " layers");
        for (std::size_t j = 0; j < v.items.size(); ++j) layer(v.items[j], std::string(key) + " layer " + std::to_string(j));
      } else if (key == "activation") {
        if (v.kind != Kind::None && (v.kind != Kind::Str || !known_activation(std::string(v.text))))
          bad(where(), v.kind == Kind::Str ? "the activation '" + shown(v.text) + "' is not one of the known ones"
                                           : "the activation is not text");
      } else if (key == "scales") {
        if (v.kind != Kind::Dict) bad(where(), "it is not a mapping");
        if (v.items.size() > 64) bad(where(), "it has too many scales");
        for (std::size_t j = 0; j + 1 < v.items.size(); j += 2) {
          const Node& s = at(v.items[j + 1]);
          if (at(v.items[j]).kind != Kind::Str || (s.kind != Kind::List && s.kind != Kind::Tuple) ||
              s.items.size() != 3)
            bad(where(), "a scale is not [depth, width, max_channels]");
          for (std::size_t q = 0; q < 3; ++q) {
            const Node& x = at(s.items[q]);
            const double hi = q == 2 ? 8192 : 4;
            if (!number(x) || !(value(x) > 0 && value(x) <= hi)) bad(where(), "a scale has a number out of range");
          }
        }
      } else if (key == "depth_multiple" || key == "width_multiple") {
        if (!number(v) || !(value(v) > 0 && value(v) <= 4)) bad(where(), "it is not a number in (0, 4]");
      } else if (key == "nc") {
        if (v.kind != Kind::Int || v.i < 1 || v.i > 100000) bad(where(), "it is not a class count");
      } else if (key == "channels" || key == "ch") {
        if (v.kind != Kind::Int || v.i < 1 || v.i > 64) bad(where(), "it is not a channel count");
      } else if (key == "reg_max") {
        if (v.kind != Kind::Int || v.i < 1 || v.i > 64) bad(where(), "it is not a small number");
      } else if (key == "scale") {
        if (v.kind != Kind::Str || v.text.size() > 8) bad(where(), "it is not a scale letter");
      } else {
        plain.check(vid, [&] { return "its model description's '" + shown(key) + "'"; });
      }
    }
    if (!seen.count("backbone") || !seen.count("head")) refuse("its model description has no backbone or head");
  }
};

}  // namespace


std::size_t dtype_size(const std::string& dtype) {
  static const std::map<std::string, std::size_t> m = {{"float32", 4}, {"float16", 2}, {"float64", 8},
                                                        {"bfloat16", 2}, {"int64", 8},   {"int32", 4},
                                                        {"int16", 2},   {"int8", 1},    {"uint8", 1},
                                                        {"bool", 1}};
  auto it = m.find(dtype);
  return it == m.end() ? 0 : it->second;
}

void check_plain(const Pickle& p, NodeId node, const std::string& where) {
  PlainChecker c(p);
  c.check(node, [&] { return where; });
}

void check_description(const Pickle& p, NodeId yaml) {
  PlainChecker plain(p);
  DescriptionChecker{p, plain}.run(yaml);
}

YoloRecords read_yolo_records(const archive::ZipReader& zip,
                              const std::function<bool(const std::string&)>& is_network_class) {
  // torch names every member "<folder>/...": the folder is whatever the file was first saved as.
  const archive::ZipEntry* pkl = nullptr;
  for (const archive::ZipEntry& e : zip.entries()) {
    const std::size_t slash = e.name.find('/');
    if (slash != std::string::npos && e.name.compare(slash, std::string::npos, "/data.pkl") == 0) {
      if (pkl) refuse("the archive holds two pickles");
      pkl = &e;
    }
  }
  if (!pkl) refuse("it is not a torch checkpoint (no data.pkl)");
  if (pkl->size > kMaxPickleBytes)
    refuse("its pickle is " + std::to_string(pkl->size) + " bytes, more than the " + std::to_string(kMaxPickleBytes) +
           " (" + std::to_string(kMaxPickleBytes >> 20) + " MiB) a checkpoint's pickle may hold");
  YoloRecords out;
  out.prefix = pkl->name.substr(0, pkl->name.size() - std::string("data.pkl").size());
  if (const archive::ZipEntry* bo = zip.find(out.prefix + "byteorder")) {
    const std::vector<std::uint8_t> b = zip.read(*bo);
    if (std::string(b.begin(), b.end()) != "little") refuse("its tensors are stored big-endian");
  }
  out.pickle = archive::parse_pickle(zip.read(*pkl));
  const Pickle& p = out.pickle;
  check_globals(p, is_network_class);

  Walker w(p, out);
  const NodeId root = p.root;
  if (p.at(root).kind != Kind::Dict) refuse("it is not an Ultralytics checkpoint (no top-level mapping)");
  NodeId holder = w.get(root, "ema");
  out.holder = "ema";
  if (w.is_none(holder)) {
    holder = w.get(root, "model");
    out.holder = "model";
  }
  if (w.is_none(holder)) refuse("it is not an Ultralytics checkpoint (no 'model' or 'ema')");
  const archive::Call& m = w.module_record(holder, "the model");
  const std::string cls = global_name(p, p.at(m.callee));
  if (cls == "ultralytics.nn.tasks.DetectionModel") out.model_class = "DetectionModel";
  else if (cls == "ultralytics.nn.tasks.SegmentationModel") out.model_class = "SegmentationModel";
  else refuse("its model is " + cls + ", not a YOLO detection or segmentation network (only those are read)");
  std::string prefix;
  w.collect(holder, prefix, 0);

  // One plain-data check for the whole file: a value shared by the description, the names and
  // the arguments is looked at once.
  PlainChecker plain(p);
  out.yaml = w.get(m.state, "yaml");
  if (w.is_none(out.yaml)) refuse("its model has no description ('yaml')");
  DescriptionChecker{p, plain}.run(out.yaml);
  out.names = w.get(m.state, "names");
  if (!w.is_none(out.names)) plain.check(out.names, [] { return std::string("its class names"); });
  const NodeId stride = w.get(m.state, "stride");
  if (!w.is_none(stride)) {
    out.stride = w.tensor(stride, "stride");
    out.has_stride = true;
  }
  // Ultralytics' namespaces (a model's `args`, its loss's settings) are plain data, as the
  // training arguments are, wherever they sit.
  for (NodeId id = 0; id < p.nodes.size(); ++id) {
    if (!w.is_call_of(id, Callee::Namespace)) continue;
    const archive::Call& c = p.call(p.at(id));
    if (!w.at(c.args).items.empty() || (c.kwargs != kNoNode && !w.at(c.kwargs).items.empty()) || !c.items.empty() ||
        !c.extra.empty() || c.state == kNoNode || w.at(c.state).kind != Kind::Dict)
      refuse("it holds a namespace of training arguments saved in a form Ultralytics never writes");
    plain.check(c.state, [] { return std::string("a namespace of training arguments"); });
  }
  out.train_args = w.get(root, "train_args");
  if (!w.is_none(out.train_args)) plain.check(out.train_args, [] { return std::string("its training arguments"); });
  out.version = w.get(root, "version");
  if (!w.is_none(out.version)) plain.check(out.version, [] { return std::string("its version"); });

  // Every storage a tensor uses must be a member of the right size.
  for (const StorageRecord& s : out.storages) {
    const archive::ZipEntry* e = zip.find(out.prefix + "data/" + s.key);
    if (!e) refuse("storage " + s.key + " is missing from the archive");
    const std::size_t el = dtype_size(s.dtype);
    if (static_cast<unsigned __int128>(s.numel) * el != e->size)
      refuse("storage " + s.key + " holds " + std::to_string(e->size) + " bytes, not the " +
             std::to_string(static_cast<unsigned long long>(s.numel) * el) + " its tensors need");
  }
  return out;
}

}  // namespace quorel::checkpoint
