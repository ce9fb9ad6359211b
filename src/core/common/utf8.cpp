/*
 * Validates UTF-8 in one forward pass, skipping ASCII in eight-byte words and checking other
 * sequences by their lead byte.
 */
#include "core/common/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace quorel {

std::size_t find_invalid_utf8(std::string_view text, std::string* reason, bool surrogates) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size(), i = 0;
  // Captures i by reference; i only moves past whole sequences, so the offset returned is that of
  // the lead byte, even when a later byte is at fault.
  auto bad = [&](const char* why) {
    if (reason) *reason = why;
    return i;
  };
  while (i < n) {
    // Fast path over ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    // These bounds apply to the second byte only. They refuse overlong forms (E0 80 80),
    // surrogates (ED A0 80) and values past U+10FFFF (F4 90 80 80).
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED && !surrogates) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return bad("invalid start byte");
    }
    if (i + 1 >= n) return bad("unexpected end of data");
    if (s[i + 1] < lo || s[i + 1] > hi) return bad("invalid continuation byte");
    for (std::size_t k = 2; k < len; ++k) {
      if (i + k >= n) return bad("unexpected end of data");
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return bad("invalid continuation byte");
    }
    i += len;
  }
  return std::string_view::npos;
}

}  // namespace quorel
