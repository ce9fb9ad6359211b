/*
 * Serialises images and their detections, either as an XML annotation document or as a COCO-style
 * stream of events that JsonWriter turns into text. Numbers travel as Num, which keeps whole
 * numbers exact up to a 128-bit magnitude and everything else in double. The XML path collects all
 * labels first, then writes through XmlOut, whose caller must keep the nesting right. The COCO
 * path fixes the category ids first, then drives a CocoSink with begin, key, value and end calls;
 * JsonWriter keeps a stack of open levels to place commas and indentation. Both text writers share
 * one UTF-8 decoder to deal with malformed input.
 */
#include "core/export/export.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <algorithm>

#include <opencv2/imgproc.hpp>

#include "core/common/errors.hpp"

namespace quorel::exporter {

// ---- numbers ------------------------------------------------------------------------------

Num Num::whole(bool negative, unsigned __int128 magnitude) {
  // Picks the narrowest kind: whatever fits int64 becomes Int, so this function yields Wide only
  // beyond that range. Int reaches one further on the negative side, which is why a negative 2^63
  // gets its own test.
  constexpr unsigned __int128 kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (magnitude <= kMax) return integer(negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude));
  if (negative && magnitude == kMax + 1) return integer(std::numeric_limits<std::int64_t>::min());
  Num n;
  n.kind = Wide;
  n.neg = negative;
  // The low 64 bits are kept as a bit pattern in the signed field and the high 64 bits in hi;
  // magnitude() joins them again.
  n.i = static_cast<std::int64_t>(static_cast<std::uint64_t>(magnitude));
  n.hi = static_cast<std::uint64_t>(magnitude >> 64);
  // value() reads kind, neg, i and hi, so this has to come after they are set.
  n.d = n.value();
  return n;
}

// Meant for whole numbers only. An Int is widened to 128 bits before it is negated, since
// -INT64_MIN does not fit in 64.
unsigned __int128 Num::magnitude() const {
  if (kind == Wide) return (static_cast<unsigned __int128>(hi) << 64) | static_cast<std::uint64_t>(i);
  // |INT64_MIN| through unsigned arithmetic
  return i < 0 ? static_cast<unsigned __int128>(-(static_cast<__int128>(i))) : static_cast<unsigned __int128>(i);
}

// The nearest double, so whole numbers beyond 2^53 may be rounded: 9007199254740993 becomes
// 9007199254740992.
double Num::value() const {
  if (kind == Int) return static_cast<double>(i);
  if (kind == Wide) {
    const double m = static_cast<double>(magnitude());
    return neg ? -m : m;
  }
  return d;
}

namespace {

// Adds two numbers given as sign and magnitude. Equal signs add up; otherwise the smaller
// magnitude is taken from the larger, whose sign wins: 5 and -8 give -3. Zero never comes out
// negative.
Num add_whole(bool an, unsigned __int128 am, bool bn, unsigned __int128 bm) {
  if (an == bn) {
    const unsigned __int128 m = am + bm;
    // Unsigned addition wraps around, so a sum below one of its operands means that 128 bits were
    // not enough.
    if (m < am) throw std::overflow_error("integer too large");
    return Num::whole(an && m != 0, m);
  }
  if (am >= bm) return Num::whole(an && am != bm, am - bm);
  return Num::whole(bn, bm - am);
}

}  // namespace

Num operator-(const Num& a, const Num& b) {
  if (a.is_whole() && b.is_whole()) {
    // The common case stays in 64 bits. On overflow the same operands go through the 128-bit path,
    // so INT64_MIN - 1 becomes a Wide instead of wrapping.
    if (a.kind == Num::Int && b.kind == Num::Int) {
      std::int64_t r;
      if (!__builtin_sub_overflow(a.i, b.i, &r)) return Num::integer(r);
    }
    // Subtraction is addition with the sign of b flipped.
    return add_whole(a.negative(), a.magnitude(), !b.negative(), b.magnitude());
  }
  return Num::real(a.value() - b.value());
}

