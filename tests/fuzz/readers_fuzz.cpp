// Each dataset reader on any file of its kind: it reads or refuses with one of its own errors,
// and the labels it lists cover those of the records it returns.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/datasets/readers.hpp"
#include "fuzz_target.hpp"

namespace ds = quorel::datasets;
namespace fz = quorel::fuzz;

namespace {

// Sorted, distinct, and holding every label of the records (a reader may also list the labels
// of entries it passed over).
void check_result(const ds::LoadResult& res) {
  for (std::size_t i = 1; i < res.labels.size(); ++i) QUOREL_FUZZ_CHECK(res.labels[i - 1] < res.labels[i]);
  for (const std::string& l : ds::collect_labels(res.images))
    QUOREL_FUZZ_CHECK(std::binary_search(res.labels.begin(), res.labels.end(), l));
}

template <typename Load>
void read_with(Load&& load) {
  try {
    check_result(load());
  } catch (const fz::CheckFailed&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    // refused with the reader's own error
  }
}

}  // namespace

QUOREL_FUZZ_TARGET(coco) {
  const std::string path = fz::write_input("coco", ".json", data, size);
  read_with([&] { return ds::load_coco(path, "", nullptr); });
}

QUOREL_FUZZ_TARGET(labelme) {
  const std::string path = fz::write_input("labelme", ".json", data, size);
  read_with([&] { return ds::load_labelme(path, "", nullptr); });
}

QUOREL_FUZZ_TARGET(cvat) {
  const std::string path = fz::write_input("cvat", ".xml", data, size);
  read_with([&] { return ds::load_cvat(path); });
}

QUOREL_FUZZ_TARGET(voc) {
  const std::string path = fz::write_input("voc", ".xml", data, size);
  read_with([&] { return ds::load_voc(path, "", nullptr); });
}

// A YOLO dataset of one image whose label file is the input; the first byte picks the kind
// (boxes and polygons, or keypoints).
QUOREL_FUZZ_TARGET(yolo) {
  namespace sfs = std::filesystem;
  const sfs::path root = sfs::path(fz::write_input("yolo", ".d", nullptr, 0)).concat("ir");
  sfs::create_directories(root / "images");
  sfs::create_directories(root / "labels");
  std::ofstream(root / "images" / "a.jpg").put('x');
  const bool kpt = size > 0 && (data[0] & 1);
  std::ofstream(root / "labels" / "a.txt", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  ds::YoloPlan plan;
  plan.root = plan.base = root.string();
  plan.img_srcs = {(root / "images").string()};
  plan.names = {{0, "a"}, {1, "b"}, {2, "c"}};
  plan.kpt_shape = kpt;
  plan.image_files = {(root / "images" / "a.jpg").string()};
  const ds::SizeProbe probe = [](const std::string&) { return std::make_optional(std::pair<std::int64_t, std::int64_t>{64, 48}); };
  read_with([&] { return ds::yolo_read(plan, root.string(), probe); });
}
