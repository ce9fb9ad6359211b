// A bundle's stored files on disk. torch.save pickles a bytes object as latin-1 text re-encoded
// as UTF-8, which makes random bytes half as large again and costs a decode on every load, and
// torch's plain-data loader accepts no newer pickle protocol. So the files travel as one-
// dimensional uint8 tensors, which torch stores as raw bytes beside the pickle. Bundles with
// files stored as bytes load unchanged.
//
// Reading never goes through torch.load: the archive's directory is checked for the shape torch
// writes, its pickle is parsed inert, and the payload is built from that as plain Python data.
// Each stored file's bytes go from the archive straight into the bytes object the payload holds,
// their CRC-32 computed on the way (torch's reader checks none), so every member is read once
// and checked once. A listing reads no stored file into memory at all and needs no torch.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include <pybind11/gil_safe_call_once.h>

#include "core/archive/pickle.hpp"
#include "core/archive/plain.hpp"
#include "core/archive/zip.hpp"
#include "core/bundle/digest.hpp"
#include "core/bundle/file_keys.hpp"
#include "core/common/errors.hpp"
#include "pycommon/plain_objects.hpp"
#include "pycommon/pycommon.hpp"

namespace qpy {

using namespace py::literals;
namespace ar = quorel::archive;

namespace {

// Upper bounds on what a payload states, checked before anything is built from it: a real
// bundle holds a handful of tasks and files (five heads, their checkpoints and class lists).
constexpr std::size_t kMaxFiles = 10000;
constexpr std::size_t kMaxTasks = 1000;
constexpr std::size_t kChunk = 1u << 20;
// What the payload's values may add up to, a shared value counted at each use (as whatever walks
// the built objects meets it): a real payload holds a few hundred values and a few KB of text.
constexpr std::uint64_t kMaxPayloadValues = 1u << 18;
constexpr std::uint64_t kMaxPayloadText = 8u << 20;  // beyond the stored files' own bytes

constexpr const char* kNotPlain = "it holds objects other than plain data, which a bundle never does";

[[noreturn]] void damaged(const std::string& why) { throw BundleRefusal{true, why}; }
[[noreturn]] void no_bundle(const std::string& why) { throw BundleRefusal{false, why}; }

std::string in_quotes(std::string_view name) { return "'" + quorel::shown(name) + "'"; }

std::string corrupt_pickle(const std::string& member, const std::string& why) {
  return "corrupt data in member " + in_quotes(member) + ": " + why;
}

char* tensor_data(py::handle t) { return reinterpret_cast<char*>(t.attr("data_ptr")().cast<std::uintptr_t>()); }

py::object bytes_to_tensor(py::module_& torch, py::handle data) {
  py::buffer_info buf = py::reinterpret_borrow<py::buffer>(data).request();
  const auto n = static_cast<size_t>(buf.size);
  py::object t = torch.attr("empty")(n, "dtype"_a = torch.attr("uint8"));
  if (n > 0) {
    char* dst = tensor_data(t);
    py::gil_scoped_release nogil;
    std::memcpy(dst, buf.ptr, n);
  }
  return t;
}

// ---- the archive ----------------------------------------------------------------------------

// The bundle's bytes: a file on disk through one descriptor (its directory is read through that
// same descriptor, so a bundle replaced meanwhile cannot mix two files), or a file object's whole
// content in memory.
class Archive {
 public:
  explicit Archive(py::handle source) {
    const bool is_path = py::isinstance<py::str>(source) || py::isinstance<py::bytes>(source) ||
                         py::hasattr(source, "__fspath__");
    if (is_path) open_path(fspath(source));
    else read_object(source);
    if (size_ == 0) no_bundle("it is an empty file");
    try {
      py::gil_scoped_release nogil;
      const std::string self_fd = "/proc/self/fd/" + std::to_string(fd_.fd);
      if (fd_ >= 0) zip_.emplace(ar::ZipReader::open_file(::access(self_fd.c_str(), R_OK) == 0 ? self_fd : path_));
      else zip_.emplace(ar::ZipReader::from_buffer(mem_));
    } catch (const ar::ZipError& e) {
      if (e.damaged) damaged(e.what());
      no_bundle(older_torch_file() ? "it is an older torch file (bundles are zip archives)"
                                   : "it is not a torch archive (neither a zip archive nor an older torch file)");
    } catch (const quorel::OsError& e) {
      raise_os_error(e.err, std::strerror(e.err), path_);
    }
  }
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  const ar::ZipReader& zip() const { return *zip_; }

