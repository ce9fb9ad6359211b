// quorel_engine.quorel_tag.train_tag: the tag head. Tag vocabulary and samples (tagged images
// plus a seeded share of untagged ones), per-tag thresholds, and the training run that leaves
// best.pt, periodic checkpoints, tag_names.json and train_log.csv in TAG_SAVE_DIR. TagDataset
// lives in tag_dataset.cpp, the training run in tag_run.cpp.
#include <cmath>
#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include "core/fs/files.hpp"
#include "pycommon/pycommon.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

py::object imp(const char* name) { return py::module_::import(name); }

using qpy::truthy;

// Going through Python's own sorted, round and min keeps ordering and rounding exactly as Python
// code would give them.
py::object builtin(const char* name) { return imp("builtins").attr(name); }

std::string fmt(py::handle value, const char* spec) { return builtin("format")(value, spec).cast<std::string>(); }

// Collects labels in a set, so duplicates vanish, and sorts them so the vocabulary does not depend
// on record order. A record without a "tags" key raises KeyError here, whereas build_tag_samples
// tolerates it.
py::list get_tag_names_from_xml(py::iterable images) {
  py::set names;
  py::str tags("tags"), label("label");
  for (py::handle rec : images)
    for (py::handle t : rec[tags]) names.add(t[label]);
  return builtin("sorted")(names);
}

// Turns each record into a (name, multi-hot tensor) pair, where a label's position in tag_names is
// its column. Records with at least one known tag go to the positives; the rest form the pool from
// which the negatives are sampled.
py::tuple build_tag_samples(py::iterable images, py::object tag_names, py::object neg_ratio, py::object seed) {
  py::dict index;
  py::list vocab = builtin("list")(tag_names);
  // If tag_names repeats a label the later position wins: for a, b, a the label a maps to column 2
  // and column 0 stays 0.
  for (size_t i = 0; i < vocab.size(); ++i) index[vocab[i]] = py::int_(i);
  const py::ssize_t n = static_cast<py::ssize_t>(vocab.size());
  py::object from_numpy = imp("torch").attr("from_numpy");
  py::list pos, neg;
  py::str tags_key("tags"), label_key("label"), name_key("name");
  for (py::handle rec : images) {
    // A new array per record is required, because torch.from_numpy shares its memory with the
    // tensor; a reused buffer would make the samples overwrite one another.
    py::array_t<float> vec(n);
    float* v = vec.mutable_data();
    std::fill(v, v + n, 0.0f);
    py::object tags = rec.attr("get")(tags_key);
    if (!tags.is_none()) {
      for (py::handle t : tags) {
        // The lookup returns null both for a missing key and for an error such as an unhashable
        // label, so PyErr_Occurred tells them apart. A label outside the vocabulary is skipped.
        PyObject* i = PyDict_GetItemWithError(index.ptr(), py::object(t[label_key]).ptr());
        if (i == nullptr) {
          if (PyErr_Occurred()) throw py::error_already_set();
          continue;
        }
        v[py::reinterpret_borrow<py::int_>(i).cast<py::ssize_t>()] = 1.0f;
      }
    }
    // Decided from the vector, not from the record's tag list: an image whose tags are all outside
    // the vocabulary counts as untagged.
    bool tagged = false;
    for (py::ssize_t k = 0; k < n; ++k) tagged = tagged || v[k] > 0;
    (tagged ? pos : neg).append(py::make_tuple(rec[name_key], from_numpy(vec)));
  }
  // Python's round sends halves to the even number: 10 positives at a ratio of 0.25 give 2.5,
  // hence 2 negatives wanted.
  py::object wanted = builtin("int")(builtin("round")(py::int_(pos.size()) * neg_ratio));
  // Capped at the pool size, since Random.sample raises ValueError when asked for more items than
  // exist.
  py::object n_neg = builtin("min")(py::int_(neg.size()), wanted);
  if (n_neg > py::int_(0)) {
    // A private generator leaves the global random state alone; the same seed and the same record
    // order pick the same negatives.
    py::object rng = imp("random").attr("Random")(seed);
    neg = rng.attr("sample")(neg, n_neg);
  } else {
    neg = py::list();
  }
  return py::make_tuple(pos, neg);
}

