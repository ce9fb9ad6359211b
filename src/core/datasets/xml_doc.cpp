/*
 * Loads an XML file into a pugixml document and then requires a single root element with no stray
 * text beside it. Both parser errors and failures of these later checks leave through one helper,
 * which throws XmlParseError with a line and column.
 */
#include "core/datasets/xml_doc.hpp"

#include <cstring>

#include "core/datasets/readers.hpp"
#include "core/datasets/util.hpp"

namespace quorel::datasets::detail {

namespace {
[[noreturn]] void fail(const std::string& text, std::size_t offset, const std::string& what) {
  std::size_t line = 1, col = 0;
  for (std::size_t k = 0; k < offset && k < text.size(); ++k) {
    if (text[k] == '\n') {
      ++line;
      col = 0;
    } else {
      ++col;
    }
  }
  throw XmlParseError(what + ": line " + std::to_string(line) + ", column " + std::to_string(col), line, col);
}

bool blank(const char* s) {
  for (; *s; ++s)
    if (*s != ' ' && *s != '\t' && *s != '\n' && *s != '\r') return false;
  return true;
}
}  // namespace

void parse_xml_file(const std::string& path, std::string& buffer, pugi::xml_document& doc) {
  buffer = read_text_file(path);
  // Parsed in place: the document points into `buffer`, which the caller keeps alive.
  pugi::xml_parse_result r =
      doc.load_buffer_inplace(buffer.data(), buffer.size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
  if (!r) {
    const char* what = r.status == pugi::status_no_document_element ? "no element found" : r.description();
    fail(buffer, static_cast<std::size_t>(r.offset), what);
  }
  // pugixml accepts several top-level elements, so the rule of one root has to be checked here.
  int elements = 0;
  for (pugi::xml_node c : doc.children()) {
    if (c.type() == pugi::node_element) ++elements;
    if ((c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) && !blank(c.value()))
      fail(buffer, buffer.size(), "junk after document element");
  }
  if (elements == 0) fail(buffer, buffer.size(), "no element found");
  if (elements > 1) fail(buffer, buffer.size(), "junk after document element");
}

bool in_default_namespace(pugi::xml_node node) {
  // The walk stops at the first xmlns it meets, so an empty one cancels a default namespace set
  // further out.
  for (pugi::xml_node n = node; n && n.type() == pugi::node_element; n = n.parent()) {
    pugi::xml_attribute ns = n.attribute("xmlns");
    if (ns) return *ns.value() != 0;
  }
  return false;
}

}  // namespace quorel::datasets::detail
