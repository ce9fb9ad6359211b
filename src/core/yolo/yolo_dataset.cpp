// Names, label lines and the dataset description of a YOLO training dataset.
#include <charconv>
#include <cmath>

#include "core/yolo/yolo_dataset.hpp"

namespace quorel::yolo {

// Different names can end up equal: "a/b.jpg" and "a_b.jpg" both give "a_b.jpg". StemSet separates
// them afterwards.
std::string flat_name(std::string_view name) {
  std::string s;
  s.reserve(name.size());
  for (char c : name) {
    if (c == ':') continue;
    s.push_back(c == '\\' ? '/' : c);
  }
  size_t b = s.find_first_not_of('/');
  // Nothing but slashes and colons, or an empty name, yields an empty result.
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of('/');
  // Trimming before the replacement keeps outer slashes from turning into underscores; inner ones
  // are replaced one for one, so "a//b" becomes "a__b".
  s = s.substr(b, e - b + 1);
  for (char& c : s)
    if (c == '/') c = '_';
  return s;
}

std::pair<std::string, std::string> split_ext(std::string_view flat) {
  size_t dot = flat.rfind('.');
  // The dot starts an extension only when something other than dots comes before it.
  if (dot == std::string_view::npos || flat.find_first_not_of('.') >= dot) return {std::string(flat), {}};
  return {std::string(flat.substr(0, dot)), std::string(flat.substr(dot))};
}

// Every result is recorded, including suffixed ones, so a later stem cannot collide with it: a, a,
// a_1 come out as a, a_1, a_1_1. The outcome depends on the order of the calls.
std::string StemSet::unique(const std::string& stem) {
  std::string candidate = stem;
  for (long n = 1; used_.contains(candidate); ++n) candidate = stem + "_" + std::to_string(n);
  used_.insert(candidate);
  return candidate;
}

void append_fixed6(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "nan";
    return;
  }
  // Room for the 309 integer digits of the largest double plus sign, point and six decimals.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
  out.append(buf, res.ptr);
}

namespace {

// Python's min(a, b) and max(a, b): the first operand unless the second is strictly smaller
// (larger), so a NaN second operand never wins.
double pmin(double a, double b) { return b < a ? b : a; }
double pmax(double a, double b) { return b > a ? b : a; }

void append_int(std::string& out, std::int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace

// Width and height are divisors here, so items for which skipped() is true must be left out by the
// caller.
std::string label_text(const ImageItem& item, LabelKind kind) {
  std::string out;
  if (kind == LabelKind::None) return out;
  const double W = item.width, H = item.height;
  bool first = true;
  for (size_t k = 0; k < item.classes.size(); ++k) {
    const double* v = item.values.data() + item.offsets[k];
    const size_t n = item.offsets[k + 1] - item.offsets[k];
    if (kind == LabelKind::Box) {
      // Clamps to the image. The operand order matters for NaN: pmin(W, NaN) is W, so such a
      // coordinate lands on the far edge.
      const double x1 = pmax(0.0, pmin(W, v[0])), y1 = pmax(0.0, pmin(H, v[1]));
      const double x2 = pmax(0.0, pmin(W, v[2])), y2 = pmax(0.0, pmin(H, v[3]));
      const double bw = x2 - x1, bh = y2 - y1;
      // A box wholly outside collapses when clamped: in an image 100 wide, 120 to 150 becomes 100
      // to 100, and the box gets no line.
      if (bw <= 0 || bh <= 0) continue;
      // The line feed goes before each line but the first one written, so dropped boxes leave no
      // blank lines and the text has no final line feed.
      if (!first) out.push_back('\n');
      first = false;
      append_int(out, item.classes[k]);
      // Centre and size as fractions of the image: the box 20, 10, 60, 50 in a 200 x 100 image
      // gives 0.2 0.3 0.2 0.4.
      for (double c : {(x1 + bw / 2) / W, (y1 + bh / 2) / H, bw / W, bh / H}) {
        out.push_back(' ');
        append_fixed6(out, c);
      }
    } else {
      if (!first) out.push_back('\n');
      first = false;
      append_int(out, item.classes[k]);
      // Takes the values in x, y pairs; an odd value at the end would be ignored.
      for (size_t i = 0; i + 1 < n; i += 2) {
        out.push_back(' ');
        append_fixed6(out, pmax(0.0, pmin(1.0, v[i] / W)));
        out.push_back(' ');
        append_fixed6(out, pmax(0.0, pmin(1.0, v[i + 1] / H)));
      }
    }
  }
  return out;
}

namespace {

// Four hex digits, highest first, as JSON requires even for small values.
void append_u16(std::string& out, unsigned unit) {
  static const char* hex = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(unit >> shift) & 0xF]);
}

}  // namespace

// Decodes one code point at a time and escapes everything outside printable ASCII. Continuation
// bytes are masked but not checked, so the text has to be UTF-8 as declared.
std::string json_string(std::string_view text) {
  std::string out = "\"";
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    unsigned c = s[i];
    unsigned cp;
    size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < n) {
      cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
      len = 2;
    } else if ((c & 0xF0) == 0xE0 && i + 2 < n) {
      cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      len = 3;
    } else if (i + 3 < n) {
      cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
      len = 4;
    } else {
      cp = 0xFFFD;  // a truncated sequence; the binding never hands one over
      len = n - i;
    }
    i += len;
    switch (cp) {
      // `continue` here moves on to the next code point of the enclosing loop, past the general
      // output below.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (cp >= 0x20 && cp <= 0x7E) {
      out.push_back(static_cast<char>(cp));
    } else if (cp > 0xFFFF) {
      cp -= 0x10000;
      append_u16(out, 0xD800 | (cp >> 10));
      append_u16(out, 0xDC00 | (cp & 0x3FF));
    } else {
      append_u16(out, cp);
    }
  }
  out.push_back('"');
  return out;
}

// The JSON strings can stand in the YAML as they are, because its double-quoted scalars accept the
// same escapes. A class's position in `names_json` is the id used in the label lines.
std::string dataset_yaml(std::string_view abs_output_dir, const std::vector<std::string>& names_json) {
  std::string out = "path : " + json_string(abs_output_dir) + "\n";
  out += "train: train/images\n";
  out += "val  : val/images\n";
  out += "\n";
  out += "nc   : " + std::to_string(names_json.size()) + "\n";
  out += "names: [";
  for (size_t i = 0; i < names_json.size(); ++i) {
    if (i) out += ", ";
    out += names_json[i];
  }
  out += "]\n";
  return out;
}

std::string join(std::string_view a, std::string_view b) {
  // An absolute second part replaces the first entirely. An empty second part leaves `a` with a
  // trailing slash.
  if (!b.empty() && b.front() == '/') return std::string(b);
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out.push_back('/');
  out += b;
  return out;
}

}  // namespace quorel::yolo
