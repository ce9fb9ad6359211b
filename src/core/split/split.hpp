// The stable train/validation split: an image's side depends only on its name, the seed and the
// validation ratio, so it is the same in every process, on every machine and for every copy of
// the dataset. Texts here are UTF-8.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorel::split {

// Names the whole scheme below (key, hash input, unit value, comparison and repair); it is
// recorded in every bundle so a later warm start can tell whether two splits agree.
inline constexpr std::string_view kScheme = "name-sha1-v1";

// Backslashes become "/"; an absolute name ("/...", "C:/...", "\\server\...") keeps only its
// last component. Relative names keep their folders; nothing else is normalised.
std::string split_key(std::string_view name);
// The same, turning `name` into its key in place (no allocation).
void make_split_key(std::string& name);

// SHA-1 of seed, NUL, key; the first 8 digest bytes (big-endian) over 2^64, in [0, 1].
double unit_value(std::string_view key, std::string_view seed);
std::vector<double> unit_values(std::span<const std::string> keys, std::string_view seed);

// Makes both sides non-empty when there are two or more items: when no item is a validation
// item the key group of the smallest unit value moves there, when all are the group of the
// largest moves to training (the earliest item wins ties). If moving the group would empty the
// other side (every item shares the key), only the picked item moves. `is_val` is updated.
void repair(std::span<const std::string> keys, std::span<const double> units, std::vector<char>& is_val);

// The whole split for a numeric ratio: one flag per name, true for validation. At most one name
// goes to validation as is.
std::vector<char> assign(std::span<const std::string> names, std::string_view seed, double val_ratio);

}  // namespace quorel::split
