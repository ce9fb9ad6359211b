// quorel_infer.signing: the payload digest, Ed25519 signatures over it, and key-pair files.
//
// The digest is a typed, length-prefixed encoding of the whole payload except its signature
// block (see core/bundle/digest.hpp), so a signed bundle cannot be rearranged and still verify:
// no file key can slide into `present_types`, and the task table and training metadata are
// covered like the files. A block records the digest scheme it was made with; blocks without
// it come from the earlier scheme, which left the task table out, and are refused by every
// verification (they still load when nothing is verified).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "core/bundle/digest.hpp"
#include "core/common/errors.hpp"
#include "core/crypto/ed25519.hpp"
#include "core/fs/files.hpp"
#include "pycommon/pycommon.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

constexpr const char* kSigAlg = "ed25519";
constexpr size_t kReleaseGilAbove = 1 << 20;

std::span<const std::uint8_t> bytes_view(py::handle b) {
  char* p = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(b.ptr(), &p, &n) != 0) throw py::error_already_set();
  return {reinterpret_cast<const std::uint8_t*>(p), static_cast<size_t>(n)};
}

std::string type_name(py::handle v) { return qpy::str(py::type::handle_of(v).attr("__name__")); }

void encode(quorel::bundle::Encoder& enc, py::handle v, int depth, bool top_level);

void encode_mapping(quorel::bundle::Encoder& enc, py::handle mapping, int depth, bool top_level) {
  struct Entry {
    std::vector<std::uint8_t> key;
    py::object value;
  };
  std::vector<Entry> entries;
  for (py::handle item : py::list(mapping.attr("items")())) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    if (top_level && py::isinstance<py::str>(kv[0]) && kv[0].cast<std::string>() == "signature")
      continue;
    quorel::bundle::BufferEncoder key;
    encode(key, kv[0], depth + 1, false);
    entries.push_back({std::move(key.buffer()), kv[1]});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  enc.mapping(entries.size());
  for (const Entry& e : entries) {
    enc.encoded(e.key);
    encode(enc, e.value, depth + 1, false);
  }
}

void encode(quorel::bundle::Encoder& enc, py::handle v, int depth, bool top_level) {
  if (depth > quorel::bundle::kMaxPayloadDepth) qpy::raise(PyExc_ValueError, "bundle payload is nested too deeply to digest");
  if (v.is_none()) {
    enc.none();
  } else if (PyBool_Check(v.ptr())) {
    enc.boolean(v.ptr() == Py_True);
  } else if (PyLong_Check(v.ptr())) {
    // int's own decimal form, also for subclasses whose str() says something else.
    py::object text = py::reinterpret_steal<py::object>(PyLong_Type.tp_repr(v.ptr()));
    if (!text) throw py::error_already_set();
    enc.integer(text.cast<std::string>());
  } else if (PyFloat_Check(v.ptr())) {
    enc.real(PyFloat_AsDouble(v.ptr()));
  } else if (PyUnicode_Check(v.ptr())) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(v.ptr(), &n);
    if (s == nullptr) throw py::error_already_set();
    enc.text(std::string_view(s, static_cast<size_t>(n)));
  } else if (PyBytes_Check(v.ptr())) {
    auto data = bytes_view(v);
    if (data.size() > kReleaseGilAbove) {
      // bytes are immutable and we hold a reference: safe to hash without the GIL.
      py::gil_scoped_release nogil;
      enc.bytes(data);
    } else {
      enc.bytes(data);
    }
  } else if (PyByteArray_Check(v.ptr())) {
    enc.bytes(std::span(reinterpret_cast<const std::uint8_t*>(PyByteArray_AsString(v.ptr())),
                        static_cast<size_t>(PyByteArray_Size(v.ptr()))));
  } else if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
    py::sequence seq = py::reinterpret_borrow<py::sequence>(v);
    if (PyList_Check(v.ptr())) enc.list(py::len(seq)); else enc.tuple(py::len(seq));
    for (py::handle item : seq) encode(enc, item, depth + 1, false);
  } else if (PyAnySet_Check(v.ptr())) {
    // Members in the order of their encodings, as mapping keys: a set has no order of its own.
    std::vector<std::vector<std::uint8_t>> members;
    for (py::handle item : v) {
      quorel::bundle::BufferEncoder member;
      encode(member, item, depth + 1, false);
      members.push_back(std::move(member.buffer()));
    }
    std::sort(members.begin(), members.end());
    enc.set(members.size(), PyFrozenSet_Check(v.ptr()));
    for (const auto& m : members) enc.encoded(m);
  } else if (PyDict_Check(v.ptr()) ||
             py::isinstance(v, py::module_::import("collections.abc").attr("Mapping"))) {
    encode_mapping(enc, v, depth, top_level);
  } else {
    qpy::raise(PyExc_TypeError, "cannot digest a bundle value of type " + type_name(v));
  }
}

