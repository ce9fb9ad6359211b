// The merged file's text. Its layout is that of a DOM pretty printer run over the merged tree:
// every element on its own line indented two spaces per level; an element without children as
// an empty-element tag; an element whose only child is text on one line with that text; any
// other child text (the whitespace that copied elements bring from their inputs, say) on a line
// of its own at its level, followed by a line break. Adjacent text nodes count as one.
#include <sys/stat.h>

#include <cstring>

#include "core/common/errors.hpp"
#include "core/fs/files.hpp"
#include "core/merge/cvat_merge.hpp"

namespace quorel::merge {

namespace {

constexpr std::size_t kFlushAt = 1 << 20;

bool is_text(pugi::xml_node n) {
  return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata;
}

// Collects the text and hands it on in large pieces when it goes to a file.
class Writer {
 public:
  explicit Writer(fs::AtomicFile* file) : file_(file) { buf_.reserve(file ? 2 * kFlushAt : 1 << 16); }

  void raw(std::string_view s) { buf_.append(s); }
  void indent(int level) { buf_.append(static_cast<std::size_t>(level) * 2, ' '); }

  // Text content: the markup characters and the double quote become entity references (as the
  // pretty printer writes them), a carriage return a character reference so it reads back as one.
  void text(std::string_view s) { escaped(s, false); }
  // Attribute values also keep tab and line feed, which a reader would turn into spaces.
  void attr(std::string_view s) { escaped(s, true); }

  void end_line() {
    buf_.push_back('\n');
    if (file_ && buf_.size() >= kFlushAt) flush();
  }
  void flush() {
    if (file_ && !buf_.empty()) {
      file_->write(std::string_view(buf_));
      buf_.clear();
    }
  }
  std::string take() { return std::move(buf_); }

 private:
  void escaped(std::string_view s, bool attribute) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const char* rep;
      switch (s[i]) {
        case '&': rep = "&amp;"; break;
        case '<': rep = "&lt;"; break;
        case '>': rep = "&gt;"; break;
        case '"': rep = "&quot;"; break;
        case '\r': rep = "&#13;"; break;
        case '\n': if (!attribute) continue; rep = "&#10;"; break;
        case '\t': if (!attribute) continue; rep = "&#9;"; break;
        default: continue;
      }
      buf_.append(s.substr(start, i - start));
      buf_.append(rep);
      start = i + 1;
    }
    buf_.append(s.substr(start));
  }

  fs::AtomicFile* file_;
  std::string buf_;
};

void start_tag(Writer& w, pugi::xml_node e, int level) {
  w.indent(level);
  w.raw("<");
  w.raw(e.name());
  for (pugi::xml_attribute a = e.first_attribute(); a; a = a.next_attribute()) {
    // The reader keeps a repeated attribute, which would make the output ill-formed.
    const char* name = a.name();
    for (pugi::xml_attribute b = e.first_attribute(); b != a; b = b.next_attribute()) {
      const char* other = b.name();
      if (other[0] == name[0] && std::strcmp(other, name) == 0)
        throw XmlParseError(std::string("duplicate attribute '") + name + "' in <" + e.name() + "> of an input", 0, 0);
    }
    w.raw(" ");
    w.raw(a.name());
    w.raw("=\"");
    w.attr(a.value());
    w.raw("\"");
  }
}

// A run of adjacent text nodes from `n`: its total length, and the node after it.
pugi::xml_node skip_text(pugi::xml_node n, std::size_t& length) {
  length = 0;
  for (; n && n.type() != pugi::node_element; n = n.next_sibling())
    if (is_text(n)) length += std::strlen(n.value());
  return n;
}

void write_text_run(Writer& w, pugi::xml_node from, pugi::xml_node to) {
  for (pugi::xml_node n = from; n != to; n = n.next_sibling())
    if (is_text(n)) w.text(n.value());
}

// Writes the rest of a start tag already begun; returns true when the element stays open
// (its children follow on lines of their own).
bool finish_start(Writer& w, pugi::xml_node e) {
  bool element_child = false;
  std::size_t text_length = 0;
  for (pugi::xml_node c = e.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element) { element_child = true; break; }
    if (is_text(c)) text_length += std::strlen(c.value());
  }
  if (!element_child && text_length == 0) {
    w.raw("/>");
    w.end_line();
    return false;
  }
  w.raw(">");
  if (!element_child) {
    write_text_run(w, e.first_child(), pugi::xml_node());
    w.raw("</");
    w.raw(e.name());
    w.raw(">");
    w.end_line();
    return false;
  }
  w.end_line();
  return true;
}

