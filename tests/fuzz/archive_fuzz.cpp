// The archive readers on any bytes: the zip reader lists members that lie inside the archive
// and reads them CRC-checked, the pickle reader builds a tree whose every reference is one of
// its nodes, and the YOLO checkpoint reader refuses with its own errors.
#include <algorithm>
#include <string>
#include <vector>

#include "core/archive/pickle.hpp"
#include "core/archive/zip.hpp"
#include "core/checkpoint/yolo_checkpoint.hpp"
#include "fuzz_target.hpp"

namespace qa = quorel::archive;

QUOREL_FUZZ_TARGET(zip) {
  try {
    const qa::ZipReader zip = qa::ZipReader::from_buffer({data, size});
    for (const qa::ZipEntry& e : zip.entries()) {
      QUOREL_FUZZ_CHECK(e.data_offset <= size && e.size <= size - e.data_offset);
      QUOREL_FUZZ_CHECK(zip.find(e.name) != nullptr);
      try {
        const auto bytes = zip.view(e);
        QUOREL_FUZZ_CHECK(bytes.size() == e.size && qa::crc32(bytes) == e.crc);
      } catch (const qa::ZipError&) {
      }
    }
    zip.verify_crcs();
  } catch (const qa::ZipError&) {
  }
}

QUOREL_FUZZ_TARGET(pickle) {
  try {
    const qa::Pickle p = qa::parse_pickle({data, size});
    auto ok = [&](qa::NodeId id) { return id == qa::kNoNode || id < p.nodes.size(); };
    QUOREL_FUZZ_CHECK(p.root != qa::kNoNode && ok(p.root));
    for (const qa::Node& n : p.nodes) {
      switch (n.kind) {
        case qa::Kind::Tuple:
        case qa::Kind::List:
        case qa::Kind::Dict:
        case qa::Kind::Set:
        case qa::Kind::FrozenSet:
          for (const qa::NodeId id : n.items) QUOREL_FUZZ_CHECK(ok(id) && id != qa::kNoNode);
          break;
        case qa::Kind::Global:
          QUOREL_FUZZ_CHECK(n.ref < p.globals.size());
          break;
        case qa::Kind::Call:
        case qa::Kind::Object: {
          QUOREL_FUZZ_CHECK(n.ref < p.calls.size());
          const qa::Call& c = p.call(n);
          QUOREL_FUZZ_CHECK(ok(c.callee) && ok(c.args) && ok(c.kwargs) && ok(c.state));
          for (const qa::NodeId id : c.items) QUOREL_FUZZ_CHECK(ok(id) && id != qa::kNoNode);
          for (const qa::NodeId id : c.extra) QUOREL_FUZZ_CHECK(ok(id) && id != qa::kNoNode);
          break;
        }
        case qa::Kind::PersistentId:
          QUOREL_FUZZ_CHECK(ok(n.ref) && n.ref != qa::kNoNode);
          break;
        default:
          break;
      }
    }
    // The reader's memory stays a small multiple of the input: at most one node per byte.
    QUOREL_FUZZ_CHECK(p.nodes.size() <= size + 8);
  } catch (const qa::PickleError&) {
  }
}

namespace {

// The real nesting height of a value (what converting it to Python objects recurses through),
// memoised; a value inside itself counts as endless (limit + 1).
int height(const qa::Pickle& p, qa::NodeId id, int limit, std::vector<int>& memo) {
  int& h = memo[id];
  if (h == -2) return limit + 1;
  if (h >= 0) return h;
  h = -2;
  int most = 0;
  const qa::Node& n = p.at(id);
  const bool container = n.kind == qa::Kind::Tuple || n.kind == qa::Kind::List || n.kind == qa::Kind::Dict ||
                         n.kind == qa::Kind::Set || n.kind == qa::Kind::FrozenSet;
  if (container)
    for (const qa::NodeId i : n.items) {
      most = std::max(most, 1 + height(p, i, limit, memo));
      if (most > limit) break;
    }
  memo[id] = most;
  return most;
}

}  // namespace

// A checkpoint archive: the input is the archive itself. What it accepts is bounded (its plain
// values nest no deeper than the limit), and a refusal is text without NULs.
QUOREL_FUZZ_TARGET(yolo_checkpoint) {
  namespace qc = quorel::checkpoint;
  try {
    const qa::ZipReader zip = qa::ZipReader::from_buffer({data, size});
    const qc::YoloRecords rec = qc::read_yolo_records(zip, [](const std::string&) { return true; });
    std::vector<int> memo(rec.pickle.nodes.size(), -1);
    for (const qa::NodeId id : {rec.yaml, rec.names, rec.train_args, rec.version})
      if (id != qa::kNoNode) QUOREL_FUZZ_CHECK(height(rec.pickle, id, qc::kMaxPlainDepth, memo) <= qc::kMaxPlainDepth);
  } catch (const quorel::Refusal& e) {
    QUOREL_FUZZ_CHECK(std::string(e.what()).find('\0') == std::string::npos);
  }
}
