// Typed errors of the C++ core. The binding layer maps each to the Python exception type
// the caller expects; the message text is final (no further formatting is added).
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace quorel {

// A refused or inconsistent input: an unsafe key, a tampered bundle. Python: RuntimeError.
struct Refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A bad name, format or argument. Python: ValueError.
struct InvalidArgument : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// Content of the wrong kind. Python: TypeError.
struct TypeMismatch : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A failed operating-system call. Python: OSError (or its errno subclass) with errno and path.
// `reason`, when given, says in words what went wrong with `path` and is shown in place of the
// errno's own text (which it should end with).
struct OsError : std::runtime_error {
  OsError(int code, std::string what_failed, std::string path_, std::string reason_ = {})
      : std::runtime_error(std::move(what_failed)), err(code), path(std::move(path_)), reason(std::move(reason_)) {}
  int err;
  std::string path;
  std::string reason;
};

// A name or text from a file as a message shows it: bytes outside printable ASCII (and the
// backslash) escaped as \xNN, so a NUL cannot cut the message short and bytes that are no UTF-8
// cannot break its way to Python; names longer than 256 bytes shortened, their length said.
std::string shown(std::string_view s);

// Throws OsError for the current errno.
[[noreturn]] void throw_errno(const std::string& what, const std::string& path);

}  // namespace quorel
