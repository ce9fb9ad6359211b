#include "core/merge/cvat_merge.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cctype>
#include <cstring>
#include <unordered_map>

#include "core/common/errors.hpp"
#include "core/fs/files.hpp"

namespace quorel::merge {

namespace {

bool is_text(pugi::xml_node n) {
  return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata;
}

// Length of the valid XML 1.0 character at `s` (UTF-8), or 0 when it is not one: malformed or
// overlong UTF-8, surrogates, code points above U+10FFFF, U+FFFE/U+FFFF and the C0 controls
// other than tab, line feed and carriage return. The writer relies on this: anything it copies
// can be written as well-formed XML.
std::size_t xml_char_length(const unsigned char* s, const unsigned char* end) {
  const unsigned c = s[0];
  if (c < 0x80) return (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') ? 1 : 0;
  std::size_t len;
  std::uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
  else return 0;
  if (static_cast<std::size_t>(end - s) < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) return 0;
  return len;
}

bool blank(const char* text) {
  for (; *text; ++text)
    if (*text != ' ' && *text != '\t' && *text != '\n' && *text != '\r') return false;
  return true;
}

[[noreturn]] void malformed(const std::string& what) { throw XmlParseError(what, 0, 0); }

bool valid_code_point(std::uint64_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

// True when the text at `s` is a character reference ("&#10;", "&#x1F;") naming a character XML
// forbids. Any number of digits is read (leading zeros are legal): the value saturates past
// U+10FFFF, so a long reference can neither wrap round to an allowed character nor slip past
// as U+0000, which would cut the text short. A reference without its digits or its ";" is left
// to the parser, which keeps it as written.
bool bad_reference(const unsigned char* s, const unsigned char* end) {
  constexpr std::uint32_t kPastUnicode = 0x110000;
  const unsigned char* p = s + 2;
  const bool hex = p < end && *p == 'x';
  if (hex) ++p;
  std::uint32_t cp = 0;
  const unsigned char* digits = p;
  for (; p < end && *p != ';'; ++p) {
    int v = (*p >= '0' && *p <= '9') ? *p - '0'
            : (hex && *p >= 'a' && *p <= 'f') ? *p - 'a' + 10
            : (hex && *p >= 'A' && *p <= 'F') ? *p - 'A' + 10 : -1;
    if (v < 0) return false;
    cp = std::min<std::uint32_t>(cp * (hex ? 16 : 10) + static_cast<unsigned>(v), kPastUnicode);
  }
  if (p == digits || p >= end) return false;
  return !valid_code_point(cp);
}

// Offset of the first byte of a UTF-8 document that is not an XML character (malformed UTF-8,
// a forbidden control character, or a reference to one), or -1 when there is none. One pass
// over the raw bytes, before parsing: much cheaper than visiting every node afterwards.
std::ptrdiff_t first_invalid_byte(const unsigned char* data, std::size_t size) {
  const unsigned char* s = data;
  const unsigned char* end = data + size;
  if (size >= 3 && s[0] == 0xEF && s[1] == 0xBB && s[2] == 0xBF) s += 3;
  while (s < end) {
    const unsigned c = *s;
    if (c >= 0x20 && c < 0x80) {
      if (c == '&' && s + 1 < end && s[1] == '#' && bad_reference(s, end)) return s - data;
      ++s;
      continue;
    }
    std::size_t n = xml_char_length(s, end);
    if (n == 0) return s - data;
    s += n;
  }
  return -1;
}

// True when pugixml reads the buffer as UTF-8: no byte-order mark or zero bytes of a wider
// encoding, and no declaration naming another encoding.
bool reads_as_utf8(const std::vector<std::uint8_t>& b) {
  if (b.size() >= 2 && ((b[0] == 0xFE && b[1] == 0xFF) || (b[0] == 0xFF && b[1] == 0xFE))) return false;
  if (b.size() >= 2 && (b[0] == 0 || b[1] == 0)) return false;
  std::size_t start = (b.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) ? 3 : 0;
  std::string_view text(reinterpret_cast<const char*>(b.data()) + start, std::min<std::size_t>(b.size() - start, 256));
  if (text.substr(0, 5) != "<?xml") return true;
  std::string_view decl = text.substr(0, text.find("?>"));
  std::size_t at = decl.find("encoding");
  if (at == std::string_view::npos) return true;
  std::size_t q = decl.find_first_of("'\"", at);
  if (q == std::string_view::npos) return true;
  std::size_t q2 = decl.find(decl[q], q + 1);
  std::string name(decl.substr(q + 1, q2 == std::string_view::npos ? 0 : q2 - q - 1));
  for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return name == "utf-8" || name == "utf8" || name == "us-ascii" || name == "ascii";
}

// Calls visit(node, depth) for `top` (depth 1) and every node under it, depth first and
// without recursion, so a deeply nested input cannot exhaust the stack.
template <class Visit>
void walk(pugi::xml_node top, Visit visit) {
  pugi::xml_node n = top;
  int depth = 1;
  while (n) {
    visit(n, depth);
    if (pugi::xml_node c = n.first_child()) {
      n = c;
      ++depth;
      continue;
    }
    while (n != top && !n.next_sibling()) {
      n = n.parent();
      --depth;
    }
    if (n == top) break;
    n = n.next_sibling();
  }
}

bool invalid_text(const char* text) {
  return first_invalid_byte(reinterpret_cast<const unsigned char*>(text), std::strlen(text)) >= 0;
}

// A document in another encoding is checked after pugixml's conversion to UTF-8, in a parse of
// its own that keeps references as written: a reference to a forbidden character (or to U+0000,
// which would cut a text short) is then seen as the reference it is. A document that does not
// parse is left to the real parse, which reports where it breaks.
void check_converted_characters(const std::vector<std::uint8_t>& buffer, unsigned flags) {
  pugi::xml_document raw;
  if (!raw.load_buffer(buffer.data(), buffer.size(), flags & ~pugi::parse_escapes, pugi::encoding_auto)) return;
  walk(raw.document_element(), [](pugi::xml_node n, int) {
    if (n.type() == pugi::node_element) {
      if (invalid_text(n.name())) malformed("invalid character in the tag name");
      for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute())
        if (invalid_text(a.name()) || invalid_text(a.value()))
          malformed(std::string("invalid character in an attribute of <") + n.name() + ">");
    } else if (is_text(n) && invalid_text(n.value())) {
      malformed("invalid character in text");
    }
  });
}

// The writer indents every line by its depth, so a file's nesting multiplies the size of what
// is written from it: nesting is bounded far above any CVAT file's (a handful of levels).
void check_depth(const pugi::xml_document& doc, const std::string& xml_path) {
  walk(doc.document_element(), [&](pugi::xml_node n, int depth) {
    if (depth > kMaxDepth && n.type() == pugi::node_element)
      throw Refusal(xml_path + " nests elements more than " + std::to_string(kMaxDepth) +
                    " levels deep, which no CVAT file does; it is not merged");
  });
}

// pugixml accepts a few things that are not well-formed XML: several root elements, no root at
// all, characters XML forbids. They are refused here, as a conforming parser would, so nothing
// read can make the merged file ill-formed. (Repeated attributes are refused by the writer,
// which visits every attribute it copies anyway.)
void check_document(const pugi::xml_document& doc) {
  int roots = 0;
  for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_element) ++roots;
    else if (is_text(n) && !blank(n.value())) malformed("text outside the root element");
  }
  if (roots == 0) malformed("no element found");
  if (roots > 1) malformed("junk after document element");
}

// Line (1-based) and column (0-based) of byte `offset` in the file as read.
std::pair<long, long> position_of(const std::vector<std::uint8_t>& text, std::ptrdiff_t offset) {
  long line = 1, column = 0;
  const std::ptrdiff_t stop = std::min<std::ptrdiff_t>(offset, static_cast<std::ptrdiff_t>(text.size()));
  for (std::ptrdiff_t i = 0; i < stop; ++i) {
    if (text[i] == '\n') { ++line; column = 0; }
    else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
  }
  return {line, column};
}

pugi::xml_node first_child_named(pugi::xml_node parent, const char* name) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && std::strcmp(c.name(), name) == 0) return c;
  return {};
}

