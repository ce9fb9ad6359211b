/*
 * Gathers the sorted label list of a loaded dataset, and checks that a file's text is valid UTF-8
 * before a reader works on it.
 */
#include <cstring>
#include <set>
#include <unordered_set>

#include "core/datasets/records.hpp"

namespace quorel::datasets {

std::vector<std::string> collect_labels(const std::vector<ImageRecord>& images) {
  std::set<std::string> labels;
  // A text shared by many entries is compared once, not once per entry.
  std::unordered_set<const std::string*> seen;
  // Keyed by the text's address, so equal texts held separately both pass here and the ordered set
  // merges them.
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

void check_utf8(std::string_view text, const std::string& path) {
  std::string reason;
  std::size_t at = find_invalid_utf8(text, &reason);
  if (at == std::string_view::npos) return;
  std::size_t from = at;
  // At most four bytes from the fault on, fewer when the text ends sooner.
  std::string window(text.substr(from, std::min<std::size_t>(4, text.size() - from)));
  throw Utf8Error(path, window, at, reason);
}

}  // namespace quorel::datasets