// Per tag, the grid threshold (0.05 ... 0.95) of best F1, the lowest on ties; 0.5 when no
// threshold gives an F1 above 0. Scores and the grid come from torch in float32, and the
// F1 arithmetic is float32 as torch's would be.
py::list per_class_thresholds(py::object logits, py::object labels) {
  py::object torch = imp("torch");
  py::object f32 = torch.attr("float32");
  // numpy() refuses tensors that need gradients or live on a GPU, hence detach and cpu. The
  // contiguous layout is what makes the flat index r * cols + c below valid.
  py::object probs = torch.attr("sigmoid")(logits.attr("detach")().attr("cpu")().attr("to")(f32)).attr("contiguous")();
  py::object y = labels.attr("detach")().attr("cpu")().attr("to")(f32).attr("contiguous")();
  py::array_t<float> p = probs.attr("numpy")(), l = y.attr("numpy")();
  py::array_t<float> grid = torch.attr("linspace")(0.05, 0.95, 19).attr("to")(f32).attr("numpy")();
  // Input that is not two-dimensional leaves zero columns, so the result is an empty list.
  const py::ssize_t rows = p.ndim() == 2 ? p.shape(0) : 0, cols = p.ndim() == 2 ? p.shape(1) : 0;
  std::vector<double> best(static_cast<size_t>(cols), 0.5);
  {
    const float* P = p.data();
    const float* L = l.data();
    const float* G = grid.data();
    // The loops touch only the raw pointers taken above; p, l and grid stay in scope and keep that
    // memory alive while the GIL is released.
    py::gil_scoped_release nogil;
    for (py::ssize_t c = 0; c < cols; ++c) {
      double best_f1 = 0.0;
      for (int g = 0; g < 19; ++g) {
        const float t = G[g];
        float tp = 0, fp = 0, fn = 0;
        for (py::ssize_t r = 0; r < rows; ++r) {
          const float pred = P[r * cols + c] > t ? 1.0f : 0.0f, lab = L[r * cols + c];
          tp += pred * lab;
          fp += pred * (1.0f - lab);
          fn += (1.0f - pred) * lab;
        }
        // The 1e-6 floors turn 0/0 into 0 when nothing is predicted or nothing is labelled. With
        // tp 3, fp 1 and fn 2, precision is 0.75, recall 0.6 and F1 about 0.667.
        const float prec = tp / std::max(tp + fp, 1e-6f), rec = tp / std::max(tp + fn, 1e-6f);
        const float f1 = 2.0f * prec * rec / std::max(prec + rec, 1e-6f);
        // The grid ascends and the comparison is strict, so a later threshold with an equal F1
        // does not displace the earlier one.
        if (static_cast<double>(f1) > best_f1) {
          best_f1 = f1;
          best[static_cast<size_t>(c)] = t;
        }
      }
    }
  }
  py::list out;
  // Rounding removes the float32 tail: 0.05 widened to double reads 0.0500000007 and comes out as
  // 0.05.
  for (double t : best) out.append(builtin("round")(t, 3));
  return out;
}

void register_train_tag(py::module_& m) {
  m.doc() = "The tag head: samples, per-tag thresholds, TagDataset and its training run.";
  // These imports run during registration, so a missing package makes registering the module fail
  // rather than the first call that needs it.
  for (const char* name : {"os", "sys", "json", "time", "datetime", "csv", "random", "torch"}) m.attr(name) = imp(name);
  m.attr("nn") = imp("torch.nn");
  m.attr("F") = imp("torch.nn.functional");
  py::object data = imp("torch.utils.data");
  m.attr("Dataset") = data.attr("Dataset");
  m.attr("DataLoader") = data.attr("DataLoader");
  py::object tv_models = imp("torchvision.models");
  m.attr("models") = tv_models;
  m.attr("EfficientNet_B0_Weights") = tv_models.attr("EfficientNet_B0_Weights");
  m.attr("T") = imp("torchvision.transforms");
  m.attr("Image") = imp("PIL.Image");
  m.attr("cfg") = imp("quorel_engine.config");
  m.attr("stable_split") = imp("quorel_engine.splits").attr("stable_split");
  m.attr("TagClassifier") = imp("quorel_infer.models").attr("TagClassifier");

  m.def("build_tag_samples", &build_tag_samples,
        "(positives, negatives): tagged images with multi-hot labels, and a seeded sample of the others.",
        "images"_a, "tag_names"_a, "neg_ratio"_a, "seed"_a);
  m.def("get_tag_names_from_xml", &get_tag_names_from_xml, "The sorted distinct tag labels of the records.",
        "images"_a);
  m.def("_per_class_thresholds", &per_class_thresholds, "logits"_a, "labels"_a);
}

}  // namespace

QUOREL_SUBPACKAGE("quorel_engine", "quorel_tag");
QUOREL_SUBMODULE("quorel_engine", "quorel_tag.train_tag", register_train_tag, nullptr);