  // Copies member `e` into `out` (its whole size), comparing its CRC-32 when `check`. Runs
  // without the GIL; throws BundleRefusal or quorel::OsError.
  void read_member(const ar::ZipEntry& e, std::uint8_t* out, bool check) const {
    std::uint32_t c = 0;
    for (std::uint64_t done = 0; done < e.size;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, e.size - done));
      read_at(e.data_offset + done, out + done, n);
      if (check) c = ar::crc32({out + done, n}, c);  // while the chunk is still in the cache
      done += n;
    }
    if (check && c != e.crc) damaged(crc_mismatch(e));
  }
  // Compares member `e` with its CRC-32 without keeping its bytes.
  void check_member(const ar::ZipEntry& e) const {
    if (fd_ < 0) {
      if (ar::crc32({mem_.data() + e.data_offset, e.size}, 0) != e.crc) damaged(crc_mismatch(e));
      return;
    }
    std::vector<std::uint8_t> buf(std::min<std::uint64_t>(kChunk, e.size));
    std::uint32_t c = 0;
    for (std::uint64_t done = 0; done < e.size;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), e.size - done));
      read_at(e.data_offset + done, buf.data(), n);
      c = ar::crc32({buf.data(), n}, c);
      done += n;
    }
    if (c != e.crc) damaged(crc_mismatch(e));
  }
  const std::string& path() const { return path_; }

 private:
  static std::string crc_mismatch(const ar::ZipEntry& e) {
    return "member " + in_quotes(e.name) + " does not match its CRC-32 checksum (its bytes were changed)";
  }

  void open_path(const std::string& p) {
    path_ = p;
    // Non-blocking, so a FIFO does not wait for a writer before it is refused.
    fd_.fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) raise_os_error(errno, std::strerror(errno), p);
    struct stat st{};
    if (::fstat(fd_, &st) != 0) raise_os_error(errno, std::strerror(errno), p);
    if (S_ISDIR(st.st_mode)) raise_os_error(EISDIR, std::strerror(EISDIR), p);
    if (!S_ISREG(st.st_mode)) no_bundle("not a regular file");  // a device or pipe could read forever
    size_ = static_cast<std::uint64_t>(st.st_size);
  }

  void read_object(py::handle source) {
    py::object data = source.attr("read")();
    if (!py::isinstance<py::bytes>(data))
      raise(PyExc_TypeError, "a bundle is read from a binary file object, whose read() gave " +
                                 str(py::type::handle_of(data).attr("__name__")));
    held_ = py::reinterpret_borrow<py::bytes>(data);
    mem_ = {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(held_.ptr())),
            static_cast<std::size_t>(PyBytes_GET_SIZE(held_.ptr()))};
    size_ = mem_.size();
  }

  void read_at(std::uint64_t off, std::uint8_t* out, std::size_t n) const {
    if (fd_ < 0) {
      std::memcpy(out, mem_.data() + off, n);
      return;
    }
    std::size_t done = 0;
    while (done < n) {
      const ssize_t got = ::pread(fd_, out + done, n - done, static_cast<off_t>(off + done));
      if (got < 0) {
        if (errno == EINTR) continue;
        quorel::throw_errno("read", path_);
      }
      if (got == 0) damaged("the archive is truncated");  // shortened while it was read
      done += static_cast<std::size_t>(got);
    }
  }

  // torch's format before zip archives: a pickle opening with its magic number.
  bool older_torch_file() const {
    static const std::uint8_t kMagic[] = {0x80, 0x02, 0x8a, 0x0a, 0x6c, 0xfc, 0x9c, 0x46, 0xf9, 0x20, 0x6a, 0xa8, 0x50, 0x19};
    if (size_ < sizeof kMagic) return false;
    std::uint8_t head[sizeof kMagic];
    try {
      read_at(0, head, sizeof head);
    } catch (const std::exception&) {
      return false;
    }
    return std::memcmp(head, kMagic, sizeof kMagic) == 0;
  }

  // Closed however the constructor or the reading ends.
  struct Descriptor {
    int fd = -1;
    ~Descriptor() {
      if (fd >= 0) ::close(fd);
    }
    operator int() const { return fd; }
  };

  Descriptor fd_;
  std::string path_;
  py::bytes held_;
  std::span<const std::uint8_t> mem_;
  std::uint64_t size_ = 0;
  std::optional<ar::ZipReader> zip_;
};

