/*
 * Decides by extension whether a name is an image, and lists a folder's images by putting each
 * entry's name through that test before asking for its file type.
 */
#include "core/images/image_set.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace quorel::images {

const std::vector<std::string>& image_extensions() {
  // Must stay sorted and lower case: is_image_name looks up a lowered extension here by binary
  // search, which can miss an entry that is out of order.
  static const std::vector<std::string> exts = {".bmp", ".jpeg", ".jpg", ".png", ".tif", ".tiff", ".webp"};
  return exts;
}

bool is_image_name(std::string_view name) {
  const size_t slash = name.find_last_of('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return false;
  // ".png" and "..png" are names without an extension, as splitext reads them.
  if (name.find_first_not_of('.') >= dot) return false;
  // Only ASCII letters are lowered, whatever the locale: "scans/B.JPG" becomes ".jpg" and matches.
  std::string ext(name.substr(dot));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const auto& exts = image_extensions();
  return std::binary_search(exts.begin(), exts.end(), ext);
}

std::vector<std::string> list_image_names(const std::string& dir) {
  namespace stdfs = std::filesystem;
  std::vector<std::string> out;
  std::error_code ec;
  stdfs::directory_iterator it(dir.empty() ? stdfs::path(".") : stdfs::path(dir), ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!is_image_name(name)) continue;
    // An entry whose type cannot be read is skipped instead of throwing.
    std::error_code e2;
    if (it->is_regular_file(e2)) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quorel::images
