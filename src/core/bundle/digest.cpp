/*
 * Builds the nine-byte heads and floats of the encoding, a tag byte followed by eight big-endian
 * bytes, and passes them to raw().
 */
#include "core/bundle/digest.hpp"

#include <bit>
#include <cstring>

namespace quorel::bundle {

namespace {
void put_u64(std::uint8_t out[8], std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(v & 0xFF);
    v >>= 8;
  }
}
}  // namespace

void Encoder::sized(char t, std::uint64_t n) {
  std::uint8_t head[9];
  head[0] = static_cast<std::uint8_t>(t);
  put_u64(head + 1, n);
  raw(std::span<const std::uint8_t>(head, sizeof head));
}

// Encodes the exact bit pattern, so 0.0 and -0.0 differ.
void Encoder::real(double v) {
  std::uint8_t out[9];
  out[0] = 'D';
  put_u64(out + 1, std::bit_cast<std::uint64_t>(v));
  raw(std::span<const std::uint8_t>(out, sizeof out));
}

}  // namespace quorel::bundle
