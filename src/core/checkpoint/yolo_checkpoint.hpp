// An Ultralytics checkpoint from outside the running training, read as data: the archive's
// pickle is parsed inert, every name it holds is checked, and only plain records come out —
// the weights by module path (with where their bytes lie), the model description, the class
// names, the stride, the training arguments. The description is held against explicit lists
// of what Ultralytics' model parser may build, so nothing in it can name code or an expression.
// Nothing here builds a network: the binding layer does that from the records.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/archive/pickle.hpp"
#include "core/archive/zip.hpp"

namespace quorel::checkpoint {

// A checkpoint refused; the message says what offends (a name, an entry, a tensor).
struct CheckpointError : Refusal {
  using Refusal::Refusal;
};

struct TensorRecord {
  std::string name;         // state-dict key, e.g. "model.0.conv.weight"
  std::string storage_key;  // archive member "<prefix>/data/<key>"
  std::string dtype;        // torch dtype name: "float16", "float32", "int64", ...
  std::int64_t offset = 0;  // in elements
  std::vector<std::int64_t> size, stride;
  bool requires_grad = false;
};

struct StorageRecord {
  std::string key;
  std::string dtype;
  std::int64_t numel = 0;
};

struct YoloRecords {
  archive::Pickle pickle;          // the parsed file; the node ids below point into it
  std::string model_class;         // "DetectionModel" or "SegmentationModel"
  std::string holder;              // "ema" or "model": where the weights were taken from
  std::vector<TensorRecord> tensors;
  std::vector<StorageRecord> storages;
  archive::NodeId yaml = archive::kNoNode;        // checked description (plain data)
  archive::NodeId names = archive::kNoNode;       // plain data or kNoNode
  archive::NodeId train_args = archive::kNoNode;  // plain data or kNoNode
  archive::NodeId version = archive::kNoNode;     // plain data or kNoNode
  bool has_stride = false;                        // the model's `stride` attribute (a tensor)
  TensorRecord stride;
  std::string prefix;                              // the archive's folder ("best/", ...)
};

// Limits on what a checkpoint may state. Real Ultralytics checkpoints stay far below them: the
// pickle of a yolov8x-seg checkpoint is about 200 KB, its longest tensor name 41 bytes, its
// longest global name 27 bytes.
constexpr std::size_t kMaxPickleBytes = archive::kMaxCheckpointPickle;  // data.pkl
constexpr std::size_t kMaxGlobalName = 256;         // a global's module, and its name
constexpr std::size_t kMaxModuleKey = 256;          // a key of a module's state or the description
constexpr std::size_t kMaxTensorName = 1024;        // a tensor's or module's dotted path
constexpr int kMaxPlainDepth = 32;                  // nesting of plain data (names, arguments, ...)
constexpr std::size_t kMaxLayers = 1024;            // layers of a model description

// Parses and checks a torch zip archive's pickle; throws CheckpointError (or archive errors for
// a damaged archive). The archive's members are CRC-checked as they are read. Each name under
// torch.nn.modules / ultralytics.nn is put to `is_network_class` (once, in file order) before
// anything else is read from the pickle; a false answer refuses the file.
YoloRecords read_yolo_records(const archive::ZipReader& zip,
                              const std::function<bool(const std::string&)>& is_network_class);

// Checks an Ultralytics model description against explicit lists. Throws CheckpointError
// naming the offending entry.
void check_description(const archive::Pickle& p, archive::NodeId yaml);

// Throws CheckpointError unless `node` is plain data: None, bool, int, float, text, bytes and
// tuples, lists, sets and dicts of them, nested at most kMaxPlainDepth levels however the
// values are shared (a value containing itself is too deep), dict keys and set members
// hashable. Linear in the nodes reached.
void check_plain(const archive::Pickle& p, archive::NodeId node, const std::string& where);

using archive::global_name;

// Element size of a torch dtype name (0 when unknown).
std::size_t dtype_size(const std::string& dtype);

}  // namespace quorel::checkpoint