// The archive as torch writes it: every member under one folder, one "<folder>/data.pkl" (the
// payload's pickle) and the version record torch's own reader insists on. Returns the folder
// with its slash.
std::string archive_folder(const ar::ZipReader& zip) {
  std::vector<const ar::ZipEntry*> pickles;
  bool torch_like = false;
  for (const ar::ZipEntry& e : zip.entries()) {
    const std::string& n = e.name;
    if (n == "data.pkl" || (n.size() > 9 && n.compare(n.size() - 9, 9, "/data.pkl") == 0)) pickles.push_back(&e);
    if (n.find("/data/") != std::string::npos || n.ends_with("/version") || n.ends_with("/byteorder")) torch_like = true;
  }
  if (pickles.empty()) {
    if (torch_like) damaged("its payload member <folder>/data.pkl is missing");
    no_bundle("it is a zip archive but no torch archive (it holds no <folder>/data.pkl)");
  }
  if (pickles.size() > 1)
    damaged("it holds " + std::to_string(pickles.size()) + " payload members (" + in_quotes(pickles[0]->name) + ", " +
            in_quotes(pickles[1]->name) + ") where a torch archive holds one");
  const std::string& pkl = pickles[0]->name;
  const std::string folder = pkl.substr(0, pkl.size() - 8);  // "<folder>/"
  if (folder.size() < 2 || folder.find('/') != folder.size() - 1)
    damaged("its payload member " + in_quotes(pkl) + " is not at <folder>/data.pkl");
  std::set<std::string_view> names;
  for (const ar::ZipEntry& e : zip.entries()) {
    if (!e.name.starts_with(folder)) damaged("member " + in_quotes(e.name) + " lies outside the archive's folder " + in_quotes(folder));
    if (!names.insert(e.name).second) damaged("member " + in_quotes(e.name) + " appears twice");
  }
  if (!zip.find(folder + "version") && !zip.find(folder + ".data/version"))
    damaged("its version record " + in_quotes(folder + "version") + " is missing");
  return folder;
}

// ---- the listing's stand-in for a stored file -------------------------------------------------

py::object stored_file_class() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
  return storage
      .call_once_and_store_result([] {
        py::object cls = make_class("StoredFile", py::tuple(), "quorel_infer.bundle");
        cls.attr("__doc__") = "A stored file of a listed bundle: its size, checked but not read into memory.";
        add_method(cls, "__len__", [](py::object self) { return self.attr("size"); });
        add_method(cls, "__repr__", [](py::object self) {
          return "<stored file of " + str(self.attr("size")) + " bytes>";
        });
        return cls;
      })
      .get_stored();
}

py::object stored_file(std::uint64_t size) {
  py::object f = stored_file_class()();
  f.attr("size") = py::int_(size);
  return f;
}

// ---- the payload -----------------------------------------------------------------------------

std::string py3_global_name(const ar::Pickle& p, const ar::Node& n) {
  // Pickles of protocol 2 name Python 3's builtins by their Python 2 module.
  std::string name = ar::global_name(p, n);
  if (name.starts_with("__builtin__.")) name.replace(0, 11, "builtins");
  return name;
}

