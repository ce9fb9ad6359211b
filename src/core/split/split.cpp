/*
 * Splits names into validation (1) and training (0) by hash instead of by random draw. Each name
 * is reduced to a key, the key and seed are hashed to a number from 0 to 1, and numbers below the
 * ratio go to validation. A last pass moves items when one side would be empty.
 */
#include "core/split/split.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/crypto/sha1.hpp"

namespace quorel::split {

namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The NUL keeps seed "ab" with key "c" apart from seed "a" with key "bc". The first eight digest
// bytes are read big-endian, so 0x80 followed by zeros gives 0.5.
double unit_of(crypto::Sha1& hasher, std::string_view key, std::string_view seed) {
  static constexpr char kNul = '\0';
  const std::array<std::string_view, 3> parts{seed, std::string_view(&kNul, 1), key};
  const crypto::Sha1Digest d = hasher.digest(parts);
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | d[i];
  // Integer to double rounds to nearest, as Python's float(int) does; 2^64 exactly.
  return static_cast<double>(v) / 18446744073709551616.0;
}

}  // namespace

// Absolute paths keep only their last component, relative ones their folders: "C:\data\a.jpg"
// becomes "a.jpg", "set1\a.jpg" becomes "set1/a.jpg".
void make_split_key(std::string& s) {
  for (char& c : s)
    if (c == '\\') c = '/';
  const bool absolute =
      (!s.empty() && s[0] == '/') || (s.size() >= 3 && is_ascii_letter(s[0]) && s[1] == ':' && s[2] == '/');
  if (!absolute) return;
  const size_t start = s.rfind('/') + 1;
  std::copy(s.begin() + static_cast<std::ptrdiff_t>(start), s.end(), s.begin());
  s.resize(s.size() - start);
}

std::string split_key(std::string_view name) {
  std::string s(name);
  make_split_key(s);
  return s;
}

double unit_value(std::string_view key, std::string_view seed) {
  crypto::Sha1 hasher;
  return unit_of(hasher, key, seed);
}

std::vector<double> unit_values(std::span<const std::string> keys, std::string_view seed) {
  crypto::Sha1 hasher;
  std::vector<double> out;
  out.reserve(keys.size());
  for (const std::string& k : keys) out.push_back(unit_of(hasher, k, seed));
  return out;
}

// The three sequences run in parallel, one entry per item.
void repair(std::span<const std::string> keys, std::span<const double> units, std::vector<char>& is_val) {
  const size_t n = is_val.size();
  if (n < 2) return;
  bool any_val = false, any_train = false;
  for (char v : is_val) (v ? any_val : any_train) = true;
  if (any_val && any_train) return;

  // With validation empty the smallest unit moves there; with training empty the largest moves
  // back. Ties go to the lowest index.
  const bool to_val = !any_val;
  size_t pick = 0;
  for (size_t i = 1; i < n; ++i)
    if (to_val ? units[i] < units[pick] : units[i] > units[pick]) pick = i;

  // Move the picked item's whole key group, unless that leaves one side empty.
  const std::string& pick_key = keys[pick];
  bool group_is_all = true;
  for (size_t i = 0; i < n && group_is_all; ++i) group_is_all = keys[i] == pick_key;
  // When all items share one key, a single item moves and the key ends up on both sides.
  if (group_is_all) {
    is_val[pick] = to_val;
    return;
  }
  for (size_t i = 0; i < n; ++i)
    if (keys[i] == pick_key) is_val[i] = to_val;
}

std::vector<char> assign(std::span<const std::string> names, std::string_view seed, double val_ratio) {
  // A lone name goes to validation; no names give an empty result.
  if (names.size() <= 1) return std::vector<char>(names.size(), 1);
  std::vector<std::string> keys(names.begin(), names.end());
  for (std::string& k : keys) make_split_key(k);
  const std::vector<double> units = unit_values(keys, seed);
  std::vector<char> is_val(units.size());
  for (size_t i = 0; i < units.size(); ++i) is_val[i] = units[i] < val_ratio;
  repair(keys, units, is_val);
  return is_val;
}

}  // namespace quorel::split