Num operator*(const Num& a, const Num& b) {
  if (a.is_whole() && b.is_whole()) {
    if (a.kind == Num::Int && b.kind == Num::Int) {
      std::int64_t r;
      if (!__builtin_mul_overflow(a.i, b.i, &r)) return Num::integer(r);
    }
    const unsigned __int128 am = a.magnitude(), bm = b.magnitude();
    const unsigned __int128 m = am * bm;
    // A wrapped product does not divide back to bm. The test for zero comes first to keep the
    // division defined.
    if (am != 0 && m / am != bm) throw std::overflow_error("integer too large");
    return Num::whole(a.negative() != b.negative() && m != 0, m);
  }
  return Num::real(a.value() * b.value());
}

// Whole numbers are compared exactly, because large neighbours can collapse to the same double.
// Any other pair is compared in double, where NaN is less than nothing and nothing is less than
// NaN.
bool num_less(const Num& a, const Num& b) {
  if (a.is_whole() && b.is_whole()) {
    const bool an = a.negative(), bn = b.negative();
    if (an != bn) return an;
    const unsigned __int128 am = a.magnitude(), bm = b.magnitude();
    // Among negatives the larger magnitude is the smaller number: -7 < -3 because 7 > 3.
    return an ? am > bm : am < bm;
  }
  return a.value() < b.value();
}

namespace {

// Decimal digits of a whole number.
std::string whole_text(const Num& n) {
  if (n.kind == Num::Int) return std::to_string(n.i);
  // A 128-bit magnitude has at most 39 digits, so 48 bytes leave room for the sign. Digits come
  // out lowest first and are therefore written from the end backwards.
  char buf[48];
  char* p = buf + sizeof buf;
  unsigned __int128 m = n.magnitude();
  do {
    *--p = static_cast<char>('0' + static_cast<int>(m % 10));
    m /= 10;
  } while (m != 0);
  if (n.neg) *--p = '-';
  return std::string(p, buf + sizeof buf);
}

}  // namespace

// The match is exact and case-sensitive. Anything else becomes Other, which the XML export leaves
// out and the COCO export writes without geometry.
DetType det_type(std::string_view t) {
  if (t == "bbox") return DetType::BBox;
  if (t == "polygon") return DetType::Polygon;
  if (t == "polyline") return DetType::Polyline;
  if (t == "keypoint") return DetType::Keypoint;
  if (t == "tag") return DetType::Tag;
  return DetType::Other;
}

void append_float_repr(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "nan";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "inf" : "-inf";
    return;
  }
  char buf[64];
  // Without a precision argument to_chars yields the fewest digits that read back as the same
  // double, in a form such as 1.25e+01.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  // The shortest round-trip digits d[.ddd]e<exp>, laid out as repr() does.
  char digits[32];
  int n = 0;
  const char* e = p;
  while (e < end && *e != 'e') {
    if (*e != '.') digits[n++] = *e;
    ++e;
  }
  int exp10 = 0;
  // from_chars accepts a minus sign but no plus sign, so a plus is stepped over.
  std::from_chars(e + 1 + (e[1] == '+' ? 1 : 0), end, exp10);
  const int decpt = exp10 + 1;  // value = 0.digits * 10^decpt
  // Python switches to an exponent below 1e-4 and from 1e16 on. 0.0001 has decpt -3 and stays
  // plain, 0.00001 has -4 and becomes 1e-05, and 1e16 has 17 and becomes 1e+16.
  if (decpt <= -4 || decpt > 16) {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits + 1, static_cast<size_t>(n - 1));
    }
    char eb[16];
    const int len = std::snprintf(eb, sizeof eb, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
    out.append(eb, static_cast<size_t>(len));
  } else if (decpt <= 0) {
    // Zeros fill the gap after the point: 0.0025 has digits 25 and decpt -2, giving 0. then 00
    // then 25.
    out += "0.";
    out.append(static_cast<size_t>(-decpt), '0');
    out.append(digits, static_cast<size_t>(n));
  } else if (decpt >= n) {
    // A whole value is padded to its point and keeps .0 to show that it is a float: 1500 has
    // digits 15 and decpt 4, giving 1500.0.
    out.append(digits, static_cast<size_t>(n));
    out.append(static_cast<size_t>(decpt - n), '0');
    out += ".0";
  } else {
    // The point falls inside the digits: 12.75 has digits 1275 and decpt 2.
    out.append(digits, static_cast<size_t>(decpt));
    out += '.';
    out.append(digits + decpt, static_cast<size_t>(n - decpt));
  }
}

std::string py_float_repr(double v) {
  std::string out;
  append_float_repr(out, v);
  return out;
}

