// quorel_engine.downloads: finding out, before a head builds its network, whether the pretrained
// weights it asks for can be had. Weights already in the local caches (Ultralytics' weights
// folder, the Hugging Face cache, torch hub's checkpoints) need no network. Otherwise one short
// connection attempt to the host that would serve them (or to the proxy that would carry the
// request) tells whether a download can happen at all; its answer is kept for the rest of the
// run. An offline machine then fails the head within seconds, instead of after the libraries'
// own retry loops, with an error that the pipeline turns into the usual hint naming the setting.
#include <string>

#include "pycommon/pycommon.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

constexpr const char* kModule = "quorel_engine.downloads";

py::module_ imp(const char* name) { return py::module_::import(name); }
py::module_ self_module() { return imp(kModule); }
using qpy::truthy;

// A failed connection in words a user can act on, with the system's own text after them.
std::string connect_failure(const py::error_already_set& e) {
  py::object v = e.value();
  py::object why = py::getattr(v, "strerror", py::none());
  const std::string detail = why.is_none() ? qpy::error_summary(e) : qpy::str(why);
  if (e.matches(imp("socket").attr("gaierror")))
    return "the host could not be found: no network, or its name does not resolve (" + detail + ")";
  if (e.matches(PyExc_ConnectionRefusedError)) return "the connection was refused: nothing answers there (" + detail + ")";
  if (e.matches(PyExc_TimeoutError))
    return "no answer within " + qpy::str(self_module().attr("PROBE_TIMEOUT")) + " s: no network, or a firewall in the way";
  return "the host could not be reached (" + detail + ")";
}

// Why a connection to the host serving `url` cannot be opened (None when it can): a TCP
// connection to it, or to the proxy the environment names for it, within PROBE_TIMEOUT seconds.
// Answers are kept in _REACHABLE by the address tried; the pipeline clears it when a run starts.
py::object unreachable(py::object url) {
  py::module_ m = self_module();
  py::object parts = imp("urllib.parse").attr("urlsplit")(url);
  py::object host = parts.attr("hostname");
  if (host.is_none()) return py::none();
  const std::string scheme = qpy::str(parts.attr("scheme"));
  py::object port = parts.attr("port");
  if (port.is_none()) port = py::int_(scheme == "http" ? 80 : 443);

  py::object target_host = host, target_port = port;
  py::module_ request = imp("urllib.request");
  py::object proxy = request.attr("getproxies")().attr("get")(scheme);
  if (truthy(proxy) && !truthy(request.attr("proxy_bypass")(host))) {
    py::object p = imp("urllib.parse").attr("urlsplit")(proxy);
    if (!p.attr("hostname").is_none()) {
      target_host = p.attr("hostname");
      target_port = p.attr("port").is_none() ? py::object(py::int_(8080)) : py::object(p.attr("port"));
    }
  }
  // Kept by the address tried: hosts behind one proxy share its answer.
  py::tuple key = py::make_tuple(target_host, target_port);
  py::dict cache = m.attr("_REACHABLE");
  py::object error = py::none();
  if (cache.contains(key)) {
    error = cache[key];
  } else {
    try {
      py::object sock = imp("socket").attr("create_connection")(key, "timeout"_a = m.attr("PROBE_TIMEOUT"));
      sock.attr("close")();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_OSError)) throw;
      error = py::str(connect_failure(e));
    }
    cache[key] = error;
  }
  if (error.is_none()) return py::none();
  const std::string via = target_host.equal(host) ? "" : " (the proxy for " + qpy::str(host) + ")";
  return py::str("cannot connect to " + qpy::str(target_host) + ":" + qpy::str(target_port) + via + ": " +
                 qpy::str(error));
}

// Raises ConnectionError when the weights at `url` cannot be downloaded; the text starts like
// the libraries' own download failures, which the pipeline recognises.
void require(py::object url) {
  py::object reason = unreachable(url);
  if (reason.is_none()) return;
  PyErr_SetObject(PyExc_ConnectionError,
                  py::str("Download failure for " + qpy::str(url) + ": " + qpy::str(reason)).ptr());
  throw py::error_already_set();
}

bool is_file(py::handle path) { return truthy(imp("os.path").attr("isfile")(path)); }

