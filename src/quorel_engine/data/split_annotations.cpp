// quorel_engine.quorel_data.split_annotations: the CVAT XML reader and the helpers that ask
// a list of ImageRecords which annotation types it holds, how many, and with which labels.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "quorel_engine/data/datasets_py.hpp"

namespace py = pybind11;
using namespace py::literals;
namespace ds = quorel::datasets;
using quorel_datasets_py::RecordBuilder;
using quorel_datasets_py::run_core;
using quorel_datasets_py::text;

namespace {

// Reads a CVAT XML file into image records, answers questions about such records by annotation
// type, and sorts polygon points around their centre. The two arrays are parallel: the type name
// at an index belongs to the record key at the same index, so they must be changed together.
// list_for makes that translation for the label and filter helpers, while counting walks the
// indexes directly. Nothing is kept between calls, and the helpers expect the lists they look up
// to be present in each record.
constexpr const char* kTypes[5] = {"bbox", "polygon", "keypoint", "polyline", "tag"};
constexpr const char* kLists[5] = {"bboxes", "polygons", "keypoints", "polylines", "tags"};

py::tuple parse_cvat_xml(py::object xml_path) {
  std::string p = qpy::fspath(xml_path);
  ds::LoadResult res = run_core([&] { return ds::parse_cvat_xml(p); });
  RecordBuilder b;
  py::list images = b.images(res.images);
  return py::make_tuple(images, b.labels(res.labels));
}

// release gives up the reference and steal takes it over, so the count stays right; borrowing here
// would leak the list.
py::list parse_points(const std::string& points_str) {
  return py::reinterpret_steal<py::list>(RecordBuilder::points(ds::parse_points(points_str)).release());
}

py::tuple count_annotation_types(py::iterable images) {
  // Counting order: bbox, polygon, polyline, keypoint, tag.
  static const int order[5] = {0, 1, 3, 2, 4};
  py::dict counts;
  // Separates no images, where counts stays empty, from images without annotations, where all five
  // types appear with 0. One record with two polygons gives {"polygon"} as present, and counts of
  // 2 for polygon and 0 for the rest.
  bool any = false;
  std::int64_t totals[5] = {0, 0, 0, 0, 0};
  for (py::handle rec : images) {
    any = true;
    for (int k : order) totals[k] += static_cast<std::int64_t>(py::len(rec[py::str(kLists[k])]));
  }
  py::set present;
  if (any) {
    for (int k : order) {
      counts[kTypes[k]] = totals[k];
      if (totals[k] > 0) present.add(kTypes[k]);
    }
  }
  return py::make_tuple(present, counts);
}

// An unknown type raises KeyError carrying the object passed in, as a dict lookup would. The
// string test comes first because the cast would throw a different error for other objects.
std::string list_for(py::object ann_type) {
  for (int k = 0; k < 5; ++k)
    if (py::isinstance<py::str>(ann_type) && ann_type.cast<std::string>() == kTypes[k]) return kLists[k];
  PyErr_SetObject(PyExc_KeyError, ann_type.ptr());
  throw py::error_already_set();
}

py::list get_labels_for_type(py::iterable images, py::object ann_type) {
  // Resolved before the loop, so an unknown type raises even when there are no images.
  py::str key(list_for(ann_type));
  py::set labels;
  for (py::handle rec : images)
    for (py::handle e : rec[key]) labels.add(e[py::str("label")]);
  return py::module_::import("builtins").attr("sorted")(labels);
}

// The result holds the same record objects in their input order, not copies, so a change to one
// shows in both lists.
py::list filter_images_by_type(py::iterable images, py::object ann_type) {
  py::str key(list_for(ann_type));
  py::list out;
  for (py::handle rec : images)
    if (py::len(rec[key]) > 0) out.append(rec);
  return out;
}

// Orders the pairs by angle around their centroid, in single precision as the point arrays
// are held; ties by the pairs themselves, then by input position.
py::list fix_polygon_winding(py::sequence points) {
  std::size_t n = py::len(points);
  std::vector<py::object> objs;
  std::vector<float> xs, ys;
  // The doubles serve only to break ties; the angles are computed from the floats.
  std::vector<double> dx, dy;
  for (py::handle p : points) {
    objs.push_back(py::reinterpret_borrow<py::object>(p));
    double x = py::float_(p[py::int_(0)]), y = py::float_(p[py::int_(1)]);
    dx.push_back(x);
    dy.push_back(y);
    xs.push_back(static_cast<float>(x));
    ys.push_back(static_cast<float>(y));
  }
  float sx = 0, sy = 0;
  for (std::size_t k = 0; k < n; ++k) {
    sx += xs[k];
    sy += ys[k];
  }
  // With no points this divides zero by zero, but no loop uses the result and an empty list is
  // returned.
  float cx = sx / static_cast<float>(n), cy = sy / static_cast<float>(n);
  std::vector<float> ang(n);
  // For (0,0), (2,2), (2,0), (0,2) the centroid is (1,1) and the angles are -135, 45, -45 and 135
  // degrees, so the order becomes (0,0), (2,0), (2,2), (0,2).
  for (std::size_t k = 0; k < n; ++k) ang[k] = std::atan2(ys[k] - cy, xs[k] - cx);
  std::vector<std::size_t> idx(n);
  std::iota(idx.begin(), idx.end(), 0);
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
    if (ang[a] != ang[b]) return ang[a] < ang[b];
    if (dx[a] != dx[b]) return dx[a] < dx[b];
    return dy[a] < dy[b];
  });
  py::list out;
  // The caller's own point objects are returned in a new list, so their type and full precision
  // survive.
  for (std::size_t k : idx) out.append(objs[k]);
  return out;
}

void register_split_annotations(py::module_& m) {
  m.doc() = "CVAT XML reading and annotation-type helpers.";
  for (int k = 0; k < 5; ++k) {
    std::string name = std::string(kTypes[k]);
    // Builds the constant names: "bbox" is published as BBOX_TYPE with the value "bbox".
    for (auto& c : name) c = static_cast<char>(std::toupper(c));
    m.attr((name + "_TYPE").c_str()) = kTypes[k];
  }
  py::list all;
  for (const char* t : kTypes) all.append(t);
  m.attr("ALL_TYPES") = all;
  m.def("parse_cvat_xml", &parse_cvat_xml, "Reads a CVAT for Images 1.1 XML file into (images, labels).",
        "xml_path"_a);
  m.def("_parse_points", &parse_points, "points_str"_a);
  m.def("count_annotation_types", &count_annotation_types, "images"_a);
  m.def("detect_annotation_types", [](py::object xml_path) {
    // Goes through the module attribute, so a parse_cvat_xml replaced from Python is used here
    // too. The result is the pair of present types and counts.
    py::tuple res = py::module_::import("quorel_engine.quorel_data.split_annotations").attr("parse_cvat_xml")(xml_path);
    return count_annotation_types(res[0]);
  }, "xml_path"_a);
  m.def("get_labels_for_type", &get_labels_for_type, "images"_a, "ann_type"_a);
  m.def("filter_images_by_type", &filter_images_by_type, "images"_a, "ann_type"_a);
  m.def("_fix_polygon_winding", &fix_polygon_winding, "points"_a);
}

}  // namespace

QUOREL_SUBMODULE("quorel_engine", "quorel_data.split_annotations", register_split_annotations, nullptr);