// Runs `f` (archive reading, CRC checks) without the GIL; a refusal or an OS error it raises is
// raised again once the GIL is held.
template <typename F>
void without_gil(const Archive& archive, F&& f) {
  std::optional<BundleRefusal> refused;
  std::optional<quorel::OsError> os_error;
  {
    py::gil_scoped_release nogil;
    try {
      f();
    } catch (const BundleRefusal& r) {
      refused = r;
    } catch (const quorel::OsError& e) {
      os_error = e;
    }
  }
  if (refused) throw *refused;
  if (os_error) raise_os_error(os_error->err, std::strerror(os_error->err), archive.path());
}

// Builds the payload's Python objects from its inert pickle. Beside plain data a bundle may
// hold only what torch.save writes for plain data: bytes (as a latin-1 encode call), sets,
// ordered dicts and tensors on stored bytes.
class PayloadBuilder {
 public:
  PayloadBuilder(const Archive& archive, const ar::Pickle& pickle, std::string folder, StoredFiles how)
      : a_(archive), p_(pickle), folder_(std::move(folder)), how_(how),
        plain_(pickle, [this](ar::NodeId id, const ar::Node& n) { return other(id, n); }) {
    for (const ar::ZipEntry& e : archive.zip().entries()) budget_ += e.size;
  }

  // The payload, or None when it is no bundle's (its root no dict holding the format tag):
  // the format is judged on the parsed tree, before a single object is made, and every field
  // is checked as plain data before its objects are.
  py::object build() {
    const ar::Node& root = p_.at(p_.root);
    if (!has_format_tag(root)) return py::none();
    check_counts(root);
    check_plain(root);
    py::dict out;
    for (size_t i = 0; i + 1 < root.items.size(); i += 2) {
      py::object key = plain_(root.items[i]);
      const ar::NodeId value = root.items[i + 1];
      const bool files = how_ == StoredFiles::sizes && is_text(root.items[i], "files") &&
                         p_.at(value).kind == ar::Kind::Dict;
      try {
        out[key] = files ? sized_files(value) : plain_(value);
      } catch (const BundleRefusal&) {
        throw;
      } catch (const quorel::Refusal& e) {
        corrupt("its " + field(root.items[i]) + " holds " + e.what());
      }
    }
    return out;
  }

  const std::set<std::string>& checked() const { return checked_; }

 private:
  bool is_text(ar::NodeId id, std::string_view s) const {
    const ar::Node& n = p_.at(id);
    return n.kind == ar::Kind::Str && n.text == s;
  }

  // Python's lookup of root["format"]: the last text key "format" wins.
  bool has_format_tag(const ar::Node& root) const {
    if (root.kind != ar::Kind::Dict) return false;
    ar::NodeId tag = ar::kNoNode;
    for (size_t i = 0; i + 1 < root.items.size(); i += 2)
      if (is_text(root.items[i], "format")) tag = root.items[i + 1];
    return tag != ar::kNoNode && is_text(tag, quorel::bundle::kBundleFormat);
  }

  // How a message names a field of the payload (its key is text, checked before).
  std::string field(ar::NodeId key) const { return "'" + quorel::shown(p_.at(key).text) + "'"; }

  // Every field plain data of the kinds the digest takes, no deeper than it walks (the payload
  // is the first level), and no larger once shared values are counted at each use, so that
  // building, printing, digesting and saving the payload all stay bounded.
  void check_plain(const ar::Node& root) {
    // Strict UTF-8: every text of a bundle is a name or a path, which must print and encode.
    ar::PlainChecker plain(p_, {quorel::bundle::kMaxPayloadDepth - 1, kMaxPayloadValues, budget_ + kMaxPayloadText, false},
                           [this](ar::NodeId, const ar::Node& n) { return stands(n); }, &refuse_plain);
    for (size_t i = 0; i + 1 < root.items.size(); i += 2) {
      const ar::Node& key = p_.at(root.items[i]);
      if (key.kind != ar::Kind::Str) corrupt("a field name is not text");
      plain.check(root.items[i], [] { return std::string("a field name"); });
      plain.check(root.items[i + 1], [&] { return "its " + field(root.items[i]); });
    }
  }
  [[noreturn]] static void refuse_plain(const std::string& why) { throw quorel::Refusal(why); }
  [[noreturn]] void corrupt(const std::string& why) const { damaged(corrupt_pickle(folder_ + "data.pkl", why)); }

