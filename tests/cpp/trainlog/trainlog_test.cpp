/*
 * Checks the text of the training log, from CSV quoting and number formatting to rows reaching the
 * disk.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/common/errors.hpp"
#include "core/trainlog/trainlog.hpp"

namespace qt = quorel::trainlog;

TEST(TrainLog, RowsQuoteOnlyWhatTheCsvModuleQuotes) {
  EXPECT_EQ(qt::csv_row({"epoch", "val_iou_road", "val_iou_kerb"}), "epoch,val_iou_road,val_iou_kerb\r\n");
  // A comma, quote or newline puts the field in quotes and doubles inner quotes; non-ASCII bytes
  // alone do not.
  EXPECT_EQ(qt::csv_row({"a,b", "say \"hi\"", "line\nbreak", "k\xc3\xa9rb"}),
            "\"a,b\",\"say \"\"hi\"\"\",\"line\nbreak\",k\xc3\xa9rb\r\n");
}

TEST(TrainLog, NumbersFormatAsPython) {
  EXPECT_EQ(qt::fixed(0.123456, 4), "0.1235");
  EXPECT_EQ(qt::fixed(NAN, 4), "nan");
  // The sign of a NaN is dropped, where printf may show it.
  EXPECT_EQ(qt::fixed(-NAN, 4), "nan");
  EXPECT_EQ(qt::fixed(12.25, 1), "12.2");  // half to even on the binary value, as Python
  EXPECT_EQ(qt::sci(1e-4, 2), "1.00e-04");
  EXPECT_EQ(qt::sci(0.0, 2), "0.00e+00");
}

TEST(TrainLog, EveryRowIsOnDiskAsSoonAsItIsWritten) {
  const auto path = (std::filesystem::temp_directory_path() / "quorel_trainlog_test.csv").string();
  qt::CsvLog log(path);
  log.write_row({"epoch", "x"});
  // Read while the log is still open, so the row cannot be waiting for close() to flush it.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "epoch,x\r\n");
  log.close();
  std::filesystem::remove(path);
  EXPECT_THROW(qt::CsvLog("/nonexistent-dir/x.csv"), quorel::OsError);
}