namespace {

// printf-style fixed notation, correctly rounded from the exact binary value (ties to even).
std::string fixed(double v, int digits) {
  // The largest double has 309 integer digits, so 400 bytes suffice for the two or four decimals
  // used here. The growing buffer below serves only larger digit counts.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, digits);
  if (r.ec == std::errc()) return std::string(buf, r.ptr);
  std::string big(400, '\0');
  for (;;) {
    big.resize(big.size() * 2);
    r = std::to_chars(big.data(), big.data() + big.size(), v, std::chars_format::fixed, digits);
    if (r.ec == std::errc()) return std::string(big.data(), r.ptr);
  }
}

}  // namespace

// Returns the double nearest to the four-decimal text, so its shortest form has at most four
// decimals: 2.71828 gives 2.7183. NaN and infinities pass through unchanged.
double round4(double v) {
  if (!std::isfinite(v)) return v;
  // The correctly rounded decimal text read back, as round() does it.
  const std::string text = fixed(v, 4);
  double out = 0;
  std::from_chars(text.data(), text.data() + text.size(), out);
  return out;
}

// Exactly two decimals, with exact ties going to the even digit: 3 gives 3.00 and 0.125 gives
// 0.12.
std::string fixed2(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return fixed(v, 2);
}

std::string num_text(const Num& n) {
  switch (n.kind) {
    case Num::Int: return std::to_string(n.i);
    case Num::Wide: return whole_text(n);
    case Num::Float: return py_float_repr(n.d);
    default: return "None";
  }
}

// Only floats are rounded. A whole score keeps its kind, so 1 is written as 1 but 1.0 as 1.0.
std::string score_text(const Num& score) {
  if (score.kind == Num::Float) return py_float_repr(round4(score.d));
  return num_text(score);
}

// Joins pairs as x,y;x,y with two decimals each: (1, 2.5) and (3, 4) give 1.00,2.50;3.00,4.00. No
// points give an empty string.
std::string points_text(const std::vector<PointN>& points) {
  std::string out;
  for (size_t k = 0; k < points.size(); ++k) {
    if (k) out += ';';
    out += fixed2(points[k][0].value());
    out += ',';
    out += fixed2(points[k][1].value());
  }
  return out;
}

// ---- XML ----------------------------------------------------------------------------------

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The multi-byte UTF-8 sequence led by p[i]: its length by the lead byte (0 for a byte that
// leads none: a continuation byte, 0xF8 and above), and whether it is well-formed (complete,
// not overlong, at most U+10FFFF; a surrogate counts, as surrogatepass writes one), with its
// code point.
struct Utf8Seq {
  size_t len;
  bool ok;
  // Meaningful only when ok is true; it stays 0 if the sequence is cut short or has a bad
  // continuation byte.
  std::uint32_t cp;
};
Utf8Seq utf8_at(const unsigned char* p, size_t i, size_t n) {
  const unsigned char c = p[i];
  const size_t len = c >= 0xF8 ? 0 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  // ok starts as false when the sequence would run past n, which keeps the loops below from
  // reading beyond the end.
  Utf8Seq q{len, len != 0 && i + len <= n, 0};
  for (size_t k = 1; q.ok && k < len; ++k) q.ok = (p[i + k] & 0xC0) == 0x80;
  if (!q.ok) return q;
  q.cp = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
  // The lead byte's payload comes first, then six bits from each further byte: E2 82 AC gives 0x2,
  // 0x82 and then 0x20AC.
  for (size_t k = 1; k < len; ++k) q.cp = (q.cp << 6) | (p[i + k] & 0x3F);
  // A code point that a shorter sequence could carry is refused: C0 80 decodes to 0, which belongs
  // in one byte.
  const bool overlong = (len == 2 && q.cp < 0x80) || (len == 3 && q.cp < 0x800) || (len == 4 && q.cp < 0x10000);
  q.ok = !overlong && q.cp <= 0x10FFFF;
  return q;
}
// Bytes to pass over after a sequence that is not copied: all of it when complete, else one.
size_t skip_of(const Utf8Seq& q, size_t i, size_t n) { return q.len && i + q.len <= n ? q.len : 1; }

// Appends `s` escaped for XML text (attr false) or an attribute value (attr true).
void append_escaped(std::string& out, std::string_view s, bool attr) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        // An XML parser turns a raw carriage return into a line feed, so only a character
        // reference survives reading.
        case '\r': out += "&#13;"; break;
        // In an attribute value a parser turns raw line feeds and tabs into spaces, so they are
        // written as references there; element text can hold them as they are.
        case '\n': attr ? out += "&#10;" : out += '\n'; break;
        case '\t': attr ? out += "&#9;" : out += '\t'; break;
        default:
          // XML 1.0 does not allow the remaining control characters, not even as references, so
          // they are replaced.
          if (c < 0x20) out += kReplacement;
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // A multi-byte sequence: copy it when it is well-formed and a character XML allows.
    const Utf8Seq q = utf8_at(p, i, n);
    // Surrogates, U+FFFE and U+FFFF can be well-formed here and still lie outside the characters
    // XML permits.
    if (q.ok && !(q.cp >= 0xD800 && q.cp <= 0xDFFF) && q.cp != 0xFFFE && q.cp != 0xFFFF) {
      out.append(s.data() + i, q.len);
      i += q.len;
    } else {
      out += kReplacement;
      i += skip_of(q, i, n);
    }
  }
}

