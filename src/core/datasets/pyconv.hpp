// Text-to-number conversions with the rules of the interpreter's float() and int(), and the
// interpreter's repr of a float: annotation files are read the way their exporters wrote them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorel::datasets {

// The ASCII characters of str.isspace() (str.split() and str.strip() break on these).
bool is_py_space(unsigned char c);
// str.strip() of UTF-8 text: the ASCII blanks above and, when the text has non-ASCII ends, the
// other Unicode white space (U+0085, U+00A0, U+2000..U+200A, U+3000, ...).
std::string_view strip_py(std::string_view s);
// str.split() of UTF-8 text: fields between runs of white space, Unicode white space included.
std::vector<std::string_view> split_py(std::string_view s);

// float(text): optional sign, digits with single underscores between them, decimal point,
// exponent, or inf/infinity/nan in any case; blanks around allowed. Nothing when invalid.
// As the interpreter does, text with non-ASCII characters is read after mapping each Unicode
// white space character to a blank and each Unicode decimal digit (Arabic-Indic, full-width,
// ...) to its ASCII digit; any other non-ASCII character makes it invalid. The blanks stripped
// are then the ASCII ones of the C library (space, \t \n \v \f \r), not U+001C..U+001F.
std::optional<double> parse_py_float(std::string_view text);

enum class IntParse { ok, invalid, out_of_range };
// int(text) in base 10. A valid number that does not fit 64 bits gives out_of_range.
IntParse parse_py_int(std::string_view text, std::int64_t& out);

// int() of a float: truncation toward zero; nothing for nan, infinities and values that do
// not fit 64 bits (never undefined behaviour).
std::optional<std::int64_t> trunc_to_int64(double v);

// repr(float): shortest round-trip digits in the interpreter's layout ("1.0", "1e+16", "nan").
std::string py_float_repr(double v);

}  // namespace quorel::datasets
