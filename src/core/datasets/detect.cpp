// Format detection: sniffing an XML file by its root start tag, a JSON file by its keys,
// and a folder by its layout.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>

#include <pugixml.hpp>

#include "core/common/errors.hpp"
#include "core/datasets/json.hpp"
#include "core/datasets/readers.hpp"
#include "core/datasets/util.hpp"

namespace quorel::datasets {

using detail::is_directory;
using detail::is_regular_file;

// An absolute `b` replaces `a` outright, and no slash is doubled: "d" and "d/" joined with "x"
// both give "d/x". An empty `a` returns `b` unchanged, so names found in the current folder stay
// relative.
std::string join_path(const std::string& a, const std::string& b) {
  if (!b.empty() && b[0] == '/') return b;
  if (a.empty() || a.back() == '/') return a + b;
  return a + "/" + b;
}

// Matches names in one folder without descending into it. A folder that cannot be opened gives an
// empty list, the same as one with no match, so callers can probe an optional subfolder without
// testing for it first. The suffix comparison is case-sensitive: ".xml" does not match "A.XML".
std::vector<std::string> glob_suffix(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // Leaves out hidden files and also the "." and ".." entries that readdir returns.
    if (name.empty() || name[0] == '.') continue;
    // The length test has to come first: the sizes are unsigned, so subtracting a longer suffix
    // from a short name would wrap around.
    if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    out.push_back(join_path(dir, name));
  }
  ::closedir(d);
  // readdir promises no order. Sorting makes the file that detect_format settles on the same from
  // run to run.
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

// Bytes from 0x80 up count as letters without being decoded, so a UTF-8 name passes whole. The
// unsigned parameter also keeps std::isalpha within its permitted argument range.
bool name_start(unsigned char c) { return std::isalpha(c) || c == '_' || c == ':' || c >= 0x80; }
bool name_char(unsigned char c) { return name_start(c) || std::isdigit(c) || c == '-' || c == '.'; }

// `found` means the start tag is complete, `none` settles that the file is not recognised, and
// `need_more` means the text stopped where a longer prefix could still decide.
enum class Scan { found, none, need_more };

struct RootTag {
  std::string name;
  bool default_ns = false;  // a non-empty xmlns="..." on the root
};

// Checks an attribute value for a raw '<' and for references other than the five predefined names
// or a '#' form. "a &amp; b" and "&#38;" pass, while "&nbsp;" and an '&' with no ';' after it
// fail.
bool valid_refs(std::string_view v) {
  for (std::size_t k = 0; k < v.size(); ++k) {
    if (v[k] == '<') return false;
    if (v[k] != '&') continue;
    std::size_t semi = v.find(';', k);
    if (semi == std::string_view::npos) return false;
    std::string_view ref = v.substr(k + 1, semi - k - 1);
    if (ref != "lt" && ref != "gt" && ref != "amp" && ref != "apos" && ref != "quot") {
      if (ref.size() < 2 || ref[0] != '#') return false;
    }
    // Resumes at the semicolon, and the loop's own increment steps past it.
    k = semi;
  }
  return true;
}

// Reads the prolog and the root start tag the way an incremental parser reports its first
// start event: anything malformed before the tag's end makes the file unrecognised.
Scan scan_root(std::string_view t, bool at_eof, RootTag& out) {
  // Each call starts again at byte 0, so after need_more the caller passes a longer prefix of the
  // same file and carries no position over.
  std::size_t p = 0;
  if (t.size() >= 3 && t.substr(0, 3) == "\xEF\xBB\xBF") p = 3;
  bool first = true;
  // At the end of the file no further text can complete an open construct, so need_more turns into
  // none. This is what guarantees that the read loop in sniff_xml ends.
  auto more = [&]() { return at_eof ? Scan::none : Scan::need_more; };
  while (true) {
    while (p < t.size() && (t[p] == ' ' || t[p] == '\t' || t[p] == '\n' || t[p] == '\r')) {
      ++p;
      first = false;
    }
    if (p >= t.size()) return more();
    if (t[p] != '<') return Scan::none;  // text before the root element
    if (t.compare(p, 2, "<?") == 0) {
      std::size_t e = t.find("?>", p + 2);
      if (e == std::string_view::npos) return more();
      std::string target;
      for (std::size_t k = p + 2; k < e && name_char(static_cast<unsigned char>(t[k])); ++k) target += t[k];
      if (target.empty()) return Scan::none;
      std::string lt = detail::lower(target);
      // A target of "xml", in any letter case, is accepted only as the very first thing: at offset
      // 0, or at 3 after a BOM. Since '-' is a name character, "xml-stylesheet" is a different
      // target and may come later.
      if (lt == "xml" && !(first && p == (t.substr(0, 3) == "\xEF\xBB\xBF" ? 3u : 0u))) return Scan::none;
      p = e + 2;
      first = false;
      continue;
    }
    first = false;
    if (t.compare(p, 4, "<!--") == 0) {
      std::size_t e = t.find("-->", p + 4);
      if (e == std::string_view::npos) return more();
      p = e + 3;
      continue;
    }
    if (t.compare(p, 9, "<!DOCTYPE") == 0) {
      // A '>' ends the DOCTYPE only outside quotes and outside the bracketed subset. In <!DOCTYPE
      // a [<!ENTITY b "x>y">]> the first two are passed over and the last one ends it.
      int bracket = 0;
      char quote = 0;
      std::size_t k = p + 9;
      for (; k < t.size(); ++k) {
        char c = t[k];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '[') {
          ++bracket;
        } else if (c == ']') {
          --bracket;
        } else if (c == '>' && bracket <= 0) {
          break;
        }
      }
      if (k >= t.size()) return more();
      p = k + 1;
      continue;
    }
    if (p + 1 >= t.size()) return more();
    if (!name_start(static_cast<unsigned char>(t[p + 1]))) return Scan::none;
    std::size_t k = p + 1;
    while (k < t.size() && name_char(static_cast<unsigned char>(t[k]))) ++k;
    // A name that touches the end of the buffer may be cut short: "<annotation" can still become
    // "<annotations", which is another format.
    if (k >= t.size()) return more();
    out.name = std::string(t.substr(p + 1, k - p - 1));
    std::set<std::string> seen;
    while (true) {
      // Remembers where the whitespace began, so that the check below can require some before an
      // attribute: a="1"b="2" is rejected.
      std::size_t ws = k;
      while (k < t.size() && (t[k] == ' ' || t[k] == '\t' || t[k] == '\n' || t[k] == '\r')) ++k;
      if (k >= t.size()) return more();
      if (t[k] == '>') return Scan::found;
      if (t[k] == '/') {
        if (k + 1 >= t.size()) return more();
        // A self-closing root still counts as found, but a '/' followed by anything except '>' is
        // malformed.
        return t[k + 1] == '>' ? Scan::found : Scan::none;
      }
      if (k == ws || !name_start(static_cast<unsigned char>(t[k]))) return Scan::none;
      std::size_t a = k;
      while (k < t.size() && name_char(static_cast<unsigned char>(t[k]))) ++k;
      if (k >= t.size()) return more();
      std::string attr(t.substr(a, k - a));
      // XML forbids repeating an attribute within one tag, so a second insert of the same name
      // rejects the file.
      if (!seen.insert(attr).second) return Scan::none;
      while (k < t.size() && (t[k] == ' ' || t[k] == '\t' || t[k] == '\n' || t[k] == '\r')) ++k;
      if (k >= t.size()) return more();
      if (t[k] != '=') return Scan::none;
      ++k;
      while (k < t.size() && (t[k] == ' ' || t[k] == '\t' || t[k] == '\n' || t[k] == '\r')) ++k;
      if (k >= t.size()) return more();
      char q = t[k];
      if (q != '"' && q != '\'') return Scan::none;
      std::size_t e = t.find(q, k + 1);
      if (e == std::string_view::npos) return more();
      std::string_view val = t.substr(k + 1, e - k - 1);
      if (!valid_refs(val)) return Scan::none;
      // The whole attribute name is compared, so a prefixed declaration such as xmlns:x does not
      // count, and neither does an empty xmlns, which declares no default namespace.
      if (attr == "xmlns" && !val.empty()) out.default_ns = true;
      k = e + 1;
    }
  }
}