std::string payload_digest(py::object payload) {
  quorel::bundle::HashEncoder enc;
  if (!PyDict_Check(payload.ptr()) &&
      !py::isinstance(payload, py::module_::import("collections.abc").attr("Mapping")))
    qpy::raise(PyExc_TypeError, "a bundle payload is a mapping, not " + type_name(payload));
  encode(enc, payload, 0, true);
  return enc.hex_digest();
}

py::tuple require_crypto() {
  try {
    py::module_ ed = py::module_::import("cryptography.hazmat.primitives.asymmetric.ed25519");
    return py::make_tuple(ed.attr("Ed25519PrivateKey"), ed.attr("Ed25519PublicKey"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    qpy::raise_from(e, PyExc_ImportError,
                    "Bundle signing requires the 'cryptography' package.\n"
                    "  Install it with: pip install cryptography");
  }
}

py::bytes load_key_bytes(py::object key) {
  if (py::isinstance<py::bytes>(key)) return py::reinterpret_borrow<py::bytes>(key);
  if (py::isinstance<py::bytearray>(key))
    return py::reinterpret_steal<py::bytes>(PyBytes_FromObject(key.ptr()));
  return qpy::read_file_bytes(key);
}

py::module_ self() { return py::module_::import("quorel_infer.signing"); }

std::string digest_now(py::object payload) {
  return self().attr("payload_digest")(payload).cast<std::string>();
}

bool key_file_holds(const std::string& path, std::span<const std::uint8_t> expected);

bool raw_key(py::handle key) { return py::isinstance<py::bytes>(key) || py::isinstance<py::bytearray>(key); }

// How a key is named in messages: its path, or a neutral phrase for raw bytes.
std::string key_name(py::handle key) { return raw_key(key) ? "the key given" : qpy::fspath(key); }

bool same_bytes(py::handle a, std::span<const std::uint8_t> b) {
  if (!py::isinstance<py::bytes>(a)) return false;
  auto av = bytes_view(a);
  return std::equal(av.begin(), av.end(), b.begin(), b.end());
}

// Both halves of a key pair are 32 bytes, so a public key offered for signing is known by what
// surrounds it: the ".pub" name key generation gives it, or being the very key the bundle's
// current signature names. Signing with one would leave a bundle that never verifies.
void refuse_public_key(py::handle key, std::span<const std::uint8_t> key_bytes, py::object payload) {
  const std::string name = key_name(key);
  if (!raw_key(key)) {
    const std::string base = quorel::fs::basename(name);
    if (base.size() > 4 && base.compare(base.size() - 4, 4, ".pub") == 0)
      qpy::raise(PyExc_RuntimeError,
                 "refusing to sign with " + name + ": it is a public key (a .pub file); sign with the private key of the pair");
  }
  if (payload.is_none()) return;
  py::object block = payload.attr("get")("signature");
  if (py::isinstance<py::dict>(block) && same_bytes(block.attr("get")("public_key"), key_bytes))
    qpy::raise(PyExc_RuntimeError, "refusing to sign with " + name +
                                       ": it is the public key this bundle is signed with; sign with the private key of the pair");
}

// Both halves of an Ed25519 key pair are 32 bytes; anything else is no key of either kind.
std::optional<std::string> key_size_fault(py::handle key, py::handle bytes, const char* half) {
  if (py::len(bytes) == quorel::crypto::kEd25519KeySize) return std::nullopt;
  return key_name(key) + " is not an Ed25519 " + half + " key (one is 32 bytes long, this is " +
         std::to_string(py::len(bytes)) + ")";
}

// The checks signing makes on its key, for a caller that must refuse a bad key before long work
// (training): readable, not a public key, 32 bytes.
void check_signing_key(py::object key) {
  py::bytes bytes = self().attr("_load_key_bytes")(key);
  refuse_public_key(key, bytes_view(bytes), py::none());
  if (auto fault = key_size_fault(key, bytes, "private")) qpy::raise(PyExc_ValueError, *fault);
}

py::dict sign_payload(py::object payload, py::object private_key) {
  self().attr("_require_crypto")();
  py::bytes key = self().attr("_load_key_bytes")(private_key);
  refuse_public_key(private_key, bytes_view(key), payload);
  if (auto fault = key_size_fault(private_key, key, "private")) qpy::raise(PyExc_ValueError, *fault);
  if (auto clash = qpy::clashing_file_keys(payload.attr("get")("files", py::dict())))
    qpy::raise(PyExc_RuntimeError, "refusing to sign a bundle payload: " + *clash);
  const std::string digest = digest_now(payload);
  auto key_span = bytes_view(key);
  std::span<const std::uint8_t> msg(reinterpret_cast<const std::uint8_t*>(digest.data()), digest.size());
  auto sig = quorel::crypto::ed25519_sign(key_span, msg);
  auto pub = quorel::crypto::ed25519_public_key(key_span);
  py::dict block;
  block["alg"] = kSigAlg;
  block["digest"] = digest;
  block["sig"] = py::bytes(reinterpret_cast<const char*>(sig.data()), sig.size());
  block["public_key"] = py::bytes(reinterpret_cast<const char*>(pub.data()), pub.size());
  block["scheme"] = std::string(quorel::bundle::kDigestScheme);
  return block;
}

// The checks both verifications share, up to the key: a present, well-formed block of our
// algorithm and digest scheme.
py::object checked_block(py::object payload, const char* not_signed_message) {
  py::object block = payload.attr("get")("signature");
  if (block.is_none() || !py::bool_(block)) qpy::raise(PyExc_RuntimeError, not_signed_message);
  if (!py::isinstance<py::dict>(block))
    qpy::raise(PyExc_RuntimeError, "bundle signature block is malformed — refusing to load");
  py::object alg = block.attr("get")("alg");
  if (!alg.equal(py::str(kSigAlg)))
    qpy::raise(PyExc_RuntimeError, "unsupported signature algorithm: " + qpy::repr(alg));
  if (!block.attr("get")("scheme").equal(py::str(std::string(quorel::bundle::kDigestScheme))))
    qpy::raise(PyExc_RuntimeError,
               "bundle was signed with an older digest scheme that does not cover its task table "
               "— re-sign it with 'quorel sign' to load it with verification");
  return block;
}

// A block entry that must be raw bytes: absent, none or empty gives empty bytes.
py::bytes block_bytes(py::object block, const char* key) {
  py::object v = block.attr("get")(key);
  if (v.is_none() || !py::bool_(v)) return py::bytes("");
  if (py::isinstance<py::bytes>(v)) return v;
  if (py::isinstance<py::bytearray>(v)) return py::reinterpret_steal<py::bytes>(PyBytes_FromObject(v.ptr()));
  qpy::raise(PyExc_RuntimeError, "bundle signature block is malformed — refusing to load");
}

void check_digest_and_signature(py::object payload, py::object block, py::bytes public_key) {
  const std::string digest = digest_now(payload);
  if (!block.attr("get")("digest").equal(py::str(digest)))
    qpy::raise(PyExc_RuntimeError, "bundle contents do not match its signed digest — tampered");
  py::bytes sig = block_bytes(block, "sig");
  std::span<const std::uint8_t> msg(reinterpret_cast<const std::uint8_t*>(digest.data()), digest.size());
  if (!quorel::crypto::ed25519_verify(bytes_view(public_key), msg, bytes_view(sig)))
    qpy::raise(PyExc_RuntimeError, "bundle signature is invalid — tampered or forged");
}

// A key pinned for verification that is really a private key: the one whose public half signed
// the bundle, or one whose ".pub" file beside it holds its public half.
bool is_private_key(py::handle key, std::span<const std::uint8_t> key_bytes, std::span<const std::uint8_t> embedded) {
  if (key_bytes.size() != quorel::crypto::kEd25519KeySize) return false;
  const quorel::crypto::Ed25519Key derived = quorel::crypto::ed25519_public_key(key_bytes);
  if (std::equal(derived.begin(), derived.end(), embedded.begin(), embedded.end())) return true;
  return !raw_key(key) && key_file_holds(key_name(key) + ".pub", derived);
}

bool verify_payload(py::object payload, py::object verify_key) {
  self().attr("_require_crypto")();
  const std::string not_signed =
      "bundle is not signed, but it was to be verified with " + key_name(verify_key) + " — refusing to load";
  py::object block = checked_block(payload, not_signed.c_str());
  py::bytes expected = self().attr("_load_key_bytes")(verify_key);
  // A pinned file of another size (a trailing line break, a key in text form) is no key at all.
  if (auto fault = key_size_fault(verify_key, expected, "public"))
    qpy::raise(PyExc_RuntimeError,
               *fault + ": the bundle was signed by a different key than the one you pinned — refusing to load");
  py::bytes embedded = block_bytes(block, "public_key");
  if (!embedded.equal(expected)) {
    if (is_private_key(verify_key, bytes_view(expected), bytes_view(embedded)))
      qpy::raise(PyExc_RuntimeError, key_name(verify_key) +
                                         " is a private key, not a public key — verify with the public key of the pair "
                                         "(the .pub file) and keep the private key secret; refusing to load");
    qpy::raise(PyExc_RuntimeError, "bundle was signed by a different key than " + key_name(verify_key) +
                                       ", the one you pinned — refusing to load");
  }
  check_digest_and_signature(payload, block, expected);
  return true;
}

py::bytes verify_self_signed(py::object payload) {
  self().attr("_require_crypto")();
  py::object block = checked_block(payload, "bundle is not signed");
  py::bytes embedded = block_bytes(block, "public_key");
  if (py::len(embedded) != quorel::crypto::kEd25519KeySize)
    qpy::raise(PyExc_RuntimeError, "bundle signature carries no valid ed25519 public key");
  check_digest_and_signature(payload, block, embedded);
  return embedded;
}

bool is_signed(py::object payload) {
  py::object block = payload.attr("get")("signature");
  return !block.is_none() && py::bool_(block);
}

// ---- key pair files -------------------------------------------------------------------------

void write_bytes(py::object path, py::bytes data) {
  auto span = bytes_view(data);
  std::string p = qpy::fspath(path);
  py::gil_scoped_release nogil;
  quorel::fs::write_file(p, span, /*sync=*/true);
}

bool restrict_to_owner(py::object path) {
  try {
    py::module_::import("os").attr("chmod")(path, 0600);
    return true;
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_OSError)) return false;
    throw;
  }
}

