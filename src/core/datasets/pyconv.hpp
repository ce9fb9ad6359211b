// Text-to-number conversions with the rules of the interpreter's float() and int(), and the
// interpreter's repr of a float: annotation files are read the way their exporters wrote them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorel::datasets {

// Whitespace that float()/int() strip around a number (the ASCII part of it).
bool is_py_space(unsigned char c);
std::string_view strip_py(std::string_view s);

// float(text): optional sign, digits with single underscores between them, decimal point,
// exponent, or inf/infinity/nan in any case; blanks around allowed. Nothing when invalid.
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