// One input element, whole. Iterative, so deeply nested inputs cannot exhaust the stack.
void write_element(Writer& w, pugi::xml_node element, int level) {
  struct Frame {
    pugi::xml_node node;
    pugi::xml_node next;
    int level;
  };
  std::vector<Frame> stack;
  start_tag(w, element, level);
  if (!finish_start(w, element)) return;
  stack.push_back({element, element.first_child(), level});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (!f.next) {
      w.indent(f.level);
      w.raw("</");
      w.raw(f.node.name());
      w.raw(">");
      w.end_line();
      stack.pop_back();
      continue;
    }
    pugi::xml_node c = f.next;
    if (c.type() != pugi::node_element) {
      std::size_t length = 0;
      pugi::xml_node after = skip_text(c, length);
      if (length > 0) {
        w.indent(f.level + 1);
        write_text_run(w, c, after);
        w.end_line();
      }
      f.next = after;
      continue;
    }
    f.next = c.next_sibling();
    const int child_level = f.level + 1;
    start_tag(w, c, child_level);
    if (finish_start(w, c)) stack.push_back({c, c.first_child(), child_level});
  }
}

// An element copied with the text that followed it in its input.
void write_with_tail(Writer& w, pugi::xml_node element, int level) {
  write_element(w, element, level);
  std::size_t length = 0;
  pugi::xml_node after = skip_text(element.next_sibling(), length);
  if (length > 0) {
    w.indent(level);
    write_text_run(w, element.next_sibling(), after);
    w.end_line();
  }
}

void write_leaf(Writer& w, int level, std::string_view tag, std::string_view text) {
  w.indent(level);
  w.raw("<");
  w.raw(tag);
  w.raw(">");
  w.text(text);
  w.raw("</");
  w.raw(tag);
  w.raw(">");
  w.end_line();
}

void write_attr(Writer& w, std::string_view name, std::string_view value) {
  w.raw(" ");
  w.raw(name);
  w.raw("=\"");
  w.attr(value);
  w.raw("\"");
}

void write_tree(Writer& w, const MergedTree& tree) {
  w.raw("<annotations>");
  w.end_line();
  write_leaf(w, 1, "version", "1.1");
  w.raw("  <meta>");
  w.end_line();
  w.raw("    <task>");
  w.end_line();
  write_leaf(w, 3, "name", "Merged Annotations");
  write_leaf(w, 3, "size", std::to_string(tree.images.size()));
  write_leaf(w, 3, "mode", "annotation");
  if (tree.labels.empty()) {
    w.raw("      <labels/>");
    w.end_line();
  } else {
    w.raw("      <labels>");
    w.end_line();
    for (pugi::xml_node label : tree.labels) write_with_tail(w, label, 4);
    w.raw("      </labels>");
    w.end_line();
  }
  w.raw("    </task>");
  w.end_line();
  w.raw("  </meta>");
  w.end_line();
  std::size_t id = 0;
  for (pugi::xml_node img : tree.images) {
    w.raw("  <image");
    write_attr(w, "id", std::to_string(id++));
    write_attr(w, "name", img.attribute("name").value());
    pugi::xml_attribute width = img.attribute("width");
    pugi::xml_attribute height = img.attribute("height");
    write_attr(w, "width", width ? width.value() : "0");
    write_attr(w, "height", height ? height.value() : "0");
    pugi::xml_node first = img.first_child();
    while (first && first.type() != pugi::node_element) first = first.next_sibling();
    if (!first) {
      w.raw("/>");
      w.end_line();
      continue;
    }
    w.raw(">");
    w.end_line();
    for (pugi::xml_node c = first; c; c = c.next_sibling())
      if (c.type() == pugi::node_element) write_with_tail(w, c, 2);
    w.raw("  </image>");
    w.end_line();
  }
  w.raw("</annotations>");
  w.end_line();
}

}  // namespace

std::string to_xml_text(const MergedTree& tree) {
  Writer w(nullptr);
  write_tree(w, tree);
  return w.take();
}

void save_xml(const MergedTree& tree, const std::string& output_path) {
  // Replacing an input would destroy data the merge was built from.
  for (const DocumentPtr& doc : tree.owners) {
    struct stat st;
    if (!doc) continue;
    const bool same_inode = ::stat(output_path.c_str(), &st) == 0 &&
                            static_cast<std::uint64_t>(st.st_dev) == doc->device &&
                            static_cast<std::uint64_t>(st.st_ino) == doc->inode;
    if (same_inode || fs::same_file(output_path, doc->path))
      throw Refusal("refusing to write the merged XML over its input " + doc->path +
                    "; choose another output path");
  }
  const std::string folder = fs::dirname(output_path);
  if (!folder.empty()) fs::make_dirs(folder);
  // A link is written through, as opening it for writing would.
  std::string destination = output_path;
  struct stat lst;
  if (::lstat(output_path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) destination = fs::realpath(output_path);

  // Written beside the destination and renamed over it: a failure never leaves a partial file.
  fs::AtomicFile file(destination);
  struct stat old;
  if (::stat(destination.c_str(), &old) == 0 && S_ISREG(old.st_mode))
    (void)::fchmod(file.fd(), old.st_mode & 07777);
  Writer w(&file);
  write_tree(w, tree);
  w.flush();
  file.commit();
}

}  // namespace quorel::merge
