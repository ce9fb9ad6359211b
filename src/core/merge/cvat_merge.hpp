// Merging CVAT for Images 1.1 XML files: reading each input whole, finding image names held by
// more than one input, keeping the first definition of every label, and writing one merged,
// pretty-printed document whose labels and image children are the inputs' own elements.
#pragma once

#include <pugixml.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quorel::merge {

// A file that exists but is not well-formed XML. `line` is 1-based and `column` 0-based (the
// convention of expat's messages); both are 0 when the fault has no single position.
struct XmlParseError : std::runtime_error {
  XmlParseError(const std::string& message, long line_, long column_)
      : std::runtime_error(message), line(line_), column(column_) {}
  long line;
  long column;
};

// Nothing exists at an input path. Python: FileNotFoundError with this message alone.
struct XmlNotFound : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One input read whole. The tree points into `buffer` (parsed in place), so both live together.
struct XmlDocument {
  std::string path;
  std::vector<std::uint8_t> buffer;
  pugi::xml_document tree;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};
using DocumentPtr = std::shared_ptr<const XmlDocument>;

using NameSet = std::unordered_set<std::string>;

// What is known of one input file. `document` owns the nodes of `images` and `labels`.
struct ParsedInput {
  std::string xml_path;
  DocumentPtr document;
  std::vector<pugi::xml_node> images;  // direct `image` children of the root
  std::vector<pugi::xml_node> labels;  // meta/task/labels/label, empty when a level is missing
  NameSet image_names;                 // `name` of every image, "" when absent
};

// Image name -> the paths of the inputs holding it (input order), only names held more than once.
// Ordered by the names' bytes, which for UTF-8 is the order of their code points.
using DuplicateMap = std::map<std::string, std::vector<std::string>>;

// Deepest nesting of elements an input may have (the root element is level 1).
inline constexpr int kMaxDepth = 64;

// parse_xml throws XmlNotFound("XML not found: " + path) when nothing exists at the path,
// OsError for an unreadable one, XmlParseError for damaged content and Refusal (naming the path)
// for elements nested deeper than kMaxDepth.
ParsedInput parse_xml(const std::string& xml_path);
DuplicateMap check_duplicates(const std::vector<ParsedInput>& all_parsed);
std::vector<pugi::xml_node> merge_labels(const std::vector<std::vector<pugi::xml_node>>& all_labels);

// The merged document: the created elements are implied (written by the serialiser), the labels
// and images are the input nodes themselves, kept alive by `owners`.
struct MergedTree {
  std::vector<DocumentPtr> owners;
  std::vector<pugi::xml_node> labels;
  std::vector<pugi::xml_node> images;  // input images in merge order: an image's id is its index
};
MergedTree build_merged_xml(const std::vector<ParsedInput>& all_parsed,
                            const std::vector<pugi::xml_node>& merged_labels);

// The file's exact text: no declaration, two-space indentation, a final line break.
std::string to_xml_text(const MergedTree& tree);
// Creates the output's folder when needed and writes the text through a temporary file renamed
// into place. Refuses (Refusal) an output that is the same file as one of the tree's inputs.
void save_xml(const MergedTree& tree, const std::string& output_path);

// ---- element helpers shared with the command and the Python face ---------------------------

// Text directly inside `element` before its first child element (nullopt when there is none).
std::optional<std::string> element_text(pugi::xml_node element);
// Text after `element` up to its next sibling element or its parent's end (nullopt when none).
std::optional<std::string> element_tail(pugi::xml_node element);
// The key a label merges under: its first `name` child's text, stripped; nullopt to skip it.
std::optional<std::string> label_key(pugi::xml_node label);
// Python's str.strip() without arguments, on UTF-8 text.
std::string strip_whitespace(std::string_view text);
// Number of child elements of every image.
std::size_t count_annotations(const std::vector<pugi::xml_node>& images);
// os.path.join(folder, name) for POSIX paths.
std::string join_path(const std::string& folder, const std::string& name);

}  // namespace quorel::merge
