// One fuzz driver: QUOREL_FUZZ_TARGET(name) { ... } is the body run for every input (`data`,
// `size`). Every driver registers itself by name: a libFuzzer program (fuzz_main.cpp) runs the
// one it was built for, and the regression replay of the normal build runs the stored inputs
// through the same bodies. A driver states what must hold with QUOREL_FUZZ_CHECK: libFuzzer
// stops on the first failure and keeps the input; the replay reports it as a test failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorel::fuzz {

using Body = std::function<void(const std::uint8_t*, std::size_t)>;

// Drivers by name (the replay's table).
inline std::map<std::string, Body>& targets() {
  static std::map<std::string, Body> t;
  return t;
}
inline bool add_target(const char* name, Body body) {
  targets().emplace(name, std::move(body));
  return true;
}

// A property a driver checks failed on this input.
struct CheckFailed : std::logic_error {
  using std::logic_error::logic_error;
};
[[noreturn]] void check_failed(const char* what, const char* file, int line);

// The input as text, and a file holding it (one per driver and process, rewritten per input).
inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}
std::string write_input(const char* driver, const char* suffix, const std::uint8_t* data, std::size_t size);

// Reads little fields off the front of an input, giving zeros once it runs out.
class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : p_(data), n_(size) {}
  std::uint8_t u8() { return n_ ? (--n_, *p_++) : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
  std::uint32_t u32() { return u16() | (static_cast<std::uint32_t>(u16()) << 16); }
  std::uint64_t u64() { return u32() | (static_cast<std::uint64_t>(u32()) << 32); }
  double f64() {
    const std::uint64_t b = u64();
    double d;
    static_assert(sizeof d == sizeof b);
    __builtin_memcpy(&d, &b, sizeof d);
    return d;
  }
  std::size_t left() const { return n_; }
  const std::uint8_t* rest() const { return p_; }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
};

}  // namespace quorel::fuzz

#define QUOREL_FUZZ_CHECK(cond)                                               \
  do {                                                                        \
    if (!(cond)) ::quorel::fuzz::check_failed(#cond, __FILE__, __LINE__);     \
  } while (0)

#define QUOREL_FUZZ_TARGET(name)                                                              \
  static void quorel_fuzz_##name(const std::uint8_t* data, std::size_t size);                 \
  [[maybe_unused]] static const bool quorel_fuzz_added_##name =                               \
      ::quorel::fuzz::add_target(#name, quorel_fuzz_##name);                                  \
  static void quorel_fuzz_##name(const std::uint8_t* data, std::size_t size)
