// quorel_engine.merge_xml_annotations: merges CVAT for Images 1.1 XML files that cover disjoint
// image sets into one file, refusing image names held by more than one input and keeping the
// first definition of every label. The merge itself is core/merge; this file gives it its
// Python face (read-only elements over the parsed inputs) and runs the command.
#include <map>

#include "core/common/errors.hpp"
#include "core/fs/files.hpp"
#include "core/merge/cvat_merge.hpp"
#include "pycommon/pycommon.hpp"

namespace py = pybind11;
using namespace py::literals;
namespace qm = quorel::merge;

namespace {

// Gives Python a read-only view of CVAT XML inputs and runs the merge as a command, with the C++
// merge core doing the parsing, label choice and writing. Python callers go from parse_xml through
// check_duplicates, merge_labels and build_merged_xml to save_xml, passing Element objects that
// share ownership of their document. The command takes the same path on the core's own structures
// without wrapping nodes for Python, and it saves after the duplicate check and the optional disk
// check have passed. Long parsing, disk and saving work runs with the interpreter lock released,
// so those blocks touch no Python object and report their failures afterwards.
constexpr const char* kModule = "quorel_engine.merge_xml_annotations";

// ---- elements of a parsed input ------------------------------------------------------------

// One element of an input tree, kept alive with its document. Read-only: the merge shares
// these elements, so nothing may change them under it.
struct Element {
  // The node is a bare pugixml handle into memory the document owns, so it dangles once the last
  // owner goes. Code that derives an Element from another must therefore copy doc along with the
  // new node.
  qm::DocumentPtr doc;
  pugi::xml_node node;
};

// Keeps absent text apart from empty text: no value becomes None, while an empty string stays an
// empty Python str.
py::object opt_str(const std::optional<std::string>& s) { return s ? py::object(py::str(*s)) : py::none(); }

std::vector<Element> children_of(const Element& e) {
  std::vector<Element> out;
  // Text, comments and other non-element nodes are also siblings in pugixml, so the type test is
  // what makes length, indexing and iteration count elements alone, in document order.
  for (pugi::xml_node c = e.node.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element) out.push_back({e.doc, c});
  return out;
}

// Builds a new dict at each call, so a caller that changes the result leaves the shared tree as it
// was.
py::dict attrib_of(const Element& e) {
  py::dict d;
  for (pugi::xml_attribute a = e.node.first_attribute(); a; a = a.next_attribute()) d[py::str(a.name())] = py::str(a.value());
  return d;
}

// The pugixml handle tests false when the attribute is absent, so an attribute written with an
// empty value returns "" and not the fallback.
py::object get_attr(const Element& e, const std::string& key, py::object fallback) {
  pugi::xml_attribute a = e.node.attribute(key.c_str());
  return a ? py::object(py::str(a.value())) : fallback;
}

Element child_at(const Element& e, Py_ssize_t index) {
  std::vector<Element> kids = children_of(e);
  const Py_ssize_t n = static_cast<Py_ssize_t>(kids.size());
  // Negative indexes count from the end as in Python lists: with 3 children, -1 becomes 2, while
  // -4 becomes -1 and is refused by the next check. The IndexError also covers an element without
  // children.
  if (index < 0) index += n;
  if (index < 0 || index >= n) throw py::index_error("child index out of range");
  return kids[static_cast<size_t>(index)];
}

// Looks at direct children and stops at the first match. The tag is compared literally, so
// ElementTree path expressions such as "a/b" are not interpreted.
py::object find_child(const Element& e, const std::string& tag) {
  for (pugi::xml_node c = e.node.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && tag == c.name()) return py::cast(Element{e.doc, c});
  return py::none();
}

py::list find_all(const Element& e, const std::string& tag) {
  py::list out;
  for (pugi::xml_node c = e.node.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && tag == c.name()) out.append(py::cast(Element{e.doc, c}));
  return out;
}

// Takes a snapshot list of wrappers; __iter__ hands out an iterator over it, and each wrapper
// keeps the document alive even if the parent Element is dropped.
py::list child_list(const Element& e) {
  py::list out;
  for (const Element& c : children_of(e)) out.append(py::cast(c));
  return out;
}

// Checks the type before casting so that a wrong object gives a TypeError naming the argument and
// the type received. The returned reference points into the Python object, so copy out doc and
// node before that object can be released.
const Element& as_element(py::handle obj, const char* what) {
  if (!py::isinstance<Element>(obj))
    qpy::raise(PyExc_TypeError, std::string(what) + " must be elements returned by parse_xml, not " +
                                    qpy::str(py::type::handle_of(obj).attr("__name__")));
  return obj.cast<const Element&>();
}

// ---- the merging operations ----------------------------------------------------------------

// The merged document, holding the input elements it is made of.
struct MergedXml {
  // Its owners list holds shared document pointers; the nodes in the tree are valid as long as
  // those are kept.
  qm::MergedTree tree;
};

py::tuple parse_xml(py::object xml_path) {
  // Path conversion may run Python code, so it has to happen before the interpreter lock is
  // released below.
  const std::string path = qpy::fspath(xml_path);
  qm::ParsedInput parsed;
  {
    py::gil_scoped_release nogil;
    parsed = qm::parse_xml(path);
  }
  // The lock is held again from here, which creating Python objects requires. The resulting tuple
  // has no path in it: a ParsedInput record needs xml_path put in front of these three values.
  py::list images, labels;
  py::set names;
  for (pugi::xml_node n : parsed.images) images.append(py::cast(Element{parsed.document, n}));
  for (pugi::xml_node n : parsed.labels) labels.append(py::cast(Element{parsed.document, n}));
  for (const std::string& s : parsed.image_names) names.add(py::str(s));
  return py::make_tuple(images, labels, names);
}

// Reads the records by attribute name, so any object with xml_path and image_names will do. If
// a.jpg is in one.xml and two.xml and b.jpg in one.xml alone, the result is {"a.jpg": [one.xml,
// two.xml]}; an empty dict means no clash.
py::dict check_duplicates(py::iterable all_parsed) {
  py::dict sources;
  for (py::handle entry : all_parsed) {
    py::object path = entry.attr("xml_path");
    for (py::handle name : entry.attr("image_names")) {
      // setdefault returns the list already stored for this name or stores the new one, so the
      // append below reaches the list held in sources in both cases.
      py::object list = sources.attr("setdefault")(name, py::list());
      list.attr("append")(path);
    }
  }
  py::dict out;
  for (auto item : sources)
    if (py::len(item.second) > 1) out[item.first] = item.second;
  return out;
}

py::list merge_labels(py::iterable all_labels_lists) {
  std::unordered_set<std::string> seen;
  py::list kept;
  for (py::handle labels : all_labels_lists)
    for (py::handle label : labels) {
      std::optional<std::string> key = qm::label_key(as_element(label, "labels").node);
      // insert reports true the first time a key is seen, so the earliest definition wins and
      // input order matters. A label for which label_key gives no key is left out. The caller's
      // own Python object is appended, not a new wrapper.
      if (key && seen.insert(std::move(*key)).second) kept.append(label);
    }
  return kept;
}

// Rebuilds core records from Python ones, filling in the document and images; labels arrive
// separately, already merged. Both arguments are walked once, so generators work too.
MergedXml build_merged_xml(py::iterable all_parsed, py::iterable merged_labels) {
  std::vector<qm::ParsedInput> inputs;
  for (py::handle entry : all_parsed) {
    qm::ParsedInput p;
    for (py::handle img : entry.attr("images")) {
      const Element& e = as_element(img, "images");
      // The first image decides the record's document. An image from another document adds a
      // carrier record with no images, whose sole purpose is ownership, while its node still goes
      // into this record so the image order is kept.
      if (!p.document) p.document = e.doc;
      else if (p.document != e.doc) {
        // Images of one record from several documents: keep every document alive.
        qm::ParsedInput extra;
        extra.document = e.doc;
        inputs.push_back(std::move(extra));
      }
      p.images.push_back(e.node);
    }
    inputs.push_back(std::move(p));
  }
  std::vector<pugi::xml_node> labels;
  std::vector<qm::DocumentPtr> label_docs;
  for (py::handle label : merged_labels) {
    const Element& e = as_element(label, "labels");
    labels.push_back(e.node);
    // A label may come from a document that supplied no image, so its owner is collected here and
    // added to the tree below. Without that, the label node could outlive its document once the
    // local inputs are gone.
    label_docs.push_back(e.doc);
  }
  MergedXml merged{qm::build_merged_xml(inputs, labels)};
  merged.tree.owners.insert(merged.tree.owners.end(), label_docs.begin(), label_docs.end());
  return merged;
}

void save_xml(const MergedXml& root, py::object output_path) {
  const std::string path = qpy::fspath(output_path);
  // The path is already a C++ string and root is only read, so writing needs no Python object and
  // other threads can run meanwhile.
  py::gil_scoped_release nogil;
  qm::save_xml(root.tree, path);
}

std::string to_text(const MergedXml& root) {
  py::gil_scoped_release nogil;
  return qm::to_xml_text(root.tree);
}

// ---- the command ---------------------------------------------------------------------------

const std::string kDoubleRule = [] {
  std::string s;
  // The rule character takes several bytes in UTF-8, so it cannot be given as the single char of a
  // fill constructor; the string is appended 55 times instead.
  for (int i = 0; i < 55; ++i) s += "═";
  return s;
}();
const std::string kSingleRule = [] {
  std::string s;
  for (int i = 0; i < 55; ++i) s += "─";
  return s;
}();
const std::string kTableRule = [] {
  std::string s = "  ";
  for (int i = 0; i < 70; ++i) s += "─";
  return s;
}();

void say(const std::string& line) { qpy::print(line); }

// Python's str.format, so padding counts characters as Python does.
template <typename... Args>
std::string fmt(const char* pattern, Args&&... args) {
  // Creates Python strings, so the interpreter lock must be held; callers format their results
  // after the blocks that release it.
  return py::str(pattern).format(std::forward<Args>(args)...).template cast<std::string>();
}

py::object build_parser() {
  py::object parser = py::module_::import("argparse").attr("ArgumentParser")(
      "prog"_a = "quorel-merge-xml",
      "description"_a = "Merge multiple CVAT for Images 1.1 XML files (covering disjoint image sets) into one XML.");
  // argparse's "+" is satisfied by one input, so main checks for the second itself.
  parser.attr("add_argument")("inputs", "nargs"_a = "+", "metavar"_a = "XML",
                              "help"_a = "two or more input CVAT XML files");
  parser.attr("add_argument")("--out", "required"_a = true, "metavar"_a = "PATH",
                              "help"_a = "path for the merged output XML");
  parser.attr("add_argument")("--images-dir", "default"_a = py::none(), "metavar"_a = "DIR",
                              "help"_a = "optional folder of images; when given, verify every annotated image "
                                         "exists on disk before merging, and merge nothing when one is missing");
  qpy::add_version_option(parser, "quorel_engine");
  return parser;
}

// The first few duplicate names, quoted, for a one-line notice.
std::string quote_names(const qm::DuplicateMap& dups) {
  std::string out;
  std::size_t shown = 0;
  for (const auto& [name, paths] : dups) {
    // The ellipsis appears when a fourth name is reached: three names are listed in full, five
    // give the first three and ", ...".
    if (shown == 3) return out + ", ...";
    out += (shown++ ? ", " : "") + qpy::repr(name);
  }
  return out;
}

void report_duplicates(const qm::DuplicateMap& dups) {
  say("");
  say("  DUPLICATES FOUND — merge aborted.");
  say("");
  say(fmt("  {:<40} Found In", "Image Name"));
  say(kTableRule);
  for (const auto& [name, paths] : dups) {
    // The name is padded to 40 characters but not cut, so a longer one stays whole.
    say(fmt("  {:<40}", name));
    for (const std::string& p : paths) say("    → " + quorel::fs::basename(p));
  }
  say("");
  say("  ACTION: Rename the duplicate images in CVAT and re-export before merging.");
  say("");
}

// Checks that every annotated image is in `images_dir`; true when all are. When some are not,
// lists them and says on the error stream how many and which came first: the merge is then
// refused, as the check was asked for.
bool verify_images(const std::vector<qm::ParsedInput>& all_parsed, const std::string& images_dir,
                   std::size_t total_images) {
  say("");
  say("--- Step 3: Verifying images exist on disk ---");
  std::vector<std::string> missing;
  {
    // One file lookup per image can be slow on a large set, so the lock is released and names are
    // gathered in a C++ vector; printing waits until the block ends.
    py::gil_scoped_release nogil;
    for (const qm::ParsedInput& p : all_parsed)
      for (pugi::xml_node img : p.images) {
        std::string name = img.attribute("name").value();
        if (!quorel::fs::exists(qm::join_path(images_dir, name))) missing.push_back(std::move(name));
      }
  }
  if (missing.empty()) {
    say("  All " + std::to_string(total_images) + " images verified on disk.");
    return true;
  }
  say("  WARNING: " + std::to_string(missing.size()) + " image(s) not found in " + images_dir + ":");
  for (std::size_t i = 0; i < missing.size() && i < 10; ++i) say("    ✗ " + missing[i]);
  // With 12 missing images, ten are listed and this line says "... and 2 more". The error stream
  // gets a shorter form, the first three names.
  if (missing.size() > 10) say("    ... and " + std::to_string(missing.size() - 10) + " more");
  std::string first;
  for (std::size_t i = 0; i < missing.size() && i < 3; ++i) first += (i ? ", " : "") + qpy::repr(missing[i]);
  if (missing.size() > 3) first += ", ...";
  qpy::eprint("error: " + std::to_string(missing.size()) + " of " + std::to_string(total_images) +
              " annotated image(s) are not in " + images_dir + " (" + first +
              "); nothing was merged. Give the folder that holds them, or leave out --images-dir.");
  return false;
}

// Returns None after a merge and 1 after refusing duplicates or missing images, for
// `sys.exit(main())`.
py::object main(py::object argv) {
  py::object parser = build_parser();
  // With argv left as None, argparse reads the process's own command line.
  py::object args = parser.attr("parse_args")(argv);
  std::vector<std::string> input_paths;
  for (py::handle p : args.attr("inputs")) input_paths.push_back(p.cast<std::string>());
  // parser.error raises SystemExit, which crosses into C++ as an exception, so control does not
  // continue past this line or the same-file check below.
  if (input_paths.size() < 2) parser.attr("error")("need at least two input XMLs to merge");
  const std::string out = args.attr("out").cast<std::string>();
  // Checked before anything is read or written: the merge would replace that input.
  for (const std::string& p : input_paths)
    if (quorel::fs::same_file(out, p))
      parser.attr("error")("--out " + out + " is the same file as the input " + p +
                           "; choose another output path");
  py::object images_dir = args.attr("images_dir");

  say("");
  say(kDoubleRule);
  say("  CVAT XML Merger");
  say(kDoubleRule);

  say("");
  say("--- Step 1: Parsing XML files ---");
  std::vector<qm::ParsedInput> all_parsed;
  std::size_t total_images = 0;
  for (const std::string& path : input_paths) {
    std::size_t annotations = 0;
    std::string damage;
    {
      py::gil_scoped_release nogil;
      try {
        // A parse failure throws before anything is appended, so all_parsed holds complete inputs.
        // A missing file is not caught here: it leaves main and becomes FileNotFoundError through
        // the registered translator.
        all_parsed.push_back(qm::parse_xml(path));
        annotations = qm::count_annotations(all_parsed.back().images);
      } catch (const qm::XmlParseError& e) {
        // The message is only stored, because the lock is still released here and printing needs
        // it.
        damage = e.what();
      }
    }
    // A damaged input (or a file of another kind given by mistake) ends the command in one
    // line naming it; the parser's own position says where to look.
    if (!damage.empty()) {
      qpy::eprint("error: " + path + " is not well-formed XML: " + damage);
      // The Python error must be set first, as error_already_set picks up the pending one. Raising
      // SystemExit(1) gives the same exit status as returning 1 to sys.exit.
      PyErr_SetObject(PyExc_SystemExit, py::int_(1).ptr());
      throw py::error_already_set();
    }
    const std::size_t n = all_parsed.back().images.size();
    total_images += n;
    say(fmt("  {:<25} → {:>3} images | {:>4} annotations", quorel::fs::basename(path), n, annotations));
  }
  say("");
  say("  Total images across all XMLs : " + std::to_string(total_images));

  say("");
  say("--- Step 2: Checking for duplicate image names ---");
  qm::DuplicateMap dups = qm::check_duplicates(all_parsed);
  if (!dups.empty()) {
    report_duplicates(dups);
    // A refused merge is not a success; its notice also reaches the error stream, where a
    // caller that keeps only that one sees why nothing was written.
    qpy::eprint("error: " + std::to_string(dups.size()) + " image name(s) occur more than once across the inputs (" +
                quote_names(dups) + "); nothing was merged. Rename them and export again.");
    return py::int_(1);
  }
  say("  No duplicates found — all image names are unique.");

  // The truth test makes an empty --images-dir value count as not given.
  if (!images_dir.is_none() && py::bool_(images_dir)) {
    if (!verify_images(all_parsed, images_dir.cast<std::string>(), total_images)) return py::int_(1);
  } else {
    say("");
    say("--- Step 3: skipped (no --images-dir given) ---");
  }

  say("");
  say("--- Step 4: Merging label definitions ---");
  std::vector<std::vector<pugi::xml_node>> all_labels;
  // Lists are gathered in command-line order, which decides whose definition of a label is first.
  // These are node handles without ownership; all_parsed keeps their documents alive until main
  // returns.
  for (const qm::ParsedInput& p : all_parsed) all_labels.push_back(p.labels);
  std::vector<pugi::xml_node> merged_labels = qm::merge_labels(all_labels);
  py::list label_names;
  for (pugi::xml_node l : merged_labels)
    label_names.append(py::str(qm::element_text(l.child("name")).value_or("")));
  say("  Unique labels (" + std::to_string(py::len(label_names)) + "): " + qpy::repr(label_names));

  say("");
  say("--- Step 5: Building merged XML ---");
  qm::MergedTree tree = qm::build_merged_xml(all_parsed, merged_labels);
  say("--- Step 6: Saving to " + out + " ---");
  // An ordered map, so the summary prints the annotation types sorted by tag.
  std::map<std::string, std::size_t> ann_counts;
  std::string unwritable;
  {
    py::gil_scoped_release nogil;
    try {
      qm::save_xml(tree, out);
    } catch (const qm::XmlParseError& e) {
      // Content that would make the output ill-formed (a repeated attribute): nothing written.
      unwritable = e.what();
    }
    // Counts the direct element children of each merged image by tag: two box elements and one tag
    // element give box 2 and tag 1. It walks C++ nodes only, so it can stay in the unlocked block.
    for (pugi::xml_node img : tree.images)
      for (pugi::xml_node c = img.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element) ++ann_counts[c.name()];
  }
  if (!unwritable.empty()) {
    qpy::eprint("error: " + unwritable + "; nothing was written to " + out);
    PyErr_SetObject(PyExc_SystemExit, py::int_(1).ptr());
    throw py::error_already_set();
  }

  say("");
  say(kDoubleRule);
  say("  Merge Complete");
  say(kSingleRule);
  say("  Images merged     : " + std::to_string(total_images));
  say("  Unique labels     : " + std::to_string(merged_labels.size()));
  say("");
  say("  Annotations by type:");
  for (const auto& [tag, count] : ann_counts) say(fmt("    {:<15}: {}", tag, count));
  say("");
  say("  Output → " + out);
  say(kDoubleRule);
  say("");
  return py::none();
}

// Maps the merge's own errors: a missing input as FileNotFoundError with the message alone, a
// damaged one as the standard library's XML ParseError with its position.
void register_error_translator() {
  py::register_local_exception_translator([](std::exception_ptr p) {
    try {
      // An exception matching neither handler leaves the lambda again, and pybind11 then offers it
      // to the next translator.
      if (p) std::rethrow_exception(p);
    } catch (const qm::XmlNotFound& e) {
      PyErr_SetString(PyExc_FileNotFoundError, e.what());
    } catch (const qm::XmlParseError& e) {
      // Using the ElementTree class itself lets callers catch it with the same except clause as
      // for the standard parser; code and position are the attributes such handlers read.
      py::object type = py::module_::import("xml.etree.ElementTree").attr("ParseError");
      py::object exc = type(e.what());
      exc.attr("code") = 0;
      exc.attr("position") = py::make_tuple(e.line, e.column);
      PyErr_SetObject(type.ptr(), exc.ptr());
    }
  });
}

void register_merge_xml_annotations(py::module_& m) {
  register_error_translator();
  // A module made again (after leaving sys.modules) reuses the types registered the first time.
  if (auto* info = py::detail::get_type_info(typeid(Element))) {
    m.attr("Element") = py::handle(reinterpret_cast<PyObject*>(info->type));
    m.attr("MergedXml") = py::handle(reinterpret_cast<PyObject*>(py::detail::get_type_info(typeid(MergedXml))->type));
  } else {
    // No constructor is bound, so Python gets elements from parse_xml or by navigating from one it
    // already has.
    py::class_<Element>(m, "Element")
        .def_property_readonly("tag", [](const Element& e) { return py::str(e.node.name()); })
        .def_property_readonly("attrib", &attrib_of)
        .def_property_readonly("text", [](const Element& e) { return opt_str(qm::element_text(e.node)); })
        .def_property_readonly("tail", [](const Element& e) { return opt_str(qm::element_tail(e.node)); })
        .def("get", &get_attr, "key"_a, "default"_a = py::none())
        .def("keys", [](const Element& e) { return py::list(attrib_of(e).attr("keys")()); })
        .def("find", &find_child, "tag"_a)
        .def("findall", &find_all, "tag"_a)
        .def("__len__", [](const Element& e) { return children_of(e).size(); })
        .def("__iter__", [](const Element& e) { return py::iter(child_list(e)); })
        .def("__getitem__", &child_at, "index"_a)
        .def("__eq__", [](const Element& a, py::object b) {
          // Wrappers are created anew on access, so equality means the same node in the same tree,
          // not equal content; another type compares unequal. The hash below uses the same node
          // pointer, as sets and dict keys need.
          return py::isinstance<Element>(b) && b.cast<const Element&>().node == a.node;
        })
        .def("__hash__", [](const Element& e) { return std::hash<const void*>()(e.node.internal_object()); })
        .def("__repr__", [](const Element& e) {
          return "<Element " + qpy::repr(std::string_view(e.node.name())) + " at " +
                 fmt("{:#x}", reinterpret_cast<std::uintptr_t>(e.node.internal_object())) + ">";
        });
    py::class_<MergedXml>(m, "MergedXml")
        .def_property_readonly("tag", [](const MergedXml&) { return "annotations"; })
        .def("__len__", [](const MergedXml& r) { return 2 + r.tree.images.size(); })
        .def("tostring", &to_text, "The text save_xml writes.");
  }
  // The field names are the contract that check_duplicates and build_merged_xml read by attribute.
  // Passing module sets the type's __module__ explicitly instead of letting namedtuple infer it
  // from the calling frame.
  m.attr("ParsedInput") = py::module_::import("collections").attr("namedtuple")(
      "ParsedInput", py::make_tuple("xml_path", "images", "labels", "image_names"), "module"_a = kModule);
  m.def("parse_xml", &parse_xml, "xml_path"_a);
  m.def("check_duplicates", &check_duplicates, "all_parsed"_a);
  m.def("merge_labels", &merge_labels, "all_labels_lists"_a);
  m.def("build_merged_xml", &build_merged_xml, "all_parsed"_a, "merged_labels"_a);
  m.def("save_xml", &save_xml, "root"_a, "output_path"_a);
  m.def("main", &main, "argv"_a = py::none());
  qpy::add_console_main(m, "main");
}

}  // namespace

QUOREL_SUBMODULE("quorel_engine", "merge_xml_annotations", register_merge_xml_annotations, "_console_main");