// Appends XML to a string owned by the caller, which must outlive this object. After start() the
// tag is still open: attr() calls come next, then open_children() or close_empty(). No stack is
// kept, so the caller must pair each end() with its start(), using the same depth and tag.
class XmlOut {
 public:
  XmlOut(std::string& out, bool pretty) : o_(out), pretty_(pretty) {}
  void start(int depth, std::string_view tag) {
    if (pretty_) o_.append(static_cast<size_t>(2 * depth), ' ');
    o_ += '<';
    o_ += tag;
  }
  // Only the value is escaped; the name is written as it stands.
  void attr(std::string_view name, std::string_view value) {
    o_ += ' ';
    o_ += name;
    o_ += "=\"";
    append_escaped(o_, value, true);
    o_ += '"';
  }
  void open_children() {
    o_ += '>';
    nl();
  }
  void close_empty() {
    o_ += "/>";
    nl();
  }
  void end(int depth, std::string_view tag) {
    if (pretty_) o_.append(static_cast<size_t>(2 * depth), ' ');
    o_ += "</";
    o_ += tag;
    o_ += '>';
    nl();
  }
  // The text sits directly between its tags even in pretty mode, since added whitespace would
  // become part of the value. Empty text gives a self-closed element.
  void text_element(int depth, std::string_view tag, std::string_view text) {
    start(depth, tag);
    if (text.empty()) {
      close_empty();
      return;
    }
    o_ += '>';
    append_escaped(o_, text, false);
    o_ += "</";
    o_ += tag;
    o_ += '>';
    nl();
  }

 private:
  void nl() {
    if (pretty_) o_ += '\n';
  }
  std::string& o_;
  bool pretty_;
};

// A null result marks a type that has no element, and cvat_xml uses it to skip such detections.
const char* shape_tag(DetType t) {
  switch (t) {
    case DetType::BBox: return "box";
    case DetType::Polygon: return "polygon";
    case DetType::Polyline: return "polyline";
    case DetType::Keypoint: return "points";
    case DetType::Tag: return "tag";
    default: return nullptr;
  }
}

}  // namespace

// Depends on nothing but the bytes of the name, so neither the order nor the number of labels
// affects a colour. Two names may share one.
std::string label_color(std::string_view name) {
  // FNV-1a: a fixed, platform-independent hash, so a class keeps its colour from run to run.
  std::uint32_t h = 2166136261u;
  for (unsigned char c : name) h = (h ^ c) * 16777619u;
  // The remainder 0 to 3599 maps to a hue from 0 up to but not including 6. For example, 750 gives
  // 1.25.
  const double hue = (h % 3600) / 600.0;  // sixths of the colour wheel
  // Saturation stays within 0.55 to 0.94 and brightness within 0.75 to 0.99, so no colour comes
  // out grey or dark. Higher bits of the hash are used to vary them apart from the hue.
  const double sat = 0.55 + ((h >> 12) % 40) / 100.0, val = 0.75 + ((h >> 20) % 25) / 100.0;
  const int sector = static_cast<int>(hue) % 6;
  const double f = hue - static_cast<int>(hue);
  // HSV to RGB conversion: p is the weakest channel, q falls and t rises as f crosses the sector.
  // Hue 1.25 is sector 1 with f = 0.25 and takes the row {q, val, p}.
  const double p = val * (1 - sat), q = val * (1 - sat * f), t = val * (1 - sat * (1 - f));
  double rgb[6][3] = {{val, t, p}, {q, val, p}, {p, val, t}, {p, q, val}, {t, p, val}, {val, p, q}};
  // Seven characters and the terminator fit exactly, because each channel stays below 256 and
  // prints as two hex digits.
  char out[8];
  std::snprintf(out, sizeof out, "#%02x%02x%02x", static_cast<int>(rgb[sector][0] * 255 + 0.5),
                static_cast<int>(rgb[sector][1] * 255 + 0.5), static_cast<int>(rgb[sector][2] * 255 + 0.5));
  return out;
}

