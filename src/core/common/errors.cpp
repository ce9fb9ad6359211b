/*
 * Makes raw bytes fit for error messages and turns errno into a typed exception.
 */
#include "core/common/errors.hpp"

#include <algorithm>
#include <cerrno>

namespace quorel {

std::string shown(std::string_view s) {
  std::string out;
  const std::size_t keep = std::min<std::size_t>(s.size(), 256);
  for (std::size_t i = 0; i < keep; ++i) {
    // Without the unsigned cast, bytes from 0x80 up could be negative and index outside hex.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      static const char hex[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  if (keep < s.size()) out += "... (" + std::to_string(s.size()) + " bytes)";
  return out;
}

void throw_errno(const std::string& what, const std::string& path) {
  // errno is read here, so nothing that may change it can run after the failed call.
  throw OsError(errno, what, path);
}

}  // namespace quorel