  void check_counts(const ar::Node& root) const {
    for (size_t i = 0; i + 1 < root.items.size(); i += 2) {
      const ar::Node& v = p_.at(root.items[i + 1]);
      if (v.kind != ar::Kind::Dict) continue;
      const std::size_t n = v.items.size() / 2;
      if (is_text(root.items[i], "files") && n > kMaxFiles)
        damaged("it states " + std::to_string(n) + " files, more than the " + std::to_string(kMaxFiles) +
                " a bundle may hold");
      if (is_text(root.items[i], "tasks") && n > kMaxTasks)
        damaged("it states " + std::to_string(n) + " tasks, more than the " + std::to_string(kMaxTasks) +
                " a bundle may hold");
    }
  }

  // The listing's `files`: each stored file as its size; anything else as it is, for the
  // payload's shape check to name.
  py::dict sized_files(ar::NodeId files) {
    const ar::Node& f = p_.at(files);
    py::dict out;
    for (size_t i = 0; i + 1 < f.items.size(); i += 2) {
      py::object key = plain_(f.items[i]);
      const ar::NodeId v = f.items[i + 1];
      const ar::Node& n = p_.at(v);
      std::optional<std::uint64_t> size;
      const bool first = sized_.insert(v).second;  // a value stored once and used twice is built once
      if (n.kind == ar::Kind::Bytes) size = n.text.size();
      else if (n.kind == ar::Kind::Call && callee(n) == "_codecs.encode") size = latin1(n, first).size();
      else if (n.kind == ar::Kind::Call && callee(n) == "torch._utils._rebuild_tensor_v2") {
        const View t = view(n);
        if (t.byte_file) size = t.size[0];
        if (t.byte_file && first) spend(t.size[0]);
      }
      out[key] = size ? stored_file(*size) : plain_(v);
    }
    return out;
  }

  std::string callee(const ar::Node& call) const {
    const ar::NodeId id = p_.call(call).callee;
    if (id == ar::kNoNode) return "";
    const ar::Node& g = p_.at(id);
    return g.kind == ar::Kind::Global ? py3_global_name(p_, g) : "";
  }

  const ar::Node& arg(const ar::Node& call, size_t k) const { return p_.at(p_.at(p_.call(call).args).items[k]); }
  size_t arg_count(const ar::Node& call) const { return p_.at(p_.call(call).args).items.size(); }

  // The forms torch.save gives plain values, beside plain data itself.
  enum class Form { none, ordered_dict, set, frozenset, latin1, bytearray, stored_file };

  // Which form a node beyond plain data is, its arguments checked; Form::none with `why` saying
  // what it is otherwise.
  Form form(const ar::Node& n, std::string& why) const {
    why = " holds objects other than plain data, which a bundle never does";
    if (n.kind != ar::Kind::Call) return Form::none;
    const ar::Call& c = p_.call(n);
    if (c.state != ar::kNoNode || !c.extra.empty()) return Form::none;
    const std::string name = callee(n);
    const size_t argc = arg_count(n);
    if (name == "collections.OrderedDict") return argc == 0 ? Form::ordered_dict : Form::none;
    if (!c.items.empty()) return Form::none;
    if ((name == "builtins.set" || name == "builtins.frozenset") && argc <= 1) {
      if (argc == 1 && arg(n, 0).kind != ar::Kind::List && arg(n, 0).kind != ar::Kind::Tuple) return Form::none;
      return name == "builtins.set" ? Form::set : Form::frozenset;
    }
    if (name == "_codecs.encode" && argc == 2 && arg(n, 0).kind == ar::Kind::Str && arg(n, 1).kind == ar::Kind::Str &&
        (arg(n, 1).text == "latin1" || arg(n, 1).text == "latin-1"))
      return Form::latin1;
    if (name == "builtins.bytearray" && (argc == 0 || (argc == 1 && arg(n, 0).kind == ar::Kind::Bytes)))
      return Form::bytearray;
    if (name == "torch._utils._rebuild_tensor_v2") {
      if (view(n).byte_file) return Form::stored_file;
      why = " holds a tensor, which a bundle holds only as a stored file's bytes";
    }
    return Form::none;
  }