std::string cvat_xml(const std::vector<Image>& images, bool pretty, const std::vector<std::string>& class_names) {
  // The views point into class_names and the detections, which stay unchanged throughout the call,
  // so no label text is copied.
  std::unordered_set<std::string_view> seen;
  std::vector<std::string_view> labels;
  // Every class the model knows, so a task made from the file has all its labels, also those
  // no image happened to show.
  for (const std::string& name : class_names)
    if (seen.insert(name).second) labels.push_back(name);
  size_t n_dets = 0;
  for (const Image& im : images) {
    n_dets += im.dets.size();
    for (const Det& d : im.dets)
      if (seen.insert(d.label).second) labels.push_back(d.label);
  }
  // Byte order of UTF-8 is code-point order.
  std::sort(labels.begin(), labels.end());

  std::string o;
  // A rough estimate that saves reallocations; a low guess costs time, not correctness.
  o.reserve(1024 + labels.size() * 400 + images.size() * 120 + n_dets * 160);
  XmlOut x(o, pretty);
  // The declaration appears only in pretty mode. XML 1.0 lets it be left out, and UTF-8 is then
  // the default encoding.
  if (pretty) o += "<?xml version=\"1.0\" ?>\n";
  x.start(0, "annotations");
  x.open_children();
  x.text_element(1, "version", "1.1");
  x.start(1, "meta");
  x.open_children();
  x.start(2, "task");
  x.open_children();
  x.text_element(3, "name", "quorel predictions");
  x.text_element(3, "size", std::to_string(images.size()));
  x.text_element(3, "mode", "annotation");
  x.start(3, "labels");
  if (labels.empty()) {
    x.close_empty();
  } else {
    x.open_children();
    for (std::string_view label : labels) {
      x.start(4, "label");
      x.open_children();
      x.text_element(5, "name", label);
      x.text_element(5, "color", label_color(label));
      x.text_element(5, "type", "any");
      x.start(5, "attributes");
      x.open_children();
      x.start(6, "attribute");
      x.open_children();
      x.text_element(7, "name", "score");
      x.text_element(7, "mutable", "true");
      x.text_element(7, "input_type", "number");
      x.text_element(7, "default_value", "0");
      // Scores are written to four decimals: a coarser step would make them invalid values.
      x.text_element(7, "values", "0;1;0.0001");
      x.end(6, "attribute");
      x.end(5, "attributes");
      x.end(4, "label");
    }
    x.end(3, "labels");
  }
  x.end(2, "task");
  x.end(1, "meta");

  for (size_t id = 0; id < images.size(); ++id) {
    const Image& im = images[id];
    x.start(1, "image");
    // Ids here are positions counted from 0, whereas the COCO export counts images from 1.
    x.attr("id", std::to_string(id));
    x.attr("name", im.name);
    x.attr("width", num_text(im.width));
    x.attr("height", num_text(im.height));
    // Decided before the tag is closed, because an image without any writable shape becomes a
    // single self-closed element.
    const bool any_shape = std::any_of(im.dets.begin(), im.dets.end(),
                                       [](const Det& d) { return shape_tag(d.type) != nullptr; });
    if (!any_shape) {
      x.close_empty();
      continue;
    }
    x.open_children();
    for (const Det& d : im.dets) {
      const char* tag = shape_tag(d.type);
      // The detection is dropped, though its label has already been listed in the meta section.
      if (!tag) continue;
      x.start(2, tag);
      x.attr("label", d.label);
      switch (d.type) {
        case DetType::BBox:
          x.attr("xtl", fixed2(d.box[0].value()));
          x.attr("ytl", fixed2(d.box[1].value()));
          x.attr("xbr", fixed2(d.box[2].value()));
          x.attr("ybr", fixed2(d.box[3].value()));
          x.attr("occluded", "0");
          break;
        case DetType::Polygon:
        case DetType::Polyline:
          x.attr("points", points_text(d.points));
          x.attr("occluded", "0");
          break;
        case DetType::Keypoint:
          x.attr("points", fixed2(d.x.value()) + "," + fixed2(d.y.value()));
          x.attr("occluded", "0");
          break;
        // A tag has no geometry, so only its label and score are written.
        default:
          break;
      }
      x.open_children();
      x.start(3, "attribute");
      x.attr("name", "score");
      // Written straight to the string that x appends to, since text_element() cannot carry an
      // attribute. The score stays on the same line as its tags.
      o += '>';
      append_escaped(o, score_text(d.score), false);
      o += "</attribute>";
      if (pretty) o += '\n';
      x.end(2, tag);
    }
    x.end(1, "image");
  }
  x.end(0, "annotations");
  return o;
}

