// quorel_engine.master_train, base bundle opening: the one gate through which the bundle of a
// warm start enters a run. The file is loaded and verified before anything is written, then
// unpacked into a private temporary folder that the run owns from then on, and fingerprinted.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/common/errors.hpp"
#include "core/crypto/sha256.hpp"
#include "pycommon/pycommon.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

constexpr size_t kDigestChunk = 1 << 20;

// Removes a folder it was given, with everything in it, unless the folder was handed on.
class FolderGuard {
 public:
  explicit FolderGuard(std::string path) : path_(std::move(path)) {}
  ~FolderGuard() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);  // best effort: the original error matters more
  }
  FolderGuard(const FolderGuard&) = delete;
  FolderGuard& operator=(const FolderGuard&) = delete;
  void release() { path_.clear(); }

 private:
  std::string path_;
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// SHA-256 of the whole file, read in 1 MiB chunks so memory stays flat for any size. The GIL is
// released around each read; an interrupt between chunks ends the digest.
std::string file_sha256(const std::string& path) {
  int raw = -1;
  {
    py::gil_scoped_release nogil;
    do raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (raw < 0 && errno == EINTR);
  }
  if (raw < 0) quorel::throw_errno("cannot open", path);
  Fd fd(raw);
  quorel::crypto::Sha256 hash;
  std::vector<std::uint8_t> buf(kDigestChunk);
  while (true) {
    ssize_t n = 0;
    {
      py::gil_scoped_release nogil;
      do n = ::read(fd.get(), buf.data(), buf.size());
      while (n < 0 && errno == EINTR);
      if (n > 0) hash.update(std::span(buf.data(), static_cast<size_t>(n)));
    }
    if (n < 0) quorel::throw_errno("cannot read", path);
    if (n == 0) break;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
  const auto digest = hash.finish();
  return quorel::crypto::to_hex(digest);
}

py::object open_base_bundle(py::object path, py::object verify_key, py::object require_signature) {
  if (path.is_none() || !py::bool_(path)) return py::none();
  py::module_ ospath = py::module_::import("os.path");
  if (ospath.attr("isdir")(path).cast<bool>())
    qpy::raise(PyExc_ValueError,
               "base_bundle must be a quorel bundle FILE (quorel_*.pt), not a directory: " + qpy::repr(path));
  if (!ospath.attr("isfile")(path).cast<bool>())
    qpy::raise(PyExc_FileNotFoundError, "base_bundle not found: " + qpy::repr(path));

  // Verification comes first: a refused bundle never reaches the disk.
  py::module_ bundle = py::module_::import("quorel_infer.bundle");
  py::object payload =
      bundle.attr("load_bundle")(path, "verify_key"_a = verify_key, "require_signature"_a = require_signature);

  py::object folder = py::module_::import("tempfile").attr("mkdtemp")("prefix"_a = "quorel_base_");
  FolderGuard guard(qpy::fspath(folder));
  bundle.attr("unpack_payload")(payload, folder);
  const std::string sha = file_sha256(qpy::fspath(path));
  py::object heads = py::module_::import("quorel_engine.warm_start").attr("heads_in")(folder);

  py::dict meta;
  meta["path"] = ospath.attr("abspath")(path);
  meta["sha256"] = sha;
  // Named after the check load_bundle chose: a pinned key first, else the embedded one.
  meta["verified"] = !verify_key.is_none()          ? "pinned_key"
                     : py::bool_(require_signature) ? "signature"
                                                    : "none";
  meta["heads"] = py::list(heads);
  meta["trained_with"] = payload.attr("get")("train_meta");
  py::dict info;
  info["dir"] = folder;
  info["meta"] = meta;
  guard.release();  // the caller owns the folder now
  return info;
}

void register_base(py::module_& m) {
  m.def("_open_base_bundle", &open_base_bundle, "path"_a, "verify_key"_a = py::none(),
        "require_signature"_a = false);
}

}  // namespace

QUOREL_SUBMODULE_PART("quorel_engine", "master_train", register_base);
