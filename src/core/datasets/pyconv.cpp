#include "core/datasets/pyconv.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <cmath>
#include <cstdio>
#include <limits>

namespace quorel::datasets {

bool is_py_space(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f);
}

namespace {

// White space beyond ASCII, as str.isspace() has it.
bool is_unicode_space(char32_t c) {
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// The digit zero of every block of ten Unicode decimal digits (category Nd) beyond ASCII.
constexpr char32_t kDigitZeros[] = {
    0x660,   0x6f0,   0x7c0,   0x966,   0x9e6,   0xa66,   0xae6,   0xb66,   0xbe6,   0xc66,   0xce6,   0xd66,
    0xde6,   0xe50,   0xed0,   0xf20,   0x1040,  0x1090,  0x17e0,  0x1810,  0x1946,  0x19d0,  0x1a80,  0x1a90,
    0x1b50,  0x1bb0,  0x1c40,  0x1c50,  0xa620,  0xa8d0,  0xa900,  0xa9d0,  0xa9f0,  0xaa50,  0xabf0,  0xff10,
    0x104a0, 0x10d30, 0x11066, 0x110f0, 0x11136, 0x111d0, 0x112f0, 0x11450, 0x114d0, 0x11650, 0x116c0, 0x11730,
    0x118e0, 0x11950, 0x11c50, 0x11d50, 0x11da0, 0x16a60, 0x16ac0, 0x16b50, 0x1d7ce, 0x1d7d8, 0x1d7e2, 0x1d7ec,
    0x1d7f6, 0x1e140, 0x1e2f0, 0x1e950, 0x1fbf0};

int unicode_decimal(char32_t c) {
  const char32_t* end = std::end(kDigitZeros);
  const char32_t* it = std::upper_bound(std::begin(kDigitZeros), end, c);
  if (it == std::begin(kDigitZeros)) return -1;
  const char32_t zero = *(it - 1);
  return c - zero < 10 ? static_cast<int>(c - zero) : -1;
}

constexpr char32_t kBad = 0xFFFFFFFF;

// One code point of well-formed UTF-8 at s[i], advancing i; kBad (one byte consumed) otherwise.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t len = 0;
  char32_t cp = 0, min = 0;
  if (c < 0x80) {
    ++i;
    return c;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    ++i;
    return kBad;
  }
  if (i + len > s.size()) {
    ++i;
    return kBad;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) {
      ++i;
      return kBad;
    }
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kBad;
  }
  i += len;
  return cp;
}

bool all_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// The interpreter's first step for int() and float() of text that is not pure ASCII: Unicode
// white space becomes a blank and Unicode decimal digits their ASCII digit; the first other
// non-ASCII character becomes "?" (the text can then never be a number) and ends it.
std::string ascii_number_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = next_code_point(s, i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c != kBad && is_unicode_space(c)) {
      out.push_back(' ');
    } else if (const int d = c == kBad ? -1 : unicode_decimal(c); d >= 0) {
      out.push_back(static_cast<char>('0' + d));
    } else {
      out.push_back('?');
      break;
    }
  }
  return out;
}

// The blanks the C library's isspace() knows, which int() and float() strip.
bool is_c_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view strip_c(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_c_space(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && is_c_space(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Length of the white space character starting at s[i] (0 when there is none).
std::size_t space_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return is_py_space(c) ? 1 : 0;
  std::size_t k = i;
  const char32_t cp = next_code_point(s, k);
  return cp != kBad && is_unicode_space(cp) ? k - i : 0;
}

// Length of the white space character ending at s[e - 1] (0 when there is none).
std::size_t space_before(std::string_view s, std::size_t e) {
  const auto c = static_cast<unsigned char>(s[e - 1]);
  if (c < 0x80) return is_py_space(c) ? 1 : 0;
  std::size_t b = e - 1;
  while (b > 0 && e - b < 4 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
  std::size_t k = b;
  const char32_t cp = next_code_point(s, k);
  return k == e && cp != kBad && is_unicode_space(cp) ? e - b : 0;
}

}  // namespace

std::string_view strip_py(std::string_view s) {
  std::size_t b = 0, e = s.size();
  for (std::size_t n; b < e && (n = space_at(s, b)) != 0;) b += n;
  for (std::size_t n; e > b && (n = space_before(s, e)) != 0;) e -= n;
  return s.substr(b, e - b);
}

std::vector<std::string_view> split_py(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t k = 0;
  while (k < s.size()) {
    for (std::size_t n; k < s.size() && (n = space_at(s, k)) != 0;) k += n;
    const std::size_t start = k;
    while (k < s.size() && space_at(s, k) == 0) ++k;
    if (k > start) out.push_back(s.substr(start, k - start));
  }
  return out;
}

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Copies a run of digits with single underscores between digits into `out`; returns the
// number of characters consumed, 0 when there is no digit, npos on a misplaced underscore.
std::size_t digit_run(std::string_view s, std::size_t i, std::string& out) {
  std::size_t start = i;
  if (i >= s.size() || !is_digit(s[i])) return 0;
  while (i < s.size()) {
    if (is_digit(s[i])) {
      out.push_back(s[i]);
      ++i;
    } else if (s[i] == '_') {
      if (i + 1 >= s.size() || !is_digit(s[i + 1])) return std::string_view::npos;
      ++i;
    } else {
      break;
    }
  }
  return i - start;
}

}  // namespace

namespace {

// Checks the float() grammar over s[i..]; returns whether it holds and whether any digit
// group separator "_" occurs.
bool float_grammar(std::string_view s, std::size_t i, bool& underscores) {
  auto digits = [&](std::size_t& k) -> int {  // 1: digits, 0: none, -1: misplaced underscore
    if (k >= s.size() || !is_digit(s[k])) return 0;
    while (k < s.size()) {
      if (is_digit(s[k])) {
        ++k;
      } else if (s[k] == '_') {
        if (k + 1 >= s.size() || !is_digit(s[k + 1])) return -1;
        underscores = true;
        ++k;
      } else {
        break;
      }
    }
    return 1;
  };
  int a = digits(i);
  if (a < 0) return false;
  int b = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    b = digits(i);
    if (b < 0) return false;
  }
  if (a == 0 && b == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits(i) != 1) return false;
  }
  return i == s.size();
}

