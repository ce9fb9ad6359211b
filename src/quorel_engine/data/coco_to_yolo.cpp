// quorel_engine.quorel_data.coco_to_yolo: writes the YOLO training dataset of the box or
// polygon head (images copied under flat unique names, one label file each, dataset.yaml).
// The records are read into plain items here, with Python's own lookup and conversion errors;
// the folders, copies and label files are core/yolo's work, done with the GIL released.
#include <string>
#include <vector>

#include "core/datasets/image_size.hpp"
#include "core/fs/files.hpp"
#include "core/yolo/yolo_dataset.hpp"
#include "pycommon/pycommon.hpp"

namespace py = pybind11;
using namespace py::literals;
namespace yolo = quorel::yolo;

namespace {

// A path argument as the file system sees it: os.fsencode's bytes.
std::string fs_bytes(py::handle path) {
  return py::module_::import("os").attr("fsencode")(path).cast<std::string>();
}

double number(PyObject* v) {
  double d = PyFloat_AsDouble(v);
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return d;
}

// obj[key], with the plain-dict case (every reader's records) looked up directly.
py::object item_of(py::handle obj, py::handle key) {
  if (PyDict_CheckExact(obj.ptr())) {
    PyObject* v = PyDict_GetItemWithError(obj.ptr(), key.ptr());
    if (v != nullptr) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    PyErr_SetObject(PyExc_KeyError, key.ptr());
    throw py::error_already_set();
  }
  PyObject* v = PyObject_GetItem(obj.ptr(), key.ptr());
  if (v == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}

// x and y of one point: a tuple or list read in place, any other sequence by index.
void point_of(py::handle p, std::vector<double>& out) {
  PyObject* o = p.ptr();
  if ((PyTuple_CheckExact(o) && PyTuple_GET_SIZE(o) >= 2) || (PyList_CheckExact(o) && PyList_GET_SIZE(o) >= 2)) {
    PyObject** items = PySequence_Fast_ITEMS(o);
    out.push_back(number(items[0]));
    out.push_back(number(items[1]));
    return;
  }
  for (int k = 0; k < 2; ++k) out.push_back(number(item_of(p, py::int_(k)).ptr()));
}

struct Keys {
  py::str name{"name"}, width{"width"}, height{"height"}, label{"label"}, points{"points"};
  py::str corners[4] = {py::str("xtl"), py::str("ytl"), py::str("xbr"), py::str("ybr")};
};

// The item of one record: annotations of unknown classes dropped, polygons under 3 points
// dropped. Labels are normalised by the image size: when the record gives none that is usable
// (0, negative), it is read from the image file's header; when that fails too, the item keeps
// only its name (it is passed over, and counted in `unsized`).
yolo::ImageItem make_item(py::handle rec, py::str ann_key, yolo::LabelKind kind, py::dict label_to_id,
                          const Keys& keys, const std::string& img_dir, std::size_t& unsized) {
  yolo::ImageItem item;
  item.name = fs_bytes(item_of(rec, keys.name));
  item.width = number(item_of(rec, keys.width).ptr());
  item.height = number(item_of(rec, keys.height).ptr());
  if (kind == yolo::LabelKind::None) return item;
  if (!(item.width > 0) || !(item.height > 0)) {
    quorel::datasets::ImageSize size;
    {
      py::gil_scoped_release nogil;
      size = quorel::datasets::read_image_size(yolo::join(img_dir, item.name));
    }
    const bool known = size.status == quorel::datasets::ImageSize::ok && size.width > 0 && size.height > 0;
    item.width = known ? static_cast<double>(size.width) : 0;
    item.height = known ? static_cast<double>(size.height) : 0;
    if (!known) ++unsized;
  }
  if (item.skipped()) return item;
  std::vector<double> v;
  for (py::handle e : item_of(rec, ann_key)) {
    PyObject* cls = PyDict_GetItemWithError(label_to_id.ptr(), item_of(e, keys.label).ptr());
    if (cls == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      continue;
    }
    const std::int64_t id = PyLong_AsLongLong(cls);
    v.clear();
    if (kind == yolo::LabelKind::Box) {
      for (const py::str& k : keys.corners) v.push_back(number(item_of(e, k).ptr()));
    } else {
      py::object points = item_of(e, keys.points);
      if (py::len(points) < 3) continue;
      for (py::handle p : points) point_of(p, v);
    }
    item.add(id, v);
  }
  return item;
}

std::string json_name(py::handle name) {
  if (!PyUnicode_Check(name.ptr())) return py::module_::import("json").attr("dumps")(name).cast<std::string>();
  PyObject* b = PyUnicode_AsEncodedString(name.ptr(), "utf-8", "surrogatepass");
  if (b == nullptr) throw py::error_already_set();
  auto bytes = py::reinterpret_steal<py::bytes>(b);
  return yolo::json_string(std::string(bytes));
}

py::str xml_to_yolo(py::object images, py::object ann_type, py::object label_names, py::object img_dir,
                    py::object output_dir, py::object val_ratio, py::object random_seed) {
  py::dict label_to_id;
  py::list names = py::module_::import("builtins").attr("list")(label_names);
  for (size_t i = 0; i < names.size(); ++i) label_to_id[names[i]] = py::int_(i);

  const bool is_box = ann_type.equal(py::str("bbox"));
  py::str ann_key(is_box ? "bboxes" : "polygons");
  const yolo::LabelKind kind = is_box ? yolo::LabelKind::Box
                               : ann_type.equal(py::str("polygon")) ? yolo::LabelKind::Polygon
                                                                    : yolo::LabelKind::None;

  py::list valid;
  for (py::handle rec : images) {
    const int has = PyObject_IsTrue(item_of(rec, ann_key).ptr());
    if (has < 0) throw py::error_already_set();
    if (has) valid.append(rec);
  }
  py::cpp_function name_of([](py::handle rec) { return item_of(rec, py::str("name")); });
  py::tuple parts = py::module_::import("quorel_engine.splits").attr("stable_split")(valid, name_of, val_ratio, random_seed);

  const std::string out_dir = fs_bytes(output_dir), src_dir = fs_bytes(img_dir);
  std::vector<yolo::ImageItem> split_items[2];
  const Keys keys;
  std::size_t unsized = 0;
  for (int s = 0; s < 2; ++s)
    for (py::handle rec : py::list(parts[s]))
      split_items[s].push_back(make_item(rec, ann_key, kind, label_to_id, keys, src_dir, unsized));

  // A source inside a folder about to be deleted would be lost before it is copied.
  if (auto src = yolo::source_in_rebuilt_folder(out_dir, src_dir, {&split_items[0], &split_items[1]}))
    qpy::raise(PyExc_RuntimeError,
               "Refusing to rebuild the YOLO dataset in " + qpy::str(output_dir) + ": the source image " +
                   qpy::str(py::module_::import("os").attr("fsdecode")(py::bytes(*src))) +
                   " lies inside its train/ or val/ images or labels folder, which the rebuild deletes. "
                   "Keep the images outside the dataset folder.");

  {
    py::gil_scoped_release nogil;
    yolo::write_split(out_dir, "train", src_dir, split_items[0], kind);
    yolo::write_split(out_dir, "val", src_dir, split_items[1], kind);
  }

  // Ultralytics resolves a relative root against its own datasets folder, not the working one.
  std::vector<std::string> names_json;
  for (py::handle n : names) names_json.push_back(json_name(n));
  py::object abs_dir = py::module_::import("os.path").attr("abspath")(py::module_::import("os").attr("fsdecode")(output_dir));
  PyObject* abs_b = PyUnicode_AsEncodedString(abs_dir.ptr(), "utf-8", "surrogatepass");
  if (abs_b == nullptr) throw py::error_already_set();
  const std::string yaml = yolo::dataset_yaml(std::string(py::reinterpret_steal<py::bytes>(abs_b)), names_json);
  py::str yaml_path = py::module_::import("os.path").attr("join")(output_dir, "dataset.yaml");
  {
    const std::string target = yolo::join(out_dir, "dataset.yaml");
    py::gil_scoped_release nogil;
    quorel::fs::AtomicFile f(target);
    f.write(yaml);
    f.commit();
  }

  qpy::print("    YOLO dataset written -> " + qpy::str(output_dir));
  qpy::print("    Train images : " + std::to_string(py::len(parts[0])));
  qpy::print("    Val images   : " + std::to_string(py::len(parts[1])));
  if (unsized > 0)
    qpy::print("    Not written  : " + std::to_string(unsized) +
               " image(s) without a usable size (none in the annotations, none readable from the image "
               "file); they get no image or label file");
  qpy::print("    Classes (" + std::to_string(names.size()) + "): " + qpy::repr(names));
  qpy::print("    dataset.yaml : " + qpy::str(yaml_path));
  return yaml_path;
}

py::str flat_name(py::object fname) {
  PyObject* b = PyUnicode_AsEncodedString(py::str(fname).ptr(), "utf-8", "surrogatepass");
  if (b == nullptr) throw py::error_already_set();
  std::string flat = yolo::flat_name(std::string(py::reinterpret_steal<py::bytes>(b)));
  PyObject* s = PyUnicode_DecodeUTF8(flat.data(), static_cast<Py_ssize_t>(flat.size()), "surrogatepass");
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

void register_coco_to_yolo(py::module_& m) {
  m.doc() = "Writes the YOLO training dataset (images, labels, dataset.yaml) of the box or polygon head.";
  m.attr("stable_split") = py::module_::import("quorel_engine.splits").attr("stable_split");
  m.def("xml_to_yolo", &xml_to_yolo,
        "Writes output_dir/{train,val}/{images,labels} and dataset.yaml; returns the dataset.yaml path.",
        "images"_a, "ann_type"_a, "label_names"_a, "img_dir"_a, "output_dir"_a, "val_ratio"_a = 0.15,
        "random_seed"_a = 42);
  m.def("_flat_name", &flat_name, "fname"_a);
}

}  // namespace

QUOREL_SUBMODULE("quorel_engine", "quorel_data.coco_to_yolo", register_coco_to_yolo, nullptr);