// ---- COCO ---------------------------------------------------------------------------------

namespace {

struct Extent {
  Num min_x, min_y, max_x, max_y;
};

Extent extent(const std::vector<PointN>& pts) {
  // The first point is read next, so an empty list has to stop here. The exception leaves
  // emit_coco with the sink's output half written.
  if (pts.empty()) throw InvalidArgument("min() iterable argument is empty");
  Extent e{pts[0][0], pts[0][1], pts[0][0], pts[0][1]};
  // Python's min/max keep the first of equal values, and with it its kind.
  for (const PointN& p : pts) {
    // The comparisons are strict and false for NaN: a later NaN is passed over, while one in the
    // first point stays as both minimum and maximum.
    if (num_less(p[0], e.min_x)) e.min_x = p[0];
    if (num_less(e.max_x, p[0])) e.max_x = p[0];
    if (num_less(p[1], e.min_y)) e.min_y = p[1];
    if (num_less(e.max_y, p[1])) e.max_y = p[1];
  }
  return e;
}

// Coordinates are narrowed to float32 for OpenCV, so whole values beyond 2^24 may be rounded. The
// result does not depend on the winding direction.
double polygon_area(const std::vector<PointN>& pts) {
  std::vector<cv::Point2f> c;
  c.reserve(pts.size());
  for (const PointN& p : pts)
    c.emplace_back(static_cast<float>(p[0].value()), static_cast<float>(p[1].value()));
  return std::fabs(cv::contourArea(c));
}

void emit_list(CocoSink& s, std::initializer_list<Num> values) {
  s.begin_array();
  for (const Num& v : values) s.number(v);
  s.end_array();
}

void emit_empty_list(CocoSink& s) {
  s.begin_array();
  s.end_array();
}

// The outer array lists polygons and the inner one holds a single flat run of coordinates, as in
// [[x0, y0, x1, y1]].
void emit_segmentation(CocoSink& s, const std::vector<PointN>& pts) {
  s.begin_array();
  s.begin_array();
  for (const PointN& p : pts) {
    s.number(p[0]);
    s.number(p[1]);
  }
  s.end_array();
  s.end_array();
}

}  // namespace

