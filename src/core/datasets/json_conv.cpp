/*
 * Turns decoded JSON values into floats, 64-bit integers and dictionary keys by switching on the
 * stored type, leaving texts to the pyconv parsers. A value without a conversion gives nothing,
 * which finite_float turns into a NotNumeric exception.
 */
#include "core/datasets/json_conv.hpp"

#include <cmath>

#include "core/datasets/pyconv.hpp"

namespace quorel::datasets::detail {

std::optional<double> py_float(const json::Value& v) {
  switch (v.type) {
    case json::Type::integer: return static_cast<double>(v.i);
    case json::Type::bigint:
    case json::Type::string: return parse_py_float(v.str());
    case json::Type::real: return v.d;
    case json::Type::boolean: return v.b ? 1.0 : 0.0;
    default: return std::nullopt;
  }
}

double finite_float(const json::Value& v) {
  auto d = py_float(v);
  if (!d || !std::isfinite(*d)) throw NotNumeric{};
  return *d;
}

std::optional<std::int64_t> to_int(const json::Value& v) {
  switch (v.type) {
    case json::Type::integer: return v.i;
    case json::Type::real: return trunc_to_int64(v.d);
    case json::Type::boolean: return v.b ? 1 : 0;
    case json::Type::string: {
      std::int64_t out = 0;
      if (parse_py_int(v.str(), out) == IntParse::ok) return out;
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

// The prefix keeps types apart: the text "1" gives "s1", the number 1 gives "i1".
std::optional<std::string> id_key(const json::Value& v) {
  switch (v.type) {
    case json::Type::null: return std::string("n");
    case json::Type::boolean: return std::string(v.b ? "i1" : "i0");
    case json::Type::integer: return "i" + std::to_string(v.i);
    case json::Type::bigint: return "I" + std::string(v.str());
    case json::Type::real: {
      if (std::isnan(v.d)) return std::string("nan");
      // A float shares the integer key only if truncation loses nothing: 2.0 gives "i2", while 2.5
      // truncates to 2, compares unequal and gives "f2.5". -0.0 becomes "i0".
      if (auto i = trunc_to_int64(v.d); i && static_cast<double>(*i) == v.d) return "i" + std::to_string(*i);
      return "f" + py_float_repr(v.d);
    }
    case json::Type::string: return "s" + std::string(v.str());
    default: return std::nullopt;
  }
}

}  // namespace quorel::datasets::detail