  // What the plain-data check takes each form for.
  ar::Stands stands(const ar::Node& n) const {
    std::string why;
    switch (form(n, why)) {
      case Form::ordered_dict:
        return {ar::Kind::Dict, p_.call(n).items};
      case Form::set:
      case Form::frozenset:
        return {form(n, why) == Form::set ? ar::Kind::Set : ar::Kind::FrozenSet,
                arg_count(n) ? arg(n, 0).items : std::span<const ar::NodeId>{}};
      case Form::latin1:
        return {ar::Kind::Bytes, {}, arg(n, 0).text.size()};
      case Form::bytearray:
        return {ar::Kind::Bytes, {}, arg_count(n) ? arg(n, 0).text.size() : 0};
      case Form::stored_file:
        return {ar::Kind::Bytes, {}, static_cast<std::uint64_t>(view(n).size[0])};
      case Form::none:
        break;
    }
    return {ar::Kind::None, {}, 0, why};
  }

  // The object of a form (the plain-data check has passed it).
  py::object other(ar::NodeId, const ar::Node& n) {
    std::string why;
    const Form f = form(n, why);
    const ar::Call& c = p_.call(n);
    switch (f) {
      case Form::ordered_dict: {
        py::object out = py::module_::import("collections").attr("OrderedDict")();
        for (size_t i = 0; i + 1 < c.items.size(); i += 2) out[plain_(c.items[i])] = plain_(c.items[i + 1]);
        return out;
      }
      case Form::set:
      case Form::frozenset: {
        py::object make = py::module_::import("builtins").attr(f == Form::set ? "set" : "frozenset");
        return make(arg_count(n) ? plain_(p_.at(c.args).items[0]) : py::list());
      }
      case Form::latin1:
        return py::bytes(latin1(n));
      case Form::bytearray: {
        py::object b = py::module_::import("builtins").attr("bytearray");
        return arg_count(n) ? b(plain_(p_.at(c.args).items[0])) : b();
      }
      case Form::stored_file:
        return tensor(view(n));
      case Form::none:
        break;
    }
    damaged(kNotPlain);
  }