void emit_coco(const std::vector<Image>& images, const std::vector<std::string>& class_names,
               CocoSink& s, bool extend_categories) {
  // Ids start at 1 and follow class_names. If a name occurs twice, both entries are written as
  // categories and detections use the later id.
  std::unordered_map<std::string_view, std::int64_t> category;
  for (size_t k = 0; k < class_names.size(); ++k) category[class_names[k]] = static_cast<std::int64_t>(k + 1);
  std::vector<std::string_view> extra;  // labels outside class_names, first appearance first
  // Extra labels must be gathered before any output, because the categories section is written
  // ahead of the annotations that refer to it.
  for (const Image& im : images)
    for (const Det& d : im.dets)
      if (extend_categories && category.find(d.label) == category.end()) {
        // New ids continue after the class names: with three names, the first unknown label gets
        // 4. The loop that writes the extra categories repeats this formula, so the two must
        // change together.
        category[d.label] = static_cast<std::int64_t>(class_names.size() + extra.size() + 1);
        extra.push_back(d.label);
      }

  const Num zero = Num::integer(0);
  s.begin_object();
  s.key("info");
  s.begin_object();
  s.key("description");
  s.text("quorel predictions");
  s.end_object();

  s.key("categories");
  s.begin_array();
  auto emit_category = [&](std::int64_t id, std::string_view name) {
    s.begin_object();
    s.key("id");
    s.number(Num::integer(id));
    s.key("name");
    s.text(name);
    s.end_object();
  };
  for (size_t k = 0; k < class_names.size(); ++k) emit_category(static_cast<std::int64_t>(k + 1), class_names[k]);
  for (size_t k = 0; k < extra.size(); ++k)
    emit_category(static_cast<std::int64_t>(class_names.size() + k + 1), extra[k]);
  s.end_array();

  s.key("images");
  s.begin_array();
  for (size_t k = 0; k < images.size(); ++k) {
    s.begin_object();
    s.key("id");
    s.number(Num::integer(static_cast<std::int64_t>(k + 1)));
    s.key("file_name");
    s.text(images[k].name);
    s.key("width");
    s.number(images[k].width);
    s.key("height");
    s.number(images[k].height);
    s.end_object();
  }
  s.end_array();

  s.key("annotations");
  s.begin_array();
  // Annotation ids run on across images instead of restarting for each one.
  std::int64_t ann_id = 1;
  for (size_t k = 0; k < images.size(); ++k) {
    for (const Det& d : images[k].dets) {
      s.begin_object();
      s.key("id");
      s.number(Num::integer(ann_id++));
      s.key("image_id");
      s.number(Num::integer(static_cast<std::int64_t>(k + 1)));
      s.key("category_id");
      const auto cat = category.find(d.label);
      // The lookup can fail only when extend_categories is false; such a label is filed under id
      // 1.
      s.number(Num::integer(cat == category.end() ? 1 : cat->second));
      s.key("score");
      if (d.score.kind == Num::Float) {
        const double r = round4(d.score.d);
        // JSON has no NaN or infinity, so a non-finite score is handed over as null.
        s.number(std::isfinite(r) ? Num::real(r) : Num::null());
      } else {
        s.number(d.score);
      }
      s.key("shape_type");
      // The type is written as its text, so a detection of kind Other still shows what it was
      // called.
      s.text(d.type_text);
      s.key("iscrowd");
      s.number(zero);
      switch (d.type) {
        case DetType::BBox: {
          // Num arithmetic keeps whole coordinates whole: the box 10, 20, 50, 80 gives width 40,
          // height 60 and area 2400, without decimals.
          const Num w = d.box[2] - d.box[0], h = d.box[3] - d.box[1];
          s.key("bbox");
          emit_list(s, {d.box[0], d.box[1], w, h});
          s.key("area");
          s.number(w * h);
          s.key("segmentation");
          emit_empty_list(s);
          break;
        }
        case DetType::Polygon:
        case DetType::Polyline: {
          const Extent e = extent(d.points);
          const Num w = e.max_x - e.min_x, h = e.max_y - e.min_y;
          s.key("segmentation");
          emit_segmentation(s, d.points);
          s.key("bbox");
          emit_list(s, {e.min_x, e.min_y, w, h});
          s.key("area");
          // A polygon reports the area it encloses, a polyline the area of its bounding box.
          s.number(d.type == DetType::Polygon ? Num::real(polygon_area(d.points)) : w * h);
          break;
        }
        case DetType::Keypoint:
          s.key("keypoints");
          emit_list(s, {d.x, d.y, Num::integer(2)});
          s.key("num_keypoints");
          s.number(Num::integer(1));
          s.key("bbox");
          emit_list(s, {d.x, d.y, zero, zero});
          s.key("segmentation");
          emit_empty_list(s);
          s.key("area");
          s.number(zero);
          break;
        case DetType::Tag:
          s.key("bbox");
          emit_list(s, {zero, zero, zero, zero});
          s.key("segmentation");
          emit_empty_list(s);
          s.key("area");
          s.number(zero);
          break;
        default:
          break;
      }
      s.end_object();
    }
  }
  s.end_array();
  s.end_object();
}

// ---- JSON ---------------------------------------------------------------------------------