py::object inside_git_worktree(py::object path) {
  py::module_ os = py::module_::import("os");
  py::object ospath = os.attr("path");
  try {
    py::object d = ospath.attr("dirname")(ospath.attr("abspath")(path));
    py::object prev = py::none();
    while (py::bool_(d) && !d.equal(prev)) {
      if (ospath.attr("exists")(ospath.attr("join")(d, ".git")).cast<bool>()) return d;
      prev = d;
      d = ospath.attr("dirname")(d);
    }
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_OSError)) return py::none();
    throw;
  }
  return py::none();
}

bool key_file_holds(const std::string& path, std::span<const std::uint8_t> expected) {
  try {
    auto got = quorel::fs::read_file(path);
    return std::equal(got.begin(), got.end(), expected.begin(), expected.end());
  } catch (const quorel::OsError&) {
    return false;
  }
}

py::tuple generate_keypair(py::object out_path) {
  py::module_ me = self();
  me.attr("_require_crypto")();
  quorel::crypto::Ed25519Key priv = quorel::crypto::ed25519_generate();
  quorel::crypto::Ed25519Key pub = quorel::crypto::ed25519_public_key(priv);
  const std::string out = qpy::fspath(out_path);
  const std::string pub_path = out + ".pub";
  const std::string folder = quorel::fs::dirname(quorel::fs::abspath(out));
  if (!folder.empty()) quorel::fs::make_dirs(folder);
  // Never over an existing key: a private key lost to an overwrite would orphan every bundle
  // signed with it, a public one may be someone else's pinned key. Both keys are completed in
  // temporary files (the private one private from its creation) and only then renamed into
  // place, so a failed write (a full disk) leaves nothing at either final name to block the
  // next attempt.
  const auto refuse_existing = [&]() {
    qpy::raise_os_error(EEXIST, "refusing to overwrite an existing private key; move it away or choose another path", out);
  };
  const auto refuse_existing_pub = [&]() {
    qpy::raise_os_error(EEXIST, "refusing to overwrite an existing public key; move it away or choose another path",
                        pub_path);
  };
  // What is at a name and is no key (a folder, a device such as /dev/null) is said as what it is.
  const auto refuse_not_a_file = [](const std::string& path, const char* half) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return;
    const char* kind = S_ISDIR(st.st_mode) ? "a folder" : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                     : S_ISFIFO(st.st_mode) ? "a named pipe" : "a special file";
    qpy::raise_os_error(S_ISDIR(st.st_mode) ? EISDIR : EEXIST,
                        std::string("is ") + kind + ", not a file a " + half + " key can be written to; choose a new file name",
                        path);
  };
  refuse_not_a_file(out, "private");
  refuse_not_a_file(pub_path, "public");
  struct stat existing {};
  if (::lstat(out.c_str(), &existing) == 0) refuse_existing();
  if (::lstat(pub_path.c_str(), &existing) == 0) refuse_existing_pub();
  quorel::fs::AtomicFile priv_file(out, 0600);
  quorel::fs::AtomicFile pub_file(pub_path);
  {
    py::gil_scoped_release nogil;
    priv_file.write(priv);
  }
  const std::string priv_temp = priv_file.temp_path();
  const bool is_protected = me.attr("_restrict_to_owner")(py::str(priv_temp)).cast<bool>();
  if (!key_file_holds(priv_temp, priv)) {
    me.attr("_write_bytes")(py::str(priv_temp), py::bytes(reinterpret_cast<const char*>(priv.data()), priv.size()));
    if (!key_file_holds(priv_temp, priv))
      qpy::raise_os_error(EIO, "the private key could not be written intact", out);
  }
  std::fill(priv.begin(), priv.end(), 0);
  {
    py::gil_scoped_release nogil;
    pub_file.write(pub);
  }
  // Renamed into place only where nothing is, a link included: what appeared meanwhile is refused
  // as if it had been there from the start.
  const auto commit_key = [](quorel::fs::AtomicFile& file, const auto& refuse) {
    try {
      py::gil_scoped_release nogil;
      file.commit_new();
    } catch (const quorel::OsError& e) {
      if (e.err == EEXIST) refuse();
      throw;
    }
  };
  commit_key(priv_file, refuse_existing);
  if (!is_protected)
    qpy::eprint("WARNING: could not restrict permissions on the private key " + qpy::repr(out) +
                ". Protect it manually — anyone who can read it can forge signed bundles.");
  py::object repo = me.attr("_inside_git_worktree")(out_path);
  if (!repo.is_none())
    qpy::eprint("WARNING: the private key " + qpy::repr(out) + " is inside a git repository (" +
                qpy::str(repo) + "). Never commit it - .gitignore it. Anyone who can read it can forge signed bundles.");
  try {
    commit_key(pub_file, refuse_existing_pub);
  } catch (const std::exception&) {  // error_already_set included
    ::unlink(out.c_str());  // a private key without its public half is no pair
    throw;
  }
  return py::make_tuple(out_path, py::str(pub_path));
}

void register_signing(py::module_& m) {
  m.attr("SIG_ALG") = kSigAlg;
  m.def("payload_digest", &payload_digest, "payload"_a);
  m.def("sign_payload", &sign_payload, "payload"_a, "private_key"_a);
  m.def("verify_payload", &verify_payload, "payload"_a, "verify_key"_a);
  m.def("verify_self_signed", &verify_self_signed, "payload"_a);
  m.def("is_signed", &is_signed, "payload"_a);
  m.def("_load_key_bytes", &load_key_bytes, "key"_a);
  m.def("_check_signing_key", &check_signing_key, "key"_a);
  m.def("_require_crypto", &require_crypto);
  m.def("generate_keypair", &generate_keypair, "out_path"_a);
  m.def("_write_bytes", &write_bytes, "path"_a, "data"_a);
  m.def("_restrict_to_owner", &restrict_to_owner, "path"_a);
  m.def("_inside_git_worktree", &inside_git_worktree, "path"_a);
}

}  // namespace

QUOREL_SUBMODULE("quorel_infer", "signing", register_signing, nullptr);