// The URL Ultralytics would fetch to build a YOLO model from `model` (a weights name such as
// "yolov8s.pt", or a URL), or None when it fetches nothing: a model configuration, or weights
// that are on disk as given or in Ultralytics' weights folder.
py::object yolo_weights_url(py::object model) {
  py::object path = imp("pathlib").attr("Path")(imp("os").attr("fspath")(model));
  const std::string given = qpy::str(model);
  if (given.rfind("http://", 0) == 0 || given.rfind("https://", 0) == 0) {
    py::object name = imp("pathlib").attr("Path")(imp("urllib.parse").attr("urlsplit")(model).attr("path")).attr("name");
    return is_file(name) ? py::object(py::none()) : py::object(py::str(given));
  }
  if (qpy::str(path.attr("suffix")) != ".pt" || is_file(path)) return py::none();
  py::object settings = qpy::import_ultralytics().attr("utils").attr("SETTINGS");
  py::object weights_dir = imp("pathlib").attr("Path")(settings.attr("get")("weights_dir", "."));
  if (is_file(weights_dir.attr("__truediv__")(path.attr("name")))) return py::none();
  return py::str("https://github.com/ultralytics/assets/releases/latest/download/" + qpy::str(path.attr("name")));
}

// Whether torch hub already holds the file at `url` in its checkpoints folder.
bool in_torch_hub(py::object url) {
  py::object name = imp("os.path").attr("basename")(imp("urllib.parse").attr("urlsplit")(url).attr("path"));
  return is_file(imp("os.path").attr("join")(imp("torch.hub").attr("get_dir")(), "checkpoints", name));
}

// The URL timm would fetch for the pretrained weights of `backbone`, or None when they are
// already cached (or the backbone has none to fetch).
py::object timm_weights_url(py::object backbone) {
  py::object cfg;
  try {
    cfg = imp("timm.models").attr("get_pretrained_cfg")(backbone);
  } catch (py::error_already_set& e) {
    if (!qpy::is_ordinary(e)) throw;
    return py::none();  // a name timm refuses: building the network says why, in its words
  }
  if (cfg.is_none()) return py::none();
  py::object hub_id = py::getattr(cfg, "hf_hub_id", py::none());
  py::object url = py::getattr(cfg, "url", py::none());
  if (truthy(hub_id)) {
    py::module_ hub = imp("huggingface_hub");
    py::object file = py::getattr(cfg, "hf_hub_filename", py::none());
    py::list names;
    if (truthy(file)) names.append(file);
    names.append("model.safetensors");
    names.append("pytorch_model.bin");
    for (py::handle name : names) {
      py::object hit = hub.attr("try_to_load_from_cache")(hub_id, name);
      if (py::isinstance<py::str>(hit)) return py::none();
    }
    return py::str(qpy::str(imp("huggingface_hub.constants").attr("ENDPOINT")) + "/" + qpy::str(hub_id));
  }
  if (truthy(url)) return in_torch_hub(url) ? py::object(py::none()) : url;
  return py::none();
}

// The URL torchvision would fetch for `weights` (a weights enum value), or None when cached.
py::object torchvision_weights_url(py::object weights) {
  if (weights.is_none()) return py::none();
  py::object url = weights.attr("url");
  return in_torch_hub(url) ? py::object(py::none()) : url;
}

void require_backbone(py::object backbone) {
  py::object url = timm_weights_url(backbone);
  if (!url.is_none()) require(url);
}

// The tag network is torchvision's EfficientNet-B0 with its default weights.
void require_tag_weights() {
  py::object url =
      torchvision_weights_url(imp("torchvision.models").attr("EfficientNet_B0_Weights").attr("DEFAULT"));
  if (!url.is_none()) require(url);
}

void register_downloads(py::module_& m) {
  m.attr("PROBE_TIMEOUT") = 2.0;  // seconds for the one connection attempt per host
  m.attr("_REACHABLE") = py::dict();
  m.def("unreachable", &unreachable, "url"_a,
        "Why the host serving url cannot be reached (None when it can); answered once per host and run.");
  m.def("require", &require, "url"_a, "Raise ConnectionError when the weights at url cannot be downloaded.");
  m.def("yolo_weights_url", &yolo_weights_url, "model"_a);
  m.def("timm_weights_url", &timm_weights_url, "backbone"_a);
  m.def("torchvision_weights_url", &torchvision_weights_url, "weights"_a);
  m.def("require_backbone", &require_backbone, "backbone"_a,
        "Raise ConnectionError when the pretrained weights of a timm backbone are neither cached nor reachable.");
  m.def("require_tag_weights", &require_tag_weights,
        "Raise ConnectionError when the tag network's pretrained weights are neither cached nor reachable.");
}

}  // namespace

QUOREL_SUBMODULE("quorel_engine", "downloads", register_downloads, nullptr);