struct FileCloser {
  // unique_ptr does not call its deleter for a null pointer, so a failed fopen never reaches
  // fclose.
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Root tag of a document in an encoding other than UTF-8: parse it whole.
std::optional<RootTag> root_by_full_parse(const std::string& path) {
  // pugixml works out the encoding from the first bytes and converts to UTF-8, so the name can be
  // compared with the same plain strings that scan_root's result is.
  std::string data = detail::read_text_file(path);
  pugi::xml_document doc;
  if (!doc.load_buffer(data.data(), data.size())) return std::nullopt;
  pugi::xml_node root = doc.document_element();
  if (!root) return std::nullopt;
  RootTag tag;
  tag.name = root.name();
  pugi::xml_attribute ns = root.attribute("xmlns");
  // A missing attribute converts to false, which leaves default_ns unset just as an empty value
  // does.
  tag.default_ns = ns && *ns.value();
  return tag;
}

}  // namespace

// Reads a growing prefix until scan_root can decide, so a large file usually costs one small read.
// Open and read failures throw; nullopt means the file was read but its root is not a known one.
std::optional<std::string> sniff_xml(const std::string& path) {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) throw_errno("open", path);
  std::string buf;
  std::size_t chunk = 16 * 1024;
  bool eof = false;
  RootTag tag;
  std::optional<RootTag> found;
  while (true) {
    std::size_t old = buf.size();
    buf.resize(old + chunk);
    std::size_t got = std::fread(buf.data() + old, 1, chunk, f.get());
    if (got < chunk) {
      if (std::ferror(f.get())) throw_errno("read", path);
      eof = true;
    }
    // Trims the buffer to what was really read, or the zero padding from the resize would be
    // scanned as text.
    buf.resize(old + got);
    if (buf.size() >= 2) {
      auto b0 = static_cast<unsigned char>(buf[0]), b1 = static_cast<unsigned char>(buf[1]);
      // FE FF and FF FE are byte order marks, and a zero among the first two bytes is how ASCII
      // characters look in wider encodings without one. scan_root compares single bytes, so these
      // files go to the full parser.
      if ((b0 == 0xFE && b1 == 0xFF) || (b0 == 0xFF && b1 == 0xFE) || b0 == 0 || b1 == 0) {
        found = root_by_full_parse(path);
        break;
      }
    }
    Scan s = scan_root(buf, eof, tag);
    if (s == Scan::found) {
      found = tag;
      break;
    }
    if (s == Scan::none) return std::nullopt;
    // Blocks of 16, 32 and 64 KB give prefixes of 16, 48 and 112 KB. Because every scan restarts
    // at the beginning, doubling keeps the total work proportional to the prefix finally needed.
    chunk *= 2;
  }
  if (!found) return std::nullopt;
  // A default namespace makes the root a different element from the plain name compared below.
  if (found->default_ns) return std::nullopt;
  if (found->name == "annotations") return std::string(kFormatCvat);
  if (found->name == "annotation") return std::string(kFormatVoc);
  return std::nullopt;
}