std::optional<double> convert(std::string_view num, bool neg) {
  double v = 0;
  auto r = std::from_chars(num.data(), num.data() + num.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow gives an infinity and underflow zero, as the interpreter's strtod does.
    auto epos = num.find_first_of("eE");
    bool tiny = epos != std::string_view::npos && epos + 1 < num.size() && num[epos + 1] == '-';
    if (tiny) return neg ? -0.0 : 0.0;
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (r.ec != std::errc() || r.ptr != num.data() + num.size()) return std::nullopt;
  return v;
}

}  // namespace

namespace {
std::optional<double> parse_py_float_ascii(std::string_view text);
IntParse parse_py_int_ascii(std::string_view text, std::int64_t& out);
}  // namespace

std::optional<double> parse_py_float(std::string_view text) {
  if (!all_ascii(text)) return parse_py_float_ascii(ascii_number_text(text));
  return parse_py_float_ascii(text);
}

IntParse parse_py_int(std::string_view text, std::int64_t& out) {
  if (!all_ascii(text)) return parse_py_int_ascii(ascii_number_text(text), out);
  return parse_py_int_ascii(text, out);
}

namespace {

std::optional<double> parse_py_float_ascii(std::string_view text) {
  std::string_view s = strip_c(text);
  if (s.empty()) return std::nullopt;
  std::size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  std::string_view rest = s.substr(i);
  if (iequals(rest, "inf") || iequals(rest, "infinity"))
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (iequals(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();
  bool underscores = false;
  if (!float_grammar(s, i, underscores)) return std::nullopt;
  // from_chars takes no "+" sign; a "-" it reads itself.
  std::string_view body = s[0] == '+' ? s.substr(1) : s;
  if (!underscores) return convert(body, neg);
  std::string clean;
  clean.reserve(body.size());
  for (char c : body)
    if (c != '_') clean.push_back(c);
  return convert(clean, neg);
}

IntParse parse_py_int_ascii(std::string_view text, std::int64_t& out) {
  std::string_view s = strip_c(text);
  if (s.empty()) return IntParse::invalid;
  std::size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  std::string digits;
  std::size_t n = digit_run(s, i, digits);
  if (n == 0 || n == std::string_view::npos || i + n != s.size()) return IntParse::invalid;
  // Accumulate toward the negative side, which has the larger range.
  std::int64_t acc = 0;
  for (char c : digits) {
    int d = c - '0';
    if (acc < (std::numeric_limits<std::int64_t>::min() + d) / 10) return IntParse::out_of_range;
    acc = acc * 10 - d;
  }
  if (!neg) {
    if (acc == std::numeric_limits<std::int64_t>::min()) return IntParse::out_of_range;
    acc = -acc;
  }
  out = acc;
  return IntParse::ok;
}

}  // namespace

std::optional<std::int64_t> trunc_to_int64(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  double t = std::trunc(v);
  // 2^63 is exactly representable; anything at or above it does not fit.
  if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

std::string py_float_repr(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  // sci: [-]d[.ddd]e[+-]XX
  bool neg = sci[0] == '-';
  std::string body = neg ? sci.substr(1) : sci;
  auto epos = body.find('e');
  std::string mant = body.substr(0, epos);
  int exp = std::stoi(body.substr(epos + 1));
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 16) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += eb;
    return out;
  }
  if (exp < 0) {
    out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    return out;
  }
  std::size_t ip = static_cast<std::size_t>(exp) + 1;
  if (digits.size() <= ip) {
    out += digits + std::string(ip - digits.size(), '0') + ".0";
  } else {
    out += digits.substr(0, ip) + "." + digits.substr(ip);
  }
  return out;
}

}  // namespace quorel::datasets
