// quorel_engine.master_test, its pictures and documents: the run's class colours, the drawing of
// one image's detections, and the CVAT XML and COCO JSON documents of a run. The layouts are the
// inference package's (its drawing and export cores), with this runner's drawing settings and
// its COCO rule for labels outside the class list (they take the first category).
#include "quorel_engine/batch/batch_py.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

py::module_ mt() { return py::module_::import("quorel_engine.master_test"); }
py::module_ infer_draw() { return py::module_::import("quorel_infer.draw"); }
py::module_ infer_export() { return py::module_::import("quorel_infer.export"); }

void build_color_map(py::object class_names) {
  py::module_ m = mt();
  py::list palette(m.attr("_PALETTE"));
  const size_t n = py::len(palette);
  py::dict colors;
  size_t i = 0;
  for (py::handle name : class_names) colors[name] = palette[i++ % n];
  m.attr("CLASS_COLOR_MAP") = colors;
}

py::object get_color(py::object class_name) {
  py::object colors = mt().attr("CLASS_COLOR_MAP");
  return colors.attr("get")(class_name, py::make_tuple(200, 200, 200));
}

py::object draw_predictions(py::object image, py::object all_preds) {
  py::module_ m = mt();
  return infer_draw().attr("_draw_with")(image, all_preds, m.attr("CLASS_COLOR_MAP"), m);
}

void draw_label(py::object img, py::object label, py::object score, py::object x, py::object y, py::object color) {
  infer_draw().attr("_draw_label")(img, label, score, x, y, color, "settings"_a = mt());
}

py::object build_cvat_xml(py::object all_image_preds, py::object images_meta) {
  return infer_export().attr("build_cvat_tree")(all_image_preds, images_meta);
}

py::object prettify_xml(py::object root) {
  py::object text = py::module_::import("xml.etree.ElementTree").attr("tostring")(root, "encoding"_a = "unicode");
  return py::module_::import("xml.dom.minidom").attr("parseString")(text).attr("toprettyxml")("indent"_a = "  ");
}

py::object build_coco_json(py::object all_image_preds, py::object images_meta, py::object class_names) {
  py::tuple doc = infer_export().attr("_coco_document")(all_image_preds, images_meta, class_names,
                                                        "extend_categories"_a = false);
  return doc[0];
}

void register_output(py::module_& m) {
  m.def("build_color_map", &build_color_map, "class_names"_a);
  m.def("get_color", &get_color, "class_name"_a);
  m.def("draw_predictions", &draw_predictions, "image"_a, "all_preds"_a);
  m.def("_draw_label", &draw_label, "img"_a, "label"_a, "score"_a, "x"_a, "y"_a, "color"_a);
  m.def("build_cvat_xml", &build_cvat_xml, "all_image_preds"_a, "images_meta"_a);
  m.def("prettify_xml", &prettify_xml, "root"_a);
  m.def("_pts_to_str", [](py::object points) { return infer_export().attr("_pts_to_str")(points); }, "points"_a);
  m.def("_add_attr", [](py::object parent, py::object name, py::object value) {
    infer_export().attr("_add_attr")(parent, name, value);
  }, "parent"_a, "name"_a, "value"_a);
  m.def("build_coco_json", &build_coco_json, "all_image_preds"_a, "images_meta"_a, "class_names"_a);
}

}  // namespace

QUOREL_SUBMODULE_PART("quorel_engine", "master_test", register_output);
