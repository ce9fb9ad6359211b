// Writing the files the archive and checkpoint readers take, for tests: stored zip archives laid
// out as torch writes them, pickles opcode by opcode, and small torch-style checkpoints.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/archive/zip.hpp"

namespace quorel::testing {

inline void put16(std::vector<std::uint8_t>& b, unsigned v) {
  b.push_back(v & 0xFF);
  b.push_back((v >> 8) & 0xFF);
}
inline void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}
inline void put(std::vector<std::uint8_t>& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }

// A central-directory entry named `name` for the bytes of member number `member`.
struct Alias {
  std::string name;
  std::size_t member;
};

// A stored zip archive of the given members, laid out as torch and Python's zipfile write them;
// `extra` pads each local header (torch aligns its members that way). `aliases` adds directory
// entries that point at members already written.
inline std::vector<std::uint8_t> make_zip(const std::vector<std::pair<std::string, std::string>>& members,
                                          std::size_t extra = 0, std::uint16_t method = 0,
                                          const std::vector<Alias>& aliases = {}) {
  std::vector<std::uint8_t> z, cd;
  std::vector<std::uint32_t> offsets, crcs;
  auto central = [&](const std::string& name, std::uint32_t crc, std::size_t size, std::uint32_t offset) {
    put32(cd, 0x02014b50);
    put16(cd, 20);
    put16(cd, 20);
    put16(cd, 0);
    put16(cd, method);
    put32(cd, 0);
    put32(cd, crc);
    put32(cd, static_cast<std::uint32_t>(size));
    put32(cd, static_cast<std::uint32_t>(size));
    put16(cd, static_cast<unsigned>(name.size()));
    put16(cd, 0);
    put16(cd, 0);
    put16(cd, 0);
    put16(cd, 0);
    put32(cd, 0);
    put32(cd, offset);
    put(cd, name);
  };
  for (const auto& [name, data] : members) {
    const std::uint32_t offset = static_cast<std::uint32_t>(z.size());
    const std::uint32_t crc = archive::crc32({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
    offsets.push_back(offset);
    crcs.push_back(crc);
    put32(z, 0x04034b50);
    put16(z, 20);
    put16(z, 0);
    put16(z, method);
    put32(z, 0);
    put32(z, crc);
    put32(z, static_cast<std::uint32_t>(data.size()));
    put32(z, static_cast<std::uint32_t>(data.size()));
    put16(z, static_cast<unsigned>(name.size()));
    put16(z, static_cast<unsigned>(extra));
    put(z, name);
    z.insert(z.end(), extra, 0);
    put(z, data);
    central(name, crc, data.size(), offset);
  }
  for (const Alias& a : aliases) central(a.name, crcs.at(a.member), members.at(a.member).second.size(), offsets.at(a.member));
  const std::size_t count = members.size() + aliases.size();
  const std::uint32_t cd_off = static_cast<std::uint32_t>(z.size());
  z.insert(z.end(), cd.begin(), cd.end());
  put32(z, 0x06054b50);
  put16(z, 0);
  put16(z, 0);
  put16(z, static_cast<unsigned>(count));
  put16(z, static_cast<unsigned>(count));
  put32(z, static_cast<std::uint32_t>(cd.size()));
  put32(z, cd_off);
  put16(z, 0);
  return z;
}

// A pickle written opcode by opcode (protocol 2 and up).
struct PickleWriter {
  std::string b = "\x80\x04";

  PickleWriter& op(char c) {
    b.push_back(c);
    return *this;
  }
  PickleWriter& none() { return op('N'); }
  PickleWriter& mark() { return op('('); }
  PickleWriter& integer(std::int64_t v) {
    if (v >= 0 && v < 256) {
      op('K');
      b.push_back(static_cast<char>(v));
    } else {
      op('\x8a');  // LONG1, 8 bytes
      b.push_back(8);
      for (int k = 0; k < 8; ++k) b.push_back(static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * k)) & 0xFF));
    }
    return *this;
  }
  PickleWriter& str(const std::string& s) {
    op('X');
    for (int k = 0; k < 4; ++k) b.push_back(static_cast<char>((s.size() >> (8 * k)) & 0xFF));
    b += s;
    return *this;
  }
  PickleWriter& global(const std::string& module, const std::string& name) {
    op('c');
    b += module + "\n" + name + "\n";
    return *this;
  }
  PickleWriter& put(std::uint32_t key) {
    op('r');
    for (int k = 0; k < 4; ++k) b.push_back(static_cast<char>((key >> (8 * k)) & 0xFF));
    return *this;
  }
  PickleWriter& get(std::uint32_t key) {
    op('j');
    for (int k = 0; k < 4; ++k) b.push_back(static_cast<char>((key >> (8 * k)) & 0xFF));
    return *this;
  }
  PickleWriter& stop() { return op('.'); }

  // collections.OrderedDict() with the key/value pairs written by `items` set on it.
  template <typename Items>
  PickleWriter& ordered_dict(Items&& items) {
    global("collections", "OrderedDict").op(')').op('R').mark();
    items(*this);
    return op('u');
  }
  // A saved module: NEWOBJ of `cls` with no arguments and BUILD of the state written by `state`.
  template <typename State>
  PickleWriter& module(const std::string& cls, State&& state) {
    const std::size_t dot = cls.rfind('.');
    global(cls.substr(0, dot), cls.substr(dot + 1)).op(')').op('\x81');
    state(*this);
    return op('b');
  }
  // A float32 tensor of `n` elements on storage `key` (which must hold n elements).
  PickleWriter& tensor(const std::string& key, std::int64_t n) {
    global("torch._utils", "_rebuild_tensor_v2").mark();
    mark().str("storage").global("torch", "FloatStorage").str(key).str("cpu").integer(n).op('t').op('Q');
    integer(0).integer(n).op('\x85').integer(1).op('\x85').op('\x89');
    ordered_dict([](PickleWriter&) {});
    return op('t').op('R');
  }
  std::vector<std::uint8_t> bytes() const { return {b.begin(), b.end()}; }
};

// The state of a module: its parameters (as written by `params`) and submodules (by `mods`).
template <typename Params, typename Mods>
void module_state(PickleWriter& w, Params&& params, Mods&& mods) {
  w.op('}').mark();
  w.str("_parameters").ordered_dict(params);
  w.str("_buffers").ordered_dict([](PickleWriter&) {});
  w.str("_modules").ordered_dict(mods);
  w.op('u');
}

// A checkpoint archive "ck/..." whose pickle is `pickle`, with float32 storages of the given
// element counts as members ck/data/0, ck/data/1, ...
inline std::vector<std::uint8_t> checkpoint_zip(const std::string& pickle, const std::vector<std::size_t>& storages = {}) {
  std::vector<std::pair<std::string, std::string>> members = {{"ck/data.pkl", pickle}, {"ck/byteorder", "little"}};
  for (std::size_t k = 0; k < storages.size(); ++k)
    members.emplace_back("ck/data/" + std::to_string(k), std::string(storages[k] * 4, '\0'));
  return make_zip(members);
}

}  // namespace quorel::testing