std::optional<std::string> text_run(pugi::xml_node first) {
  std::optional<std::string> out;
  for (pugi::xml_node n = first; n && n.type() != pugi::node_element; n = n.next_sibling()) {
    if (!is_text(n)) continue;
    if (!out) out.emplace();
    out->append(n.value());
  }
  if (out && out->empty()) out.reset();
  return out;
}

// Python's str.isspace() code points.
bool is_py_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Decodes the (valid) UTF-8 character at s[i], returning its code point and length.
std::pair<std::uint32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  const unsigned c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  if (i + len > s.size()) return {c, 1};
  std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, len};
}

}  // namespace

std::optional<std::string> element_text(pugi::xml_node element) { return text_run(element.first_child()); }

std::optional<std::string> element_tail(pugi::xml_node element) { return text_run(element.next_sibling()); }

std::string strip_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [cp, len] = decode_at(text, begin);
    if (!is_py_space(cp)) break;
    begin += len;
  }
  std::size_t end = begin, i = begin;
  while (i < text.size()) {
    auto [cp, len] = decode_at(text, i);
    i += len;
    if (!is_py_space(cp)) end = i;
  }
  return std::string(text.substr(begin, end - begin));
}

std::optional<std::string> label_key(pugi::xml_node label) {
  pugi::xml_node name = first_child_named(label, "name");
  if (!name) return std::nullopt;
  std::optional<std::string> text = element_text(name);
  if (!text) return std::nullopt;
  std::string key = strip_whitespace(*text);
  if (key.empty()) return std::nullopt;
  return key;
}

