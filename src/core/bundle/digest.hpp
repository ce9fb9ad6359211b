// The payload digest: SHA-256 over a typed, length-prefixed encoding of plain data, so that no
// two different payloads share an encoding (no piece can slide into its neighbour, no key can
// move between mappings) and mapping order does not matter.
//
// Encoding, every length and count an unsigned 64-bit big-endian integer:
//   none 'N' | true 'T' | false 'F' | integer 'I' len decimal-text | float 'D' 8 bytes IEEE-754
//   text 'S' len utf-8 | bytes 'B' len raw | list 'L' count items | tuple 'U' count items
//   mapping 'M' count, then (key, value) pairs in ascending order of the keys' encodings
//   set 'E' / frozenset 'Z' count, then the members in ascending order of their encodings.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/sha256.hpp"

namespace quorel::bundle {

// Deepest a payload's values nest for the digest (the payload itself is level 0); the reader
// refuses anything deeper, so every payload it hands out can be digested.
inline constexpr int kMaxPayloadDepth = 64;

// Domain tag fed before the payload, naming the encoding. Stored in the signature block too.
inline constexpr std::string_view kDigestScheme = "quorel-digest/v2";

// Writes the encoding of one value into a sink: a hasher, or a byte buffer (for mapping keys,
// which must be encoded before they can be sorted).
class Encoder {
 public:
  virtual ~Encoder() = default;
  void none() { tag('N'); }
  void boolean(bool v) { tag(v ? 'T' : 'F'); }
  void integer(std::string_view decimal) { sized('I', decimal.size()); raw(decimal); }
  void real(double v);
  void text(std::string_view utf8) { sized('S', utf8.size()); raw(utf8); }
  void bytes(std::span<const std::uint8_t> data) { sized('B', data.size()); raw(data); }
  void list(std::uint64_t count) { sized('L', count); }
  void tuple(std::uint64_t count) { sized('U', count); }
  void mapping(std::uint64_t count) { sized('M', count); }
  void set(std::uint64_t count, bool frozen) { sized(frozen ? 'Z' : 'E', count); }
  // Already-encoded bytes (a sorted key).
  void encoded(std::span<const std::uint8_t> data) { raw(data); }

 protected:
  virtual void raw(std::span<const std::uint8_t> data) = 0;

 private:
  void raw(std::string_view s) {
    raw(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  }
  void tag(char t) { raw(std::string_view(&t, 1)); }
  void sized(char t, std::uint64_t n);
};

class HashEncoder final : public Encoder {
 public:
  HashEncoder() { hasher_.update(kDigestScheme); hasher_.update(std::string_view("\0", 1)); }
  // Lowercase hexadecimal SHA-256 of everything encoded.
  std::string hex_digest() { auto d = hasher_.finish(); return crypto::to_hex(d); }

 protected:
  void raw(std::span<const std::uint8_t> data) override { hasher_.update(data); }

 private:
  crypto::Sha256 hasher_;
};

class BufferEncoder final : public Encoder {
 public:
  std::vector<std::uint8_t>& buffer() { return buf_; }

 protected:
  void raw(std::span<const std::uint8_t> data) override {
    buf_.insert(buf_.end(), data.begin(), data.end());
  }

 private:
  std::vector<std::uint8_t> buf_;
};

}  // namespace quorel::bundle
