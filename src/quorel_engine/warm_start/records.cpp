// quorel_engine.warm_start: continuing training from an earlier bundle.
//
// This file holds the module's common ground: its constants, the Incompatible exception, where
// the unpacked base bundle lies (`base_dir`, read from the configuration on every call), which
// heads a bundle holds, and the per-head record `warm_start.json` that says how a head started
// (fresh, with the reason, or from the base bundle, with the class matching and tensor counts).
// Records exist only for runs that start from a base bundle; without one nothing is written or
// logged. The weight transfer and the initialisers live in the other files of this folder.
#include <cstring>
#include <string>

#include "core/common/errors.hpp"
#include "core/fs/files.hpp"
#include "pycommon/pycommon.hpp"
#include "quorel_engine/warm_start/warm_start.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace ws {

using qpy::truthy;

// Reads the setting from the live config module, so a change made between calls is seen. The
// fallback covers only a missing attribute: one set to None comes back as None, so callers test
// the value for truth.
py::object knob(py::dict g, const char* name, py::object fallback) {
  return py::getattr(g["cfg"], name, fallback);
}

// The class is looked up in the module dict, and subclasses match too. `init_yolo` uses the answer
// to choose between the exception's own message and `failure_reason`.
bool is_incompatible(py::dict g, const py::error_already_set& e) {
  return PyErr_GivenExceptionMatches(e.type().ptr(), py::object(g["Incompatible"]).ptr()) != 0;
}

void raise_incompatible(py::dict g, const std::string& reason) {
  // The exception is built by calling the Python class, then made the pending Python error. That
  // has to happen before the throw, because `error_already_set` takes over whatever error is
  // pending when it is constructed.
  py::object exc = g["Incompatible"](reason);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

std::string text(py::handle obj) { return py::str(obj).cast<std::string>(); }

// Turns an unexpected error into a reason for the record: a KeyError on 'names' gives "its
// checkpoint could not be used (KeyError: 'names')".
std::string failure_reason(const py::error_already_set& e) {
  return "its checkpoint could not be used (" + text(e.type().attr("__name__")) + ": " + text(e.value()) + ")";
}

}  // namespace ws

