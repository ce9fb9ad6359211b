#include "core/datasets/pyconv.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace quorel::datasets {

bool is_py_space(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f);
}

std::string_view strip_py(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_py_space(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && is_py_space(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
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

std::optional<double> parse_py_float(std::string_view text) {
  std::string_view s = strip_py(text);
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

IntParse parse_py_int(std::string_view text, std::int64_t& out) {
  std::string_view s = strip_py(text);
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