std::optional<std::string> sniff_json(const std::string& path) { return sniff_json(path, nullptr); }

// Validates the whole text, then judges by its top-level keys. `why` is filled for bad UTF-8 or
// bad JSON and left untouched when valid JSON merely has unfamiliar keys.
std::optional<std::string> sniff_json(const std::string& path, std::string* why) {
  std::string text = detail::read_text_file(path);
  // Must precede the parse, because the JSON parser refuses text that starts with a BOM.
  detail::strip_utf8_bom(text);
  if (const auto bad = find_invalid_utf8(text); bad != std::string_view::npos) {
    if (why) *why = "it is not UTF-8 text (an invalid byte at offset " + std::to_string(bad) + ")";
    return std::nullopt;
  }
  std::optional<std::vector<std::string>> keys;
  try {
    keys = json::top_level_keys(text);
  } catch (const json::ParseError& e) {
    // Too deep to read is no reason to take the file for something else.
    if (e.too_deep) throw InvalidArgument(path + ": " + e.what());
    // Worded as the interpreter's decoder words it (the reader's own error, with --format).
    if (why)
      *why = std::string("it is not valid JSON: ") + e.what() + ": line " + std::to_string(e.line) + " column " +
             std::to_string(e.col) + " (char " + std::to_string(e.pos) + ")";
    return std::nullopt;
  }
  if (!keys) return std::nullopt;
  auto has = [&](const char* k) { return std::find(keys->begin(), keys->end(), k) != keys->end(); };
  // Tested first, so a file that has "shapes" is LabelMe even if it also has "images" and
  // "annotations".
  if (has("shapes")) return std::string(kFormatLabelme);
  if (has("images") && has("annotations")) return std::string(kFormatCoco);
  return std::nullopt;
}

