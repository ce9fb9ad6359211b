/*
 * Answers path questions, reads files and cuts text into lines for the readers. A file is read
 * whole as raw bytes; removing a byte-order mark and checking UTF-8 are separate steps for the
 * caller. The pieces that line splitting returns are views, so the text they were cut from must
 * outlive them.
 */
#include "core/datasets/util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/common/errors.hpp"

namespace quorel::datasets::detail {

// A path that cannot be examined gives false, the same as a missing one.
bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void strip_utf8_bom(std::string& text) {
  if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
}

std::string read_text_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_errno("open", path);
  std::string out;
  struct stat st;
  // The size only guides the reservation; the loop below reads to the end of the file whatever it
  // says.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may change errno, so the read error is kept and put back before throw_errno runs.
      int err = errno;
      ::close(fd);
      errno = err;
      throw_errno("read", path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::pair<std::string, std::string> splitext(const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  std::size_t dot = path.rfind('.');
  // A dot in a folder name starts no extension: "a.b/c" has none.
  if (dot == std::string::npos || dot < start) return {path, ""};
  // Leading dots of the name begin no extension.
  std::size_t k = start;
  while (k < dot && path[k] == '.') ++k;
  if (k == dot) return {path, ""};
  return {path.substr(0, dot), path.substr(dot)};
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0, k = 0;
  while (k < text.size()) {
    char c = text[k];
    if (c == '\n' || c == '\r') {
      lines.push_back(text.substr(start, k - start));
      // \r\n is one line end: "a\r\n\nb" gives "a", "" and "b".
      if (c == '\r' && k + 1 < text.size() && text[k + 1] == '\n') ++k;
      start = k + 1;
    }
    ++k;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Changes ASCII letters only, so the bytes of multi-byte UTF-8 characters stay as they are.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace quorel::datasets::detail
