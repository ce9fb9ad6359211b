// Whole-document XML parsing shared by the CVAT and VOC readers (internal to this folder).
#pragma once

#include <string>

#include <pugixml.hpp>

namespace quorel::datasets::detail {

// Parses the file; throws XmlParseError for a document that is not well-formed and OsError
// when it cannot be read. `buffer` keeps the text the document points into.
void parse_xml_file(const std::string& path, std::string& buffer, pugi::xml_document& doc);

// True when `node` lies in a default XML namespace (a non-empty xmlns="..." on it or on an
// ancestor, nearest first), so its tag is namespace-qualified and matches no plain name.
bool in_default_namespace(pugi::xml_node node);

// The direct children named `name` that are not in a namespace.
template <typename F>
void for_children(pugi::xml_node parent, const char* name, bool parent_ns, F&& f) {
  for (pugi::xml_node c = parent.child(name); c; c = c.next_sibling(name)) {
    pugi::xml_attribute ns = c.attribute("xmlns");
    bool namespaced = ns ? *ns.value() != 0 : parent_ns;
    if (!namespaced) f(c);
  }
}

}  // namespace quorel::datasets::detail
