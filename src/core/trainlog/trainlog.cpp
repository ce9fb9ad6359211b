/*
 * Turns fields and numbers into CSV text and writes it through a C stream that CsvLog owns from
 * construction to close. Callers format numbers first, then pass complete rows, each of which is
 * flushed before the call returns.
 */
#include "core/trainlog/trainlog.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>

#include "core/common/csv.hpp"
#include "core/common/errors.hpp"

namespace quorel::trainlog {

std::string csv_row(const std::vector<std::string>& fields) {
  std::string out;
  append_csv_record(out, std::vector<std::string_view>(fields.begin(), fields.end()));
  return out;
}

namespace {

std::string special(double v) {
  if (std::isnan(v)) return "nan";
  return v > 0 ? "inf" : "-inf";
}

// 512 characters hold the largest double with up to 200 decimals; anything longer is cut off by
// snprintf.
std::string printf_format(const char* spec, int decimals, double v) {
  char buf[512];
  std::snprintf(buf, sizeof buf, spec, decimals, v);
  return buf;
}

}  // namespace

std::string fixed(double v, int decimals) {
  if (!std::isfinite(v)) return special(v);
  return printf_format("%.*f", decimals, v);
}

std::string sci(double v, int decimals) {
  if (!std::isfinite(v)) return special(v);
  return printf_format("%.*e", decimals, v);
}

CsvLog::CsvLog(const std::string& path) : path_(path) {
  f_ = std::fopen(path.c_str(), "wb");
  if (f_ == nullptr) throw_errno("cannot open training log", path);
}

// A failure here goes unreported, since a destructor should not throw; call close() to learn of
// it.
CsvLog::~CsvLog() {
  if (f_ != nullptr) std::fclose(f_);
}

void CsvLog::write_row(const std::vector<std::string>& fields) {
  if (f_ == nullptr) throw OsError(EBADF, "training log is closed", path_);
  const std::string row = csv_row(fields);
  if (std::fwrite(row.data(), 1, row.size(), f_) != row.size() || std::fflush(f_) != 0)
    throw_errno("cannot write training log", path_);
}

void CsvLog::close() {
  if (f_ == nullptr) return;
  std::FILE* f = f_;
  // Cleared before fclose because the stream is gone even when fclose fails, and the destructor
  // must not close it again.
  f_ = nullptr;
  if (std::fclose(f) != 0) throw_errno("cannot close training log", path_);
}

}  // namespace quorel::trainlog