  // The bytes a latin-1 encode call stands for (how protocol 2 pickles bytes).
  std::string latin1(const ar::Node& call, bool count = true) {
    std::string why;
    if (form(call, why) != Form::latin1) damaged(kNotPlain);
    const ar::Node& text = arg(call, 0);
    if (count) spend(text.text.size());
    std::string out;
    out.reserve(text.text.size());
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.text.data());
    const size_t len = text.text.size();
    for (size_t i = 0; i < len; ++i) {
      if (s[i] < 0x80) {
        out.push_back(static_cast<char>(s[i]));
      } else if ((s[i] == 0xC2 || s[i] == 0xC3) && i + 1 < len && (s[i + 1] & 0xC0) == 0x80) {
        out.push_back(static_cast<char>(((s[i] & 0x03) << 6) | (s[i + 1] & 0x3F)));
        ++i;
      } else {
        corrupt("stored bytes that are no latin-1 text");
      }
    }
    return out;
  }

  struct View {
    const ar::ZipEntry* member = nullptr;
    std::string storage_type;  // "ByteStorage", ...
    std::int64_t numel = 0, offset = 0;
    std::vector<std::int64_t> size, stride;
    bool requires_grad = false;
    bool byte_file = false;  // a one-dimensional uint8 tensor: a stored file
  };

  std::vector<std::int64_t> ints(const ar::Node& t) const {
    if (t.kind != ar::Kind::Tuple || t.items.size() > 64) damaged(kNotPlain);
    std::vector<std::int64_t> out;
    for (ar::NodeId i : t.items) {
      const ar::Node& v = p_.at(i);
      if (v.kind != ar::Kind::Int || v.i < 0) damaged(kNotPlain);
      out.push_back(v.i);
    }
    return out;
  }

  // torch._utils._rebuild_tensor_v2(storage, offset, size, stride, requires_grad, OrderedDict()),
  // its storage a member of the archive: checked against that member before anything is read.
  View view(const ar::Node& call) const {
    if (arg_count(call) != 6) damaged(kNotPlain);
    const ar::Node& pid = arg(call, 0);
    if (pid.kind != ar::Kind::PersistentId) damaged(kNotPlain);
    const ar::Node& id = p_.at(pid.ref);
    if (id.kind != ar::Kind::Tuple || id.items.size() != 5) damaged(kNotPlain);
    const ar::Node& tag = p_.at(id.items[0]);
    const ar::Node& type = p_.at(id.items[1]);
    const ar::Node& key = p_.at(id.items[2]);
    const ar::Node& numel = p_.at(id.items[4]);
    if (tag.kind != ar::Kind::Str || tag.text != "storage" || type.kind != ar::Kind::Global ||
        p_.global(type).module != "torch" || !p_.global(type).name.ends_with("Storage") || key.kind != ar::Kind::Str ||
        numel.kind != ar::Kind::Int || numel.i < 0)
      damaged(kNotPlain);
    const ar::Node& grad = arg(call, 4);
    const ar::Node& hooks = arg(call, 5);
    if (grad.kind != ar::Kind::Bool || hooks.kind != ar::Kind::Call || callee(hooks) != "collections.OrderedDict" ||
        arg_count(hooks) != 0 || !p_.call(hooks).items.empty())
      damaged(kNotPlain);
    const ar::Node& offset = arg(call, 1);
    if (offset.kind != ar::Kind::Int || offset.i < 0) damaged(kNotPlain);
    View v;
    v.storage_type = std::string(p_.global(type).name);
    v.numel = numel.i;
    v.offset = offset.i;
    v.size = ints(arg(call, 2));
    v.stride = ints(arg(call, 3));
    v.requires_grad = grad.flag;
    if (v.size.size() != v.stride.size()) damaged(kNotPlain);
    const std::string member = folder_ + "data/" + std::string(key.text);
    v.member = a_.zip().find(member);
    if (!v.member) damaged("its stored data member " + in_quotes(member) + " is missing");
    v.byte_file = v.storage_type == "ByteStorage" && v.size.size() == 1;
    if (v.storage_type == "ByteStorage") {
      if (v.member->size != static_cast<std::uint64_t>(v.numel))
        damaged("member " + in_quotes(member) + " holds " + std::to_string(v.member->size) + " bytes, not the " +
                std::to_string(v.numel) + " its tensor states");
      // The highest element the view reaches lies inside the storage.
      __int128 last = v.offset;
      bool empty = false;
      for (size_t d = 0; d < v.size.size(); ++d) {
        if (v.size[d] == 0) empty = true;
        else last += static_cast<__int128>(v.size[d] - 1) * v.stride[d];
      }
      if (!empty && last >= v.numel) damaged("a tensor on member " + in_quotes(member) + " reaches past its end");
    }
    return v;
  }

  // A stored file: its bytes go from the archive into the bytes object at once.
  py::object tensor(const View& v) {
    const auto n = static_cast<std::size_t>(v.size[0]);
    spend(n);
    const bool check = checked_.insert(v.member->name).second;
    PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
    if (!raw) throw py::error_already_set();
    py::bytes out = py::reinterpret_steal<py::bytes>(raw);
    auto* dst = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(raw));
    without_gil(a_, [&] {
      if (v.offset == 0 && v.stride[0] == 1 && n == v.member->size) {
        a_.read_member(*v.member, dst, check);
        return;
      }
      std::vector<std::uint8_t> whole(v.member->size);
      a_.read_member(*v.member, whole.data(), check);
      for (std::size_t i = 0; i < n; ++i) dst[i] = whole[static_cast<std::size_t>(v.offset) + i * v.stride[0]];
    });
    return out;
  }

  // Stored bytes built so far, held to what the archive holds: tensors (or encode calls) that
  // each take the same stored bytes again could otherwise ask for any multiple of the file.
  void spend(std::uint64_t n) {
    if (n > budget_) damaged("its stored files take more bytes than the archive holds (they reach the same bytes again)");
    budget_ -= n;
  }

  const Archive& a_;
  const ar::Pickle& p_;
  std::string folder_;
  StoredFiles how_;
  PlainObjects plain_;
  std::uint64_t budget_ = 0;
  std::set<ar::NodeId> sized_;
  std::set<std::string> checked_;
};

}  // namespace

