/*
 * Applies the naming rules of bundles and of the keys inside them. Two kinds of check work
 * together: key_parts judges a key's text alone and underlies key_text_safe, normal_key,
 * clashing_keys and safe_dest, while inside_key and safe_dest also resolve paths on disk and
 * compare the results with the root folder. inside_key turns a path into a key for storing, and
 * safe_dest turns a key back into a path for unpacking.
 */
#include "core/bundle/file_keys.hpp"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "core/common/errors.hpp"
#include "core/fs/files.hpp"

namespace quorel::bundle {

namespace {

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string_view strip_ws(std::string_view s) {
  // str.strip(): Unicode whitespace of the ASCII range is what names meet in practice.
  constexpr std::string_view ws = " \t\n\r\x0b\x0c\x1c\x1d\x1e\x1f\x85";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Tests for "../" with its slash, so a folder whose name merely starts with two dots, such as
// "..cache/x", still counts as inside.
bool key_escapes_upward(const std::string& rel) {
  return rel == ".." || rel.rfind("../", 0) == 0 || (!rel.empty() && rel[0] == '/');
}

}  // namespace

std::string kind_for(std::string_view key) {
  size_t slash = key.rfind('/');
  std::string_view last = slash == std::string_view::npos ? key : key.substr(slash + 1);
  if (last == "best_seg.pt" || last == "best_polygon_seg.pt") return "seg";
  if (last == "best.pt") {
    // The pattern begins with a slash, so "train" must have a folder before it:
    // "run/train/weights/best.pt" is "yolo", while "run/best.pt" is "tag".
    return key.find("/train/weights/") != std::string_view::npos ? "yolo" : "tag";
  }
  return "unknown";
}

std::optional<std::string> clean_bundle_name(std::string_view name) {
  if (name.empty()) return std::nullopt;
  // Backslashes become slashes before trailing ones are dropped and the last part is cut out, so
  // both separators behave alike: " out\Model.PT/ " ends as "Model.PT". A name of blanks alone
  // throws further down, unlike the empty name above.
  std::string s(strip_ws(name));
  for (char& c : s)
    if (c == '\\') c = '/';
  while (!s.empty() && s.back() == '/') s.pop_back();
  size_t slash = s.rfind('/');
  std::string base = slash == std::string::npos ? s : s.substr(slash + 1);
  if (base.empty() || base == "." || base == ".." || base.find(':') != std::string::npos)
    throw InvalidArgument("");
  // The lowercase copy serves only the ending test; the returned name keeps its own case.
  std::string lower = base;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (!ends_with(lower, ".pt")) base += ".pt";
  return base;
}

bool bundle_name_has_folder(std::string_view name) {
  return name.find_first_of("/\\") != std::string_view::npos;
}

std::string bundle_name_from_id(std::string_view id) {
  // Spelled-out ASCII ranges do not depend on the locale, as isalnum would.
  auto portable = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  };
  if (id.empty() || !std::all_of(id.begin(), id.end(), portable)) throw InvalidArgument("");
  return "quorel_" + std::string(id) + ".pt";
}

std::string previous_bundle_name(std::string_view name) {
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (!ends_with(lower, ".pt")) return std::string(name) + ".previous";
  // Cuts the ending from the original text, so its case survives: "Model.PT" becomes
  // "Model.previous.PT".
  return std::string(name.substr(0, name.size() - 3)) + ".previous" + std::string(name.substr(name.size() - 3));
}

std::string relkey(std::string_view path, std::string_view root) {
  return fs::relpath(path, root);
}

std::optional<std::string> inside_key(std::string_view path, std::string_view root) {
  const std::string real_path = fs::realpath(path);
  const std::string real_root = fs::realpath(root);
  // Whatever the spelling, the bytes stored must come from inside the run folder.
  if (!fs::is_within(real_path, real_root)) return std::nullopt;
  // The spelling given is tried first, so a key keeps the folder names the caller used. The
  // resolved pair serves when that spelling leads out of the root or relkey refuses it, for
  // example when only one of the two paths goes through a link.
  const std::pair<std::string, std::string> pairs[] = {
      {std::string(path), std::string(root)}, {real_path, real_root}};
  for (const auto& [p, r] : pairs) {
    std::string rel;
    try {
      rel = relkey(p, r);
    } catch (const InvalidArgument&) {
      continue;
    }
    if (key_escapes_upward(rel)) continue;
    return rel;
  }
  return std::nullopt;
}

namespace {

// The pieces of a key that judges safe on its text alone; nullopt for an unsafe key.
std::optional<std::vector<std::string_view>> key_parts(std::string_view key) {
  if (key.empty() || key[0] == '/' || key[0] == '\\') return std::nullopt;
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The bound includes key.size() so that the piece after the last slash is handled too. "./a//b/"
  // yields ".", "a", "", "b" and "", of which only "a" and "b" are kept.
  while (i <= key.size()) {
    size_t j = key.find('/', i);
    if (j == std::string_view::npos) j = key.size();
    std::string_view piece = key.substr(i, j - i);
    if (!piece.empty() && piece != ".") parts.push_back(piece);
    i = j + 1;
  }
  if (parts.empty()) return std::nullopt;
  for (auto piece : parts)
    if (piece == ".." || piece.find(':') != std::string_view::npos ||
        piece.find('\\') != std::string_view::npos || piece.find('\0') != std::string_view::npos)
      return std::nullopt;
  return parts;
}

}  // namespace

bool key_text_safe(std::string_view key) { return key_parts(key).has_value(); }

std::optional<std::string> normal_key(std::string_view key) {
  auto parts = key_parts(key);
  if (!parts) return std::nullopt;
  std::string out;
  for (auto piece : *parts) {
    if (!out.empty()) out.push_back('/');
    out.append(piece);
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> clashing_keys(std::span<const std::string> keys) {
  // emplace keeps the first index for a normal form, so a repeat finds the earlier key and the
  // pair comes back in payload order.
  std::unordered_map<std::string, std::size_t> files;  // normal form -> index of its key
  std::vector<std::string> normal(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto n = normal_key(keys[i]);
    if (!n) continue;
    normal[i] = *n;
    auto [it, fresh] = files.emplace(*n, i);
    if (!fresh) return std::pair{keys[it->second], keys[i]};
  }
  // Every folder a file lies in, against the files: linear in the keys' total length.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // This needs a second pass because a file may be listed after keys that use its name as a
    // folder. For "a/b/c" then "a", the prefix "a" finds the second key and the pair is "a" and
    // "a/b/c". Unsafe keys left an empty string here, which has no slash and is passed over.
    const std::string& n = normal[i];
    for (std::size_t slash = n.find('/'); slash != std::string::npos; slash = n.find('/', slash + 1)) {
      auto it = files.find(n.substr(0, slash));
      if (it != files.end()) return std::pair{keys[it->second], keys[i]};
    }
  }
  return std::nullopt;
}

SafeDest safe_dest(std::string_view into_dir, std::string_view key) {
  const std::string root = fs::realpath(into_dir);
  auto parts = key_parts(key);
  if (!parts) return {KeyVerdict::unsafe, {}};
  std::string joined = root;
  for (auto piece : *parts) {
    // A root of "/" already ends in a slash, so none is added and the result is "/a", not "//a".
    if (joined.back() != '/') joined.push_back('/');
    joined.append(piece);
  }
  // Resolving again after the join catches a link below the root that leads elsewhere, which the
  // text check cannot see.
  std::string dst = fs::realpath(joined);
  if (!fs::is_within(dst, root)) return {KeyVerdict::escapes, {}};
  return {KeyVerdict::ok, dst};
}

}  // namespace quorel::bundle
