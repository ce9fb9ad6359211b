#include <cstring>
#include <set>
#include <unordered_set>

#include "core/datasets/records.hpp"

namespace quorel::datasets {

std::vector<std::string> collect_labels(const std::vector<ImageRecord>& images) {
  std::set<std::string> labels;
  // A text shared by many entries is compared once, not once per entry.
  std::unordered_set<const std::string*> seen;
  auto add = [&](const Label& l) {
    if (seen.insert(&l.str()).second) labels.insert(l.str());
  };
  for (const auto& im : images) {
    for (const auto& e : im.bboxes) add(e.label);
    for (const auto& e : im.polygons) add(e.label);
    for (const auto& e : im.polylines) add(e.label);
    for (const auto& e : im.keypoints) add(e.label);
    for (const auto& e : im.tags) add(e.label);
  }
  return {labels.begin(), labels.end()};
}

std::size_t find_invalid_utf8(std::string_view text, std::string* reason) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size(), i = 0;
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
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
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

void check_utf8(std::string_view text, const std::string& path) {
  std::string reason;
  std::size_t at = find_invalid_utf8(text, &reason);
  if (at == std::string_view::npos) return;
  std::size_t from = at;
  std::string window(text.substr(from, std::min<std::size_t>(4, text.size() - from)));
  throw Utf8Error(path, window, at, reason);
}

}  // namespace quorel::datasets