void JsonWriter::newline() {
  static const std::string kIndent = "\n" + std::string(256, ' ');
  const size_t n = 2 * stack_.size();
  // Copies the line break and the indentation in one append: at depth 3, n is 6 and seven
  // characters are taken. The prepared string covers 128 levels, and deeper nesting is built by
  // hand.
  if (n <= 256) out_.append(kIndent, 0, n + 1);
  else {
    out_ += '\n';
    out_.append(n, ' ');
  }
}

// Runs ahead of every value. After a key the separator is already in place, so only the flag is
// cleared; at the top level nothing is needed; inside an array it adds the comma, unless the value
// is the first, and a new line.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (!top.empty) out_ += ',';
  top.empty = false;
  newline();
}

void JsonWriter::begin_object() {
  // Must come before the push, so that the comma is decided by the enclosing level and not by the
  // new one.
  before_value();
  out_ += '{';
  stack_.push_back({true, true});
}

void JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  stack_.push_back({false, true});
}

void JsonWriter::end_object() {
  // Read before the level is popped. The line break follows the pop so that the bracket lines up
  // with its parent, and an empty object stays on one line as {}.
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) newline();
  out_ += '}';
}

void JsonWriter::end_array() {
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) newline();
  out_ += ']';
}

// Needs an open object. It does the separating for the whole pair and sets after_key_, so that the
// value which follows adds neither comma nor line break.
void JsonWriter::key(const char* k) {
  Level& top = stack_.back();
  if (!top.empty) out_ += ',';
  top.empty = false;
  newline();
  write_string(k);
  out_ += ": ";
  after_key_ = true;
}

// Whole numbers are written digit for digit, and finite floats in their shortest round-trip form.
// Null and non-finite values both come out as null.
void JsonWriter::number(const Num& n) {
  before_value();
  if (n.kind == Num::Int) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n.i);
    out_.append(buf, r.ptr);
  } else if (n.kind == Num::Wide) {
    out_ += whole_text(n);
  } else if (n.kind == Num::Float && std::isfinite(n.d)) {
    append_float_repr(out_, n.d);
  } else {
    out_ += "null";
  }
}

void JsonWriter::text(std::string_view s) {
  before_value();
  write_string(s);
}

void JsonWriter::write_string(std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  out_ += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = p[i];
    switch (c) {
      case '"': out_ += "\\\""; continue;
      case '\\': out_ += "\\\\"; continue;
      case '\n': out_ += "\\n"; continue;
      case '\r': out_ += "\\r"; continue;
      case '\t': out_ += "\\t"; continue;
      case '\b': out_ += "\\b"; continue;
      case '\f': out_ += "\\f"; continue;
      default: break;
    }
    if (c < 0x20) {
      out_ += "\\u00";
      out_ += kHex[c >> 4];
      out_ += kHex[c & 15];
    } else if (c < 0x80) {
      out_ += static_cast<char>(c);
    } else if (const Utf8Seq q = utf8_at(p, i, n); !q.ok) {
      // Not UTF-8 (only a C++ caller can pass that): replaced, so the file stays UTF-8.
      out_ += kReplacement;
      // One less than the bytes to pass over, because the loop's own ++i adds the last one.
      i += skip_of(q, i, n) - 1;
    } else if (q.cp >= 0xD800 && q.cp <= 0xDFFF) {
      // A lone surrogate (kept by surrogatepass): JSON can carry it only as an escape.
      out_ += "\\u";
      out_ += kHex[(q.cp >> 12) & 15];
      out_ += kHex[(q.cp >> 8) & 15];
      out_ += kHex[(q.cp >> 4) & 15];
      out_ += kHex[q.cp & 15];
      i += 2;
    } else {
      // Other characters are copied as raw UTF-8, without escapes.
      out_.append(s.data() + i, q.len);
      i += q.len - 1;
    }
  }
  out_ += '"';
}

std::string coco_json(const std::vector<Image>& images, const std::vector<std::string>& class_names,
                      bool extend_categories) {
  JsonWriter w;
  size_t n = 0;
  for (const Image& im : images) n += im.dets.size();
  // Only a size estimate, with most of the room set aside for detections.
  w.reserve(1024 + images.size() * 120 + n * 400);
  emit_coco(images, class_names, w, extend_categories);
  return w.take();
}

}  // namespace quorel::exporter