ParsedInput parse_xml(const std::string& xml_path) {
  if (!fs::exists(xml_path)) throw XmlNotFound("XML not found: " + xml_path);
  // A device or a pipe may never end: it is refused before a byte is read (a folder fails
  // on reading, as the system reports it).
  struct stat kind;
  if (::stat(xml_path.c_str(), &kind) == 0 && !S_ISREG(kind.st_mode) && !S_ISDIR(kind.st_mode))
    throw InvalidArgument(xml_path + " is not a regular file; give an XML file");
  auto doc = std::make_shared<XmlDocument>();
  doc->path = xml_path;
  doc->buffer = fs::read_file(xml_path);
  struct stat st;
  if (::stat(xml_path.c_str(), &st) == 0) {
    doc->device = static_cast<std::uint64_t>(st.st_dev);
    doc->inode = static_cast<std::uint64_t>(st.st_ino);
  }
  const bool utf8 = reads_as_utf8(doc->buffer);
  if (utf8) {
    std::ptrdiff_t bad = first_invalid_byte(doc->buffer.data(), doc->buffer.size());
    if (bad >= 0) {
      auto [line, column] = position_of(doc->buffer, bad);
      throw XmlParseError("not well-formed (invalid character): line " + std::to_string(line) + ", column " +
                              std::to_string(column),
                          line, column);
    }
  }
  // Whitespace-only text is kept: the labels and image children are copied with it.
  const unsigned flags = pugi::parse_default | pugi::parse_ws_pcdata;
  if (!utf8) check_converted_characters(doc->buffer, flags);
  pugi::xml_parse_result result = doc->tree.load_buffer_inplace(
      doc->buffer.data(), doc->buffer.size(), flags, utf8 ? pugi::encoding_utf8 : pugi::encoding_auto);
  if (!result) {
    // The buffer was changed by parsing in place: locate the fault in the file as it is.
    auto [line, column] = position_of(fs::read_file(xml_path), result.offset);
    throw XmlParseError(std::string(result.description()) + ": line " + std::to_string(line) +
                            ", column " + std::to_string(column),
                        line, column);
  }
  check_document(doc->tree);
  check_depth(doc->tree, xml_path);

  ParsedInput out;
  out.xml_path = xml_path;
  pugi::xml_node root = doc->tree.document_element();
  if (pugi::xml_node meta = first_child_named(root, "meta"))
    if (pugi::xml_node task = first_child_named(meta, "task"))
      if (pugi::xml_node labels = first_child_named(task, "labels"))
        for (pugi::xml_node l = labels.first_child(); l; l = l.next_sibling())
          if (l.type() == pugi::node_element && std::strcmp(l.name(), "label") == 0) out.labels.push_back(l);
  for (pugi::xml_node c = root.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element || std::strcmp(c.name(), "image") != 0) continue;
    out.images.push_back(c);
    out.image_names.emplace(c.attribute("name").value());
  }
  out.document = std::move(doc);
  return out;
}

DuplicateMap check_duplicates(const std::vector<ParsedInput>& all_parsed) {
  std::unordered_map<std::string_view, std::vector<const std::string*>> sources;
  for (const ParsedInput& p : all_parsed)
    for (const std::string& name : p.image_names) sources[name].push_back(&p.xml_path);
  DuplicateMap out;
  for (auto& [name, paths] : sources) {
    if (paths.size() < 2) continue;
    std::vector<std::string>& list = out[std::string(name)];
    for (const std::string* p : paths) list.push_back(*p);
  }
  return out;
}

std::vector<pugi::xml_node> merge_labels(const std::vector<std::vector<pugi::xml_node>>& all_labels) {
  std::unordered_set<std::string> seen;
  std::vector<pugi::xml_node> kept;
  for (const auto& labels : all_labels)
    for (pugi::xml_node label : labels) {
      std::optional<std::string> key = label_key(label);
      if (key && seen.insert(std::move(*key)).second) kept.push_back(label);
    }
  return kept;
}

MergedTree build_merged_xml(const std::vector<ParsedInput>& all_parsed,
                            const std::vector<pugi::xml_node>& merged_labels) {
  MergedTree tree;
  tree.labels = merged_labels;
  std::size_t total = 0;
  for (const ParsedInput& p : all_parsed) total += p.images.size();
  tree.images.reserve(total);
  for (const ParsedInput& p : all_parsed) {
    if (p.document) tree.owners.push_back(p.document);
    tree.images.insert(tree.images.end(), p.images.begin(), p.images.end());
  }
  return tree;
}

std::size_t count_annotations(const std::vector<pugi::xml_node>& images) {
  std::size_t n = 0;
  for (pugi::xml_node img : images)
    for (pugi::xml_node c = img.first_child(); c; c = c.next_sibling())
      if (c.type() == pugi::node_element) ++n;
  return n;
}

std::string join_path(const std::string& folder, const std::string& name) {
  if (!name.empty() && name[0] == '/') return name;
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

}  // namespace quorel::merge
