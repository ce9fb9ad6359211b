// The per-epoch training log of a segmentation head: a CSV table in the csv module's default
// dialect (fields quoted only when they hold a comma, a double quote or a line break; rows
// ended by CR LF), flushed row by row so a run that dies keeps every finished epoch.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace quorel::trainlog {

// One CSV row, with its "\r\n".
std::string csv_row(const std::vector<std::string>& fields);

// Number text as Python's format() gives it: fixed(0.5, 4) "0.5000", sci(1e-4, 2) "1.00e-04";
// NaN is "nan", infinities "inf" / "-inf".
std::string fixed(double v, int decimals);
std::string sci(double v, int decimals);

// A training log opened for writing (an existing file is truncated). Errors throw OsError.
class CsvLog {
 public:
  explicit CsvLog(const std::string& path);
  ~CsvLog();
  CsvLog(const CsvLog&) = delete;
  CsvLog& operator=(const CsvLog&) = delete;

  // Writes the row and flushes it to the file.
  void write_row(const std::vector<std::string>& fields);
  // Closes the file; later calls do nothing. Throws when the final flush fails.
  void close();

 private:
  std::string path_;
  std::FILE* f_ = nullptr;
};

}  // namespace quorel::trainlog
