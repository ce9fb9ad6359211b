// Submodules are created the first time their full name is imported: a finder on sys.meta_path
// answers for the names each package recorded, and its loader fills a fresh module object from
// the C++ init function. `python -m pkg.sub` runs through get_code, which returns a bootstrap
// that imports the real module and calls its main.
#include <map>
#include <vector>

#include "pycommon/pycommon.hpp"

namespace qpy {

namespace {

// The map is built on the first call, so registrations made while other source files run their
// static initialisers find it ready in whatever order those run.
std::map<std::string, std::vector<SubmoduleDef>>& registry() {
  static std::map<std::string, std::vector<SubmoduleDef>> r;
  return r;
}

// Further init functions by full module name ("quorel_engine.master_train").
std::map<std::string, std::vector<InitFn>>& parts() {
  static std::map<std::string, std::vector<InitFn>> r;
  return r;
}

// The name is matched relative to the package: with package "pkg", "pkg.sub" becomes "sub" and is
// compared with the recorded names; of two entries with the same name the first wins. The result
// points into the registry's vector, so a later add_submodule for that package can leave it
// dangling: use it at once, don't keep it.
const SubmoduleDef* lookup(const std::string& package, const std::string& fullname) {
  auto it = registry().find(package);
  if (it == registry().end()) return nullptr;
  const std::string prefix = package + ".";
  if (fullname.rfind(prefix, 0) != 0) return nullptr;
  const std::string rel = fullname.substr(prefix.size());
  for (const auto& d : it->second)
    if (rel == d.name) return &d;
  return nullptr;
}

}  // namespace

int add_submodule(const char* package, SubmoduleDef def) {
  registry()[package].push_back(def);
  return 0;
}

int add_submodule_part(const char* package, const char* name, InitFn init) {
  // The key is the full dotted name, "pkg" and "sub" giving "pkg.sub", because exec_module looks
  // parts up by the module's __name__.
  parts()[std::string(package) + "." + name].push_back(init);
  return 0;
}

void install_submodule_finder(py::module_& pkg) {
  const std::string package = pkg.attr("__name__").cast<std::string>();
  const std::string origin = py::getattr(pkg, "__file__", py::str("")).cast<std::string>();
  py::module_ machinery = py::module_::import("importlib.machinery");
  py::object ns_type = py::module_::import("types").attr("SimpleNamespace");
  py::object loader = ns_type();
  py::object finder = ns_type();

  // Returning None makes importlib create an ordinary module object, which exec_module then fills.
  loader.attr("create_module") = py::cpp_function([](py::object) { return py::none(); });
  loader.attr("exec_module") = py::cpp_function([package](py::module_ module) {
    const std::string name = module.attr("__name__").cast<std::string>();
    const SubmoduleDef* d = lookup(package, name);
    if (d == nullptr) raise(PyExc_ImportError, "no module named " + repr(name));
    // An empty __path__ marks the module as a package, so importlib goes on to ask the finders for
    // names below it. It is set ahead of init, which may already import such children.
    if (d->package) module.attr("__path__") = py::list();
    if (d->init != nullptr) d->init(module);
    // Parts run after the main init and in the order they were added, so they can use names that
    // init defined.
    if (auto it = parts().find(name); it != parts().end())
      for (InitFn part : it->second) part(module);
  });
  loader.attr("is_package") = py::cpp_function([package](const std::string& fullname) {
    const SubmoduleDef* d = lookup(package, fullname);
    return d != nullptr && d->package;
  });
  loader.attr("get_code") = py::cpp_function([package](const std::string& fullname) -> py::object {
    const SubmoduleDef* d = lookup(package, fullname);
    if (d == nullptr || d->main == nullptr) return py::none();
    // For "pkg.sub" with main "run" the second line reads raise
    // SystemExit(_importlib.import_module('pkg.sub').run()), so main's return value becomes the
    // exit status. The module is imported under its real name, not as __main__.
    const std::string src = "import importlib as _importlib\nraise SystemExit(_importlib.import_module(" +
                            repr(fullname) + ")." + d->main + "())\n";
    return py::module_::import("builtins").attr("compile")(src, "<" + fullname + ">", "exec");
  });
  loader.attr("get_source") = py::cpp_function([](py::object) { return py::none(); });

  py::object loader_ref = loader;
  finder.attr("find_spec") = py::cpp_function(
      [package, origin, machinery, loader_ref](const std::string& fullname, py::object,
                                                py::object) -> py::object {
        const SubmoduleDef* d = lookup(package, fullname);
        // None passes the name on to the next finder on sys.meta_path.
        if (d == nullptr) return py::none();
        py::object spec = machinery.attr("ModuleSpec")(fullname, loader_ref, py::arg("origin") = origin,
                                                       py::arg("is_package") = d->package);
        // With has_location set, importlib gives the submodule the origin as its __file__, here
        // the package's own file.
        spec.attr("has_location") = !origin.empty();
        return spec;
      },
      py::arg("fullname"), py::arg("path") = py::none(), py::arg("target") = py::none());
  finder.attr("invalidate_caches") = py::cpp_function([]() {});

  py::list meta_path = py::module_::import("sys").attr("meta_path");
  // At the front, this finder answers before the path-based one, so a file of the same name on
  // disk doesn't take a recorded submodule's place.
  meta_path.insert(0, finder);
}

void add_lazy_names(py::module_& mod, std::vector<LazyName> names) {
  py::object self = mod;
  // Python calls a module's __getattr__ just when normal lookup fails, so nothing is imported
  // until a name is first used.
  py::setattr(mod, "__getattr__", py::cpp_function([self, names](const std::string& name) -> py::object {
    for (const LazyName& n : names) {
      if (name != n.name) continue;
      py::object value = py::module_::import(n.module);
      if (n.attr != nullptr) value = value.attr(n.attr);
      py::setattr(self, n.name, value);  // later lookups find it directly
      return value;
    }
    // It has to be AttributeError: hasattr and getattr with a default rely on that type.
    raise(PyExc_AttributeError, "module " + repr(self.attr("__name__")) + " has no attribute " + repr(name));
  }, py::name("__getattr__")));
  py::setattr(mod, "__dir__", py::cpp_function([self, names]() {
    py::list all = py::list(self.attr("__dict__").attr("keys")());
    // A name already resolved sits in __dict__ too, so the check keeps it from being listed twice.
    for (const LazyName& n : names)
      if (!all.contains(py::str(n.name))) all.append(py::str(n.name));
    all.attr("sort")();
    return all;
  }, py::name("__dir__")));
}

}  // namespace qpy