py::dict payload_for_disk(py::handle payload) {
  py::dict out = py::module_::import("builtins").attr("dict")(payload);
  if (!out.contains("files") || !py::isinstance<py::dict>(out["files"])) return out;
  py::module_ torch = py::module_::import("torch");
  py::dict files;
  for (auto kv : py::reinterpret_borrow<py::dict>(out["files"])) {
    const bool raw = py::isinstance<py::bytes>(kv.second) || py::isinstance<py::bytearray>(kv.second);
    files[kv.first] = raw ? bytes_to_tensor(torch, kv.second) : py::reinterpret_borrow<py::object>(kv.second);
  }
  out["files"] = files;
  return out;
}

py::object read_bundle_payload(py::handle source, StoredFiles how) {
  Archive archive(source);
  const ar::ZipReader& zip = archive.zip();
  const std::string folder = archive_folder(zip);
  const ar::ZipEntry& pkl = *zip.find(folder + "data.pkl");
  std::set<std::string> checked;
  auto in_words = [&](const std::exception& e) { return corrupt_pickle(pkl.name, e.what()); };
  ar::Pickle pickle;
  {
    std::optional<BundleRefusal> refused;
    std::optional<quorel::OsError> os_error;
    {
      py::gil_scoped_release nogil;
      try {
        // A listing checks every member first and then reads only the pickle.
        if (how == StoredFiles::sizes)
          for (const ar::ZipEntry& e : zip.entries()) archive.check_member(e);
        std::vector<std::uint8_t> data(pkl.size);
        archive.read_member(pkl, data.data(), how == StoredFiles::bytes);
        pickle = ar::parse_pickle(data, ar::kMaxBundleValues);
      } catch (const BundleRefusal& r) {
        refused = r;
      } catch (const ar::PickleError& e) {
        refused = BundleRefusal{true, in_words(e)};
      } catch (const quorel::OsError& e) {
        os_error = e;
      }
    }
    if (refused) throw *refused;
    if (os_error) raise_os_error(os_error->err, std::strerror(os_error->err), archive.path());
  }
  PayloadBuilder builder(archive, pickle, folder, how);
  py::object payload;
  try {
    payload = builder.build();
  } catch (const BundleRefusal&) {
    throw;
  } catch (const quorel::Refusal& e) {
    throw BundleRefusal{true, in_words(e)};
  }
  if (payload.is_none()) return payload;
  if (how == StoredFiles::bytes) {
    // The members no tensor used (torch's own records among them) are checked too.
    without_gil(archive, [&] {
      for (const ar::ZipEntry& e : zip.entries())
        if (&e != &pkl && !builder.checked().count(e.name)) archive.check_member(e);
    });
  }
  return payload;
}

bool is_stored_file(py::handle value) { return py::isinstance(value, stored_file_class()); }

std::optional<std::string> clashing_file_keys(py::handle files) {
  if (!py::isinstance(files, py::module_::import("collections.abc").attr("Mapping"))) return std::nullopt;
  std::vector<std::string> keys;
  for (py::handle k : files) {
    if (!py::isinstance<py::str>(k)) continue;  // the key check names it
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(k.ptr(), &n);
    if (!s) {
      PyErr_Clear();  // a lone surrogate: no file name of ours, and the key check refuses it
      continue;
    }
    keys.emplace_back(s, static_cast<std::size_t>(n));
  }
  auto clash = quorel::bundle::clashing_keys(keys);
  if (!clash) return std::nullopt;
  const auto& [a, b] = *clash;
  if (quorel::bundle::normal_key(a) == quorel::bundle::normal_key(b))
    return "its file keys " + repr(a) + " and " + repr(b) + " name the same file";
  return "its file key " + repr(a) + " names a folder of its file key " + repr(b);
}

}  // namespace qpy