namespace {

using ws::imp;
using ws::text;
using ws::truthy;

// Relative paths copied from `quorel_infer.model` at registration, so training and inference share
// one bundle layout. A name missing there makes registration throw.
constexpr const char* kLayoutNames[] = {"_BBOX_REL",         "_POLYGON_YOLO_REL", "_POLYGON_SEG_REL", "_KEYPOINT_SEG_REL",
                                        "_POLYLINE_SEG_REL", "_TAG_REL",          "_TAG_NAMES_REL"};

// An empty string means that no base bundle is configured, and `locate` then returns before
// anything is written or logged. Other values go through str(), so a path object works as well.
py::str base_dir(py::dict g) {
  py::object v = ws::knob(g, "_BASE_BUNDLE_DIR", py::str(""));
  if (!truthy(v)) return py::str("");
  return py::str(v);
}

py::object join(py::handle a, py::handle b) { return imp("os.path").attr("join")(a, b); }
bool exists(py::handle p) { return truthy(imp("os.path").attr("exists")(p)); }

// Lists heads in `_HEADS` order, judging by file existence alone; no checkpoint is opened.
py::list heads_in(py::dict g, py::object root) {
  py::dict seg = g["_SEG_REL"], yolo = g["_YOLO_REL"];
  py::list out;
  for (py::handle head : py::tuple(g["_HEADS"])) {
    py::list candidates;
    if (seg.contains(head)) candidates.append(seg[head]);
    if (yolo.contains(head)) candidates.append(yolo[head]);
    // The tag head is in neither path dict, so its one candidate is added by hand.
    if (py::str(head).equal(py::str("tag"))) candidates.append(g["_TAG_REL"]);
    for (py::handle rel : candidates) {
      if (exists(join(root, rel))) {
        out.append(head);
        // One file is enough. Without the break, a bundle holding both polygon forms would list
        // polygon twice.
        break;
      }
    }
  }
  return out;
}

// The record goes to a temporary file beside warm_start.json and is renamed over it, so a crash
// mid-write leaves the previous record (or none), never half a file that reads as malformed.
void write_record(py::dict g, py::object save_dir, py::object rec) {
  imp("os").attr("makedirs")(save_dir, "exist_ok"_a = true);
  // Serialised before anything is created: a record that cannot be written leaves no file.
  py::object body = imp("json").attr("dumps")(rec, "indent"_a = 2, "ensure_ascii"_a = true);
  // With ensure_ascii the text is plain ASCII, so `read_record`, which opens the file as UTF-8,
  // reads back class names in any script.
  const std::string content = body.cast<std::string>();
  const std::string dest = qpy::fspath(join(save_dir, g["RECORD_NAME"]));
  try {
    quorel::fs::AtomicFile f(dest);
    f.write(content);
    f.commit();
  } catch (const quorel::OsError& e) {
    qpy::raise_os_error(e.err, std::strerror(e.err), e.path.empty() ? dest : e.path);
  }
}

// Gives None when there is no readable record, which `summarize` replaces with a fallback entry.
// Errors other than OSError and ValueError still reach the caller.
py::object read_record(py::dict g, py::object save_dir) {
  try {
    py::object f = imp("builtins").attr("open")(join(save_dir, g["RECORD_NAME"]), "encoding"_a = "utf-8");
    py::object parsed;
    try {
      parsed = imp("json").attr("load")(f);
    } catch (py::error_already_set&) {
      // Closes the file before rethrowing; the outer handler then decides whether the error means
      // "no record".
      f.attr("close")();
      throw;
    }
    f.attr("close")();
    return parsed;
  } catch (py::error_already_set& e) {
    // Missing or unreadable file, broken JSON, text that is not UTF-8: no record.
    if (e.matches(PyExc_OSError) || e.matches(PyExc_ValueError)) return py::none();
    throw;
  }
}

// A file that is already absent counts as success. Other OSErrors are swallowed too, so a normal
// return does not prove that the record is gone.
void clear_record(py::dict g, py::object save_dir) {
  try {
    imp("os").attr("remove")(join(save_dir, g["RECORD_NAME"]));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
  }
}

// Gives each head in the plan an entry, in plan order. `head_dirs` is indexed only when `active`
// is true, so an inactive run needs no folders there.
py::dict summarize(py::dict g, py::object plan, py::object head_dirs, py::object active) {
  const bool on = truthy(active);
  py::dict out;
  for (py::handle head : plan) {
    py::object rec = py::none();
    if (on) rec = g["read_record"](head_dirs[head]);
    if (rec.is_none()) {
      py::dict fallback;
      fallback["init"] = "scratch";
      // The reason is added only for an active run, where a missing record is unexpected. An
      // inactive run gets just init = "scratch".
      if (on) fallback["reason"] = "no warm-start record: the head failed before its model was built";
      rec = fallback;
    }
    out[head] = rec;
  }
  return out;
}

// Both sides are made absolute before comparing, and separators become "/", so records read the
// same on every platform: with base /b, the path /b/x/best.pt is recorded as x/best.pt.
py::str rel(py::dict g, py::object path) {
  py::module_ os = imp("os");
  py::object p = os.attr("path").attr("abspath")(path);
  py::object base = os.attr("path").attr("abspath")(g["base_dir"]());
  py::object r = os.attr("path").attr("relpath")(p, base);
  return r.attr("replace")(os.attr("sep"), "/");
}

void scratch(py::dict g, py::object head, py::object save_dir, py::object log_fn, py::object reason, bool strict) {
  // Refusal needs both the caller's `strict` and the BASE_BUNDLE_STRICT setting. It raises before
  // the record is written, so a refused head leaves no new one.
  if (strict && truthy(ws::knob(g, "BASE_BUNDLE_STRICT", py::bool_(false))))
    qpy::raise(PyExc_RuntimeError, text(head) + ": can't warm-start from the base bundle \u2014 " + text(reason) +
                                       " (BASE_BUNDLE_STRICT is on)");
  py::dict rec;
  rec["init"] = "scratch";
  rec["reason"] = reason;
  g["_write"](save_dir, rec);
  log_fn("  Warm start   : NO - " + text(head) + " trains from scratch: " + text(reason));
}

// Returns the checkpoint path or None. On None the caller just uses its configured model: the
// reason has already been recorded here, unless no base bundle is configured.
py::object locate(py::dict g, py::object head, py::object rel_path, py::object save_dir, py::object log_fn,
                  py::object alt_rel, py::object alt_reason) {
  py::object base = g["base_dir"]();
  if (!truthy(base)) return py::none();
  py::object path = join(base, rel_path);
  if (exists(path)) return path;
  // The bundle holds this head, but in the other architecture. That counts as a failed warm start,
  // so strict mode may stop the run.
  if (truthy(alt_rel) && exists(join(base, alt_rel))) {
    g["_scratch"](head, save_dir, log_fn, alt_reason, "strict"_a = true);
    return py::none();
  }
  // A head the bundle never held is no failure, so it starts fresh even in strict mode.
  g["_scratch"](head, save_dir, log_fn, "the base bundle has no " + text(head) + " model", "strict"_a = false);
  return py::none();
}

void started(py::dict g, py::object head, py::object save_dir, py::object log_fn, py::object source,
             py::object architecture, py::object old_classes, py::object new_classes, py::object tensors,
             py::object base) {
  py::list old_list(old_classes), new_list(new_classes);
  py::set old_set(old_list), new_set(new_list);
  py::list kept, added, removed;
  // Kept and added follow the new class order, removed the old one. Old [car, dog, bus] and new
  // [dog, cat, car] give kept [dog, car], added [cat], removed [bus].
  for (py::handle c : new_list) (old_set.contains(c) ? kept : added).append(c);
  for (py::handle c : old_list)
    if (!new_set.contains(c)) removed.append(c);

  py::object remapped = tensors[py::str("class_remapped")];
  // `transfer` counts a tensor as remapped even when no class name matched and no row was copied,
  // so the kept check is needed too. Six remapped tensors and none class-reset give true; a single
  // class-reset tensor makes it false.
  const bool carried = kept.size() > 0 && (remapped > py::int_(0)) &&
                       !truthy(tensors.attr("get")("class_reset", py::int_(0)));

  py::dict classes;
  classes["kept"] = kept;
  classes["added"] = added;
  classes["removed"] = removed;
  py::dict rec;
  rec["init"] = "base_bundle";
  rec["source"] = source;
  rec["architecture"] = architecture;
  rec["classes"] = classes;
  rec["class_weights_carried"] = py::bool_(carried);
  rec["tensors"] = tensors;
  // Optional: the key is left out when the caller passes no base, as `init_yolo` does.
  if (!base.is_none() && truthy(base)) rec["base_checkpoint"] = base;
  g["_write"](save_dir, rec);

  log_fn("  Warm start   : " + text(head) + " <- base bundle " + text(source) + " (" + text(architecture) + ")");
  std::string parts = "kept " + std::to_string(kept.size());
  if (added.size() > 0) parts += ", added " + qpy::repr(added) + " (fresh class weights)";
  if (removed.size() > 0) parts += ", dropped " + qpy::repr(removed);
  log_fn("    classes    : " + parts + " - matched by name");
  log_fn("    tensors    : " + text(tensors[py::str("transferred")]) + " transferred, " + text(remapped) +
         " class-remapped, " + text(tensors[py::str("reset")]) + " reset");
  // At most one note is logged: no shared class at all, or shared classes whose output weights did
  // not all carry over.
  if (kept.size() == 0)
    log_fn(
        "    NOTE: no class in common with the base bundle - only the shared features carry over; every class "
        "output starts fresh.");
  else if (!carried)
    log_fn(
        "    NOTE: the class-output layer changed shape with the class count, so learned class weights could not "
        "carry over - the shared features did.");
}

py::object make_incompatible(const std::string& module) {
  py::dict ns;
  ns["__module__"] = module;
  ns["__qualname__"] = "Incompatible";
  ns["__doc__"] = "The base bundle's model for a head can't initialise this run's model.";
  py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  // Same as a Python class statement deriving from Exception, so a general handler catches it too
  // and must ask `is_incompatible` to tell it apart.
  return type("Incompatible", py::make_tuple(py::reinterpret_borrow<py::object>(PyExc_Exception)), ns);
}

void register_warm_start(py::module_& m) {
  // This is the module's live dict. Lookups through it happen at call time, so they find functions
  // that other parts register later, and replaced attributes take effect.
  py::dict g = m.attr("__dict__");
  m.attr("cfg") = imp("quorel_engine.config");
  m.attr("torch") = imp("torch");
  py::module_ layout = imp("quorel_infer.model");
  for (const char* name : kLayoutNames) m.attr(name) = layout.attr(name);

  m.attr("RECORD_NAME") = "warm_start.json";
  m.attr("_HEADS") = py::make_tuple("bbox", "polygon", "keypoint", "polyline", "tag");
  py::dict seg, yolo;
  // Polygon is in both dicts because it has two possible architectures; `init_yolo` passes the seg
  // path to `_locate` as the alternative.
  seg["polygon"] = g["_POLYGON_SEG_REL"];
  seg["keypoint"] = g["_KEYPOINT_SEG_REL"];
  seg["polyline"] = g["_POLYLINE_SEG_REL"];
  yolo["bbox"] = g["_BBOX_REL"];
  yolo["polygon"] = g["_POLYGON_YOLO_REL"];
  m.attr("_SEG_REL") = seg;
  m.attr("_YOLO_REL") = yolo;
  py::module_ re = imp("re");
  // Groups are family, scale letter and optional "-seg", which the YOLO helpers read by number:
  // "yolov8n-seg" gives "yolov8", "n", "-seg", and "yolo11x" gives "yolo11", "x", None. The
  // anchors reject custom names such as "yolov8n-custom".
  m.attr("_YOLO_STOCK") = re.attr("compile")(R"(^(yolo(?:v\d+|\d+))([nsmlx])(-seg)?$)", re.attr("IGNORECASE"));
  m.attr("Incompatible") = make_incompatible(m.attr("__name__").cast<std::string>());

  m.def("base_dir", [g]() { return base_dir(g); });
  m.def("heads_in", [g](py::object root) { return heads_in(g, root); }, "root"_a);
  m.def("clear_record", [g](py::object save_dir) { clear_record(g, save_dir); }, "save_dir"_a);
  m.def("read_record", [g](py::object save_dir) { return read_record(g, save_dir); }, "save_dir"_a);
  m.def("summarize",
        [g](py::object plan, py::object head_dirs, py::object active) { return summarize(g, plan, head_dirs, active); },
        "plan"_a, "head_dirs"_a, "active"_a);
  m.def("_write", [g](py::object save_dir, py::object rec) { write_record(g, save_dir, rec); }, "save_dir"_a, "rec"_a);
  m.def("_rel", [g](py::object path) { return rel(g, path); }, "path"_a);
  m.def("_locate",
        [g](py::object head, py::object rel_path, py::object save_dir, py::object log_fn, py::object alt_rel,
            py::object alt_reason) { return locate(g, head, rel_path, save_dir, log_fn, alt_rel, alt_reason); },
        "head"_a, "rel"_a, "save_dir"_a, "log_fn"_a, "alt_rel"_a = py::none(), "alt_reason"_a = py::none());
  // `strict` defaults to true, so a caller reporting a failed load without naming it is subject to
  // strict mode.
  m.def("_scratch",
        [g](py::object head, py::object save_dir, py::object log_fn, py::object reason, py::object strict) {
          scratch(g, head, save_dir, log_fn, reason, truthy(strict));
        },
        "head"_a, "save_dir"_a, "log_fn"_a, "reason"_a, "strict"_a = true);
  m.def("_started",
        [g](py::object head, py::object save_dir, py::object log_fn, py::object source, py::object architecture,
            py::object old_classes, py::object new_classes, py::object tensors, py::object base) {
          started(g, head, save_dir, log_fn, source, architecture, old_classes, new_classes, tensors, base);
        },
        "head"_a, "save_dir"_a, "log_fn"_a, py::kw_only(), "source"_a, "architecture"_a, "old_classes"_a,
        "new_classes"_a, "tensors"_a, "base"_a = py::none());
}

}  // namespace

QUOREL_SUBMODULE("quorel_engine", "warm_start", register_warm_start, nullptr);
