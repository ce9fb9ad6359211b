/*
 * Formats the training figures of an epoch as CSV text and puts that text on disk. The header and
 * row builders only return strings and must keep the same column order; start_log begins a fresh
 * file, and append_log then adds one finished row per call. No descriptor stays open between
 * calls.
 */
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <span>

#include "core/common/errors.hpp"
#include "core/fs/files.hpp"
#include "core/tag/tag_log.hpp"

namespace quorel::tag {

namespace {

void fixed(std::string& out, double v, int digits) {
  if (std::isnan(v)) {
    out += "nan";
    return;
  }
  // The largest double has 309 digits before the point, so 400 characters also hold a sign and the
  // few decimals used here.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, digits);
  out.append(buf, r.ptr);
}

}  // namespace

std::string log_header() { return "epoch,train_loss,val_loss,val_f1,epoch_time\r\n"; }

std::string log_row(std::int64_t epoch, double train_loss, double val_loss, double f1, double seconds) {
  std::string row = std::to_string(epoch);
  row += ',';
  fixed(row, train_loss, 6);
  row += ',';
  fixed(row, val_loss, 6);
  row += ',';
  fixed(row, f1, 4);
  row += ',';
  fixed(row, seconds, 1);
  row += "\r\n";
  return row;
}

void start_log(const std::string& path) {
  const std::string h = log_header();
  fs::write_file(path, std::span(reinterpret_cast<const std::uint8_t*>(h.data()), h.size()), false);
}

void append_log(const std::string& path, const std::string& row) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw_errno("cannot open for appending", path);
  const char* p = row.data();
  size_t left = row.size();
  while (left > 0) {
    // write may take only part of the row, so the loop continues with the remainder.
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      throw OsError(e, "write failed", path);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && errno != EINTR) throw_errno("close failed", path);
}

}  // namespace quorel::tag