namespace {

// What a folder that fits no layout looks like, when it is a known export the readers take
// another way: a COCO export keeps its JSON under annotations/, a darknet-style YOLO export
// lists its classes in obj.names instead of a data.yaml.
std::string directory_hint(const std::string& path) {
  // This runs while an error message is being built, so a file that cannot be sniffed is skipped
  // rather than allowed to replace that error with its own.
  for (const auto& f : glob_suffix(join_path(path, "annotations"), ".json")) {
    std::optional<std::string> fmt;
    try {
      fmt = sniff_json(f);
    } catch (const std::exception&) {
      continue;
    }
    if (fmt && *fmt == kFormatCoco)
      return "\nIt holds COCO JSON in " + f + ": give that file as the dataset.";
  }
  if (is_regular_file(join_path(path, "obj.names")) || is_regular_file(join_path(path, "obj.data")))
    return "\nIt looks like a darknet-style YOLO export (obj.data / obj.names), which is not read: add a data.yaml "
           "with the class names and the image folders (images/ + labels/).";
  return "";
}

}  // namespace

// Returns a format or throws. Files are judged by extension, with XML and JSON also opened;
// folders are judged by layout before any file inside is read, so the order of the tests decides
// when several fit.
std::string detect_format(const std::string& path) {
  if (is_regular_file(path)) {
    std::string ext = detail::lower(detail::splitext(path).second);
    if (ext == ".yaml" || ext == ".yml") return kFormatYolo;
    if (ext == ".xml") {
      if (auto f = sniff_xml(path)) return *f;
    }
    // A .json that does not parse says where, as the reader would with the format forced.
    std::string broken;
    if (ext == ".json") {
      if (auto f = sniff_json(path, &broken)) return *f;
    }
    throw InvalidArgument("Unrecognized dataset file: " + path +
                          "\nExpected a CVAT XML (<annotations> root), COCO JSON (images+annotations keys), "
                          "LabelMe JSON (shapes key), Pascal VOC XML (<annotation> root), or a YOLO data.yaml." +
                          (broken.empty() ? std::string() : "\n" + path + ": " + broken));
  }
  if (is_directory(path)) {
    for (const char* n : {"data.yaml", "data.yml", "dataset.yaml"})
      if (is_regular_file(join_path(path, n))) return kFormatYolo;
    if (is_directory(join_path(path, "images")) && is_directory(join_path(path, "labels"))) return kFormatYolo;
    if (!glob_suffix(join_path(path, "Annotations"), ".xml").empty()) return kFormatVoc;
    // The first recognised file, in name order, decides for the whole folder, and XML files are
    // tried before JSON ones. Unrecognised files are passed over, but an exception from a sniffer
    // ends the search.
    for (const auto& f : glob_suffix(path, ".xml"))
      if (auto fmt = sniff_xml(f)) return *fmt;
    for (const auto& f : glob_suffix(path, ".json"))
      if (auto fmt = sniff_json(f)) return *fmt;
    throw InvalidArgument("Unrecognized dataset directory: " + path +
                          "\nExpected a YOLO layout (data.yaml, or images/ + labels/), a folder of Pascal VOC "
                          "XMLs (or Annotations/*.xml), or a folder of LabelMe JSONs; also tried CVAT XML and "
                          "COCO JSON files directly in the folder." + directory_hint(path));
  }
  struct stat st {};
  // Something that exists but is neither a file nor a folder, such as a socket, is reported
  // differently from a missing path.
  if (::stat(path.c_str(), &st) == 0) throw InvalidArgument("Dataset path is not a regular file or folder: " + path);
  throw PathNotFound("Dataset path not found: " + path);
}

}  // namespace quorel::datasets
