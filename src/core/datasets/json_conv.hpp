// Conversions of decoded JSON values with the interpreter's rules (internal to this folder).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/datasets/json.hpp"
#include "core/datasets/readers.hpp"

namespace quorel::datasets::detail {

using ::quorel::datasets::NotNumeric;

// float(v), nothing when it raises.
std::optional<double> py_float(const json::Value& v);
// float(v): numbers, numeric texts and booleans. Throws NotNumeric otherwise and, since a
// coordinate must be finite, for nan and infinities too.
double finite_float(const json::Value& v);
// int(v) for a size: integers, floats truncated, booleans, integer texts. Nothing for every
// other value and for values without a 64-bit integer.
std::optional<std::int64_t> to_int(const json::Value& v);
// Dictionary key of a JSON value as the interpreter hashes it (1, 1.0 and true are one key);
// nothing for lists and objects, which cannot be keys.
std::optional<std::string> id_key(const json::Value& v);

}  // namespace quorel::datasets::detail
