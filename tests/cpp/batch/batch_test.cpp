/*
 * Pins down the exact text a batch run produces, from single numbers and durations up to CSV
 * records, console lines and the summary report, and checks the folder and image-writing helpers
 * on a real disk. Diagnostic rows carry numbers already turned into text; aggregate_polygons reads
 * those texts back per class, and summary_report prints the result beside the run's totals.
 * Expected strings are compared character by character, so a change of padding or rounding in the
 * batch code shows up here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <opencv2/imgcodecs.hpp>

#include "core/batch/batch.hpp"
#include "core/common/errors.hpp"

namespace qb = quorel::batch;
namespace stdfs = std::filesystem;

namespace {

// getline drops the line ends, so a final newline adds no empty last element and lines.back() is
// the last printed line.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) out.push_back(line);
  return out;
}

// The process id keeps parallel runs apart, and clearing the folder first lets a test assume that
// it starts empty.
stdfs::path temp_dir(const std::string& name) {
  stdfs::path p = stdfs::temp_directory_path() / ("quorel_batch_test_" + std::to_string(::getpid())) / name;
  stdfs::remove_all(p);
  stdfs::create_directories(p);
  return p;
}

}  // namespace

TEST(TextForms, NumbersDurationsAndPadding) {
  // 30.125 is an exact tie in binary and goes to the even digit, 30.12. 2.675 is stored slightly
  // below its decimal value, so it gives 2.67. A negative value that rounds to zero keeps its
  // sign.
  const std::pair<double, const char*> two[] = {{12, "12.00"}, {3.14159, "3.14"}, {30.125, "30.12"},
                                                {2.675, "2.67"}, {29.996, "30.00"}, {-0.001, "-0.00"}};
  for (const auto& [v, text] : two) EXPECT_EQ(qb::fixed(v, 2), text) << v;
  EXPECT_EQ(qb::fixed(0.87654, 4), "0.8765");
  EXPECT_EQ(qb::fixed(45.26, 1), "45.3");
  EXPECT_EQ(qb::fixed(std::nan(""), 2), "nan");

  // Fractions of a second are cut off, not rounded. Days are floored, so the clock part is never
  // negative: -5 s is -1 day plus 86395 s, written 23:59:55.
  const std::pair<double, const char*> durations[] = {
      {0, "0:00:00"}, {59.9, "0:00:59"}, {65, "0:01:05"}, {90000, "1 day, 1:00:00"},
      {90061, "1 day, 1:01:01"}, {2 * 86400 + 7384, "2 days, 2:03:04"}, {-5, "-1 day, 23:59:55"}};
  for (const auto& [s, text] : durations) EXPECT_EQ(qb::duration_text(s), text) << s;

  // Widths count characters, not bytes; longer texts are kept whole.
  EXPECT_EQ(qb::ljust("\xC3\xA9t\xC3\xA9", 5), "\xC3\xA9t\xC3\xA9  ");
  EXPECT_EQ(qb::rjust("7", 3), "  7");
  EXPECT_EQ(qb::ljust("abcdef", 3), "abcdef");
  EXPECT_EQ(qb::path_join("out", "a.csv"), "out/a.csv");
  EXPECT_EQ(qb::path_join("out/", "a.csv"), "out/a.csv");
  EXPECT_EQ(qb::path_join("", "a.csv"), "a.csv");
}

TEST(Rows, PolygonDiagnosticsUseTheUnroundedArea) {
  struct Case {
    double area;
    const char *text, *suspicious;
  } cases[] = {{30.0, "30.00", "1"}, {29.996, "30.00", "0"}, {45.26, "45.26", "1"}, {0.0, "0.00", "0"}};
  for (const Case& c : cases) {
    // The limit is inclusive, so 30.0 is flagged. 29.996 is written as 30.00 too but stays
    // unflagged, because the comparison uses the number and not its text.
    const qb::PolygonDiagRow r = qb::polygon_diag_row("a.jpg", "car", 1.0, "4", c.area, 30.0);
    EXPECT_EQ(r.area_pct, c.text);
    EXPECT_EQ(r.suspicious, c.suspicious) << c.area;
    EXPECT_EQ(r.score, "1.0000");
  }
  EXPECT_EQ(qb::huge_warning("x.png", {{"car", 45.26}, {"road", 31.0}}),
            "    ! huge polygon(s) in x.png: car(45.3%), road(31.0%)");
  // The name column is 35 wide. This 44-character name overruns it and is kept whole, while a.jpg
  // below gets 30 spaces.
  qb::ImageStatsRow row{std::string(40, 'n') + ".jpg", 3, 1, 2, 0, 0, 0};
  EXPECT_EQ(qb::count_line(row), "  " + row.image + " bbox:1 poly:2 kp:0 pl:0 tag:0");
  row.image = "a.jpg";
  EXPECT_EQ(qb::count_line(row), "  a.jpg" + std::string(30, ' ') + " bbox:1 poly:2 kp:0 pl:0 tag:0");
}

TEST(Csv, QuotesOnlyWhereNeeded) {
  std::string out;
  // A comma, a quote, a line feed or a carriage return puts the field in quotes, and inner quotes
  // are doubled. An empty field stays bare, and the record ends in CRLF.
  qb::append_csv_record(out, {"plain", "a,b", "say \"hi\"", "two\nlines", "cr\r", ""});
  EXPECT_EQ(out, "plain,\"a,b\",\"say \"\"hi\"\"\",\"two\nlines\",\"cr\r\",\r\n");
  EXPECT_EQ(qb::image_stats_csv({}), "image,total,bbox,polygon,keypoint,polyline,tag\r\n");
  EXPECT_EQ(qb::polygon_diag_csv({}), "image,label,score,n_vertices,area_pct,suspicious\r\n");
}

TEST(Report, PolygonBlockRestsOnTheWrittenTexts) {
  std::vector<qb::PolygonDiagRow> rows;
  // The areas are written as 1.00, 1.00 and 1.01, whose mean 1.0033 prints as 1.00. The unrounded
  // areas would average 1.0073 and print as 1.01, so the apple line of the report tells the two
  // apart.
  for (double a : {1.004, 1.004, 1.014}) rows.push_back(qb::polygon_diag_row("i.png", "apple", 0.5, "4", a, 30.0));
  rows.push_back(qb::polygon_diag_row("i.png", "Zebra", 0.5, "10", 30.0, 30.0));
  rows.push_back(qb::polygon_diag_row("i.png", std::string(24, 'L'), 0.5, "3", 2.0, 30.0));
  const auto per_class = qb::aggregate_polygons(rows);
  EXPECT_DOUBLE_EQ(per_class.at("apple").area_max, 1.01);

  qb::RunInfo info;
  info.date = "2026-01-02 03:04";
  info.images_dir = "imgs";
  info.output_dir = "out";
  info.device = "cpu";
  // The flags follow the order of the printed model list: bbox, polygon, polygon_seg,
  // keypoint_seg, polyline_seg, tag.
  info.models_used = {true, false, true, false, false, true};
  // Time per image divides by image_files, 65.7 / 4 = 16.43 s, whereas detections per image divide
  // by the stats rows, 7 / 2 = 3.5.
  info.total_time = 65.7;
  info.image_files = 4;
  // The column heading shows this limit without decimals, as n>12%.
  info.huge_pct = 12.5;
  const std::vector<qb::ImageStatsRow> stats = {{"i.png", 7, 1, 5, 0, 0, 1}, {"j.png", 0, 0, 0, 0, 0, 0}};
  const auto lines = split_lines(qb::summary_report(info, stats, per_class));
  // Classes come in byte order, capitals before small letters, so Zebra precedes apple. The
  // 24-character name overruns the 20-wide class column and pushes its own numbers four places
  // right.
  const std::vector<std::string> head = {
      "  Models used:", "    \xE2\x9C\x93  bbox", "    \xE2\x9C\x97  polygon", "    \xE2\x9C\x93  polygon_seg",
      "    \xE2\x9C\x97  keypoint_seg", "    \xE2\x9C\x97  polyline_seg", "    \xE2\x9C\x93  tag", "", "  Results:",
      "    Images processed : 2", "    Total detections : 7", "    Avg per image    : 3.5", "",
      "  Detections by type:", "    bbox        : 1", "    polygon     : 5", "    keypoint    : 0",
      "    polyline    : 0", "    tag         : 1", "",
      "  Polygon diagnostic (per class):",
      "    class                 count  mean_area%  max_area%  mean_verts     n>12%",
      "    " + std::string(24, 'L') + "      1        2.00       2.00         3.0         0",
      "    Zebra                     1       30.00      30.00        10.0         1",
      "    apple                     3        1.00       1.01         4.0         0", "",
      "  Total time       : 0:01:05", "  Avg per image    : 16.43s", "", "  Output files:",
      "    Annotated images : out/annotated/"};
  // The slice below starts after the eight heading lines; a shorter report must stop the test
  // here, before the iterators run past the end.
  ASSERT_GE(lines.size(), 8 + head.size());
  EXPECT_EQ(lines[3], "  Date         : 2026-01-02 03:04");
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 8, lines.begin() + 8 + static_cast<long>(head.size())), head);
  EXPECT_EQ(lines.back(), lines.front());

  // No polygons: no block, the totals follow the last type line's empty line.
  const auto plain = split_lines(qb::summary_report(info, {}, {}));
  const auto it = std::find(plain.begin(), plain.end(), "    tag         : 0");
  // Stops the test before the lines after it are read through an end iterator.
  ASSERT_NE(it, plain.end());
  EXPECT_EQ(*(it + 1), "");
  EXPECT_EQ(*(it + 2), "  Total time       : 0:01:05");
  // With no stats rows the average is a plain 0.0, not the result of a division by zero.
  EXPECT_NE(std::find(plain.begin(), plain.end(), "    Avg per image    : 0.0"), plain.end());

  // The vertex count is text as well; one that is not a number makes the whole aggregation throw
  // instead of being skipped.
  rows.push_back({"i.png", "bad", "0.5000", "many", "1.00", "0"});
  EXPECT_THROW(qb::aggregate_polygons(rows), quorel::InvalidArgument);
}

TEST(Report, AnInterruptedRunSaysSoAndHowFarItGot) {
  qb::RunInfo info;
  info.output_dir = "out";
  info.device = "cpu";
  info.image_files = 300;
  const std::vector<qb::ImageStatsRow> stats(78, {"i.png", 1, 1, 0, 0, 0, 0});
  // 78 of 300 images are done in both rounds, so the wording must follow the interrupted flag and
  // not the counts.
  for (const bool stopped : {false, true}) {
    info.interrupted = stopped;
    const auto report = split_lines(qb::summary_report(info, stats, {}));
    const auto console = split_lines(qb::console_summary(info, stats));
    auto has = [](const std::vector<std::string>& lines, const std::string& line) {
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    const std::string done = stopped ? "78 of 300 (interrupted)" : "78";
    EXPECT_TRUE(has(report, "    Images processed : " + done)) << stopped;
    EXPECT_TRUE(has(console, "  Images processed : " + done)) << stopped;
    EXPECT_EQ(has(report, "  Status       : interrupted after 78 of 300 images; the rest were not run"), stopped);
    EXPECT_EQ(has(console, "  Inference Interrupted"), stopped);
    EXPECT_EQ(has(console, "  Inference Complete"), !stopped);
  }
}

TEST(Folders, SameFolderFollowsLinks) {
  // The brackets, star and question mark are pattern characters in a shell; here they must count
  // as plain parts of the name.
  const stdfs::path dir = temp_dir("imgs [a]*?");
  stdfs::create_directory(dir / "sub");

  EXPECT_TRUE(qb::same_folder(dir.string(), (dir / "sub" / "..").string()));
  stdfs::create_directory_symlink(dir, dir.parent_path() / "link");
  EXPECT_TRUE(qb::same_folder((dir.parent_path() / "link").string(), dir.string()));
  EXPECT_FALSE(qb::same_folder((dir / "sub").string(), dir.string()));
  // A folder that does not exist compares as different and does not throw.
  EXPECT_FALSE(qb::same_folder((dir / "missing").string(), dir.string()));
}

TEST(Folders, ImagesAreWrittenWholeOrNotAtAll) {
  const stdfs::path dir = temp_dir("write");
  cv::Mat img(8, 10, CV_8UC3, cv::Scalar(1, 2, 3));
  // The result is an error text, empty on success. PNG is lossless, so the image read back must
  // match exactly.
  EXPECT_EQ(qb::write_image_atomic((dir / "a.png").string(), img), "");
  cv::Mat back = cv::imread((dir / "a.png").string());
  EXPECT_EQ(cv::norm(back, img, cv::NORM_INF), 0);
  EXPECT_NE(qb::write_image_atomic((dir / "a.unknownext").string(), img), "");
  // A missing folder is reported as an error, not created.
  EXPECT_NE(qb::write_image_atomic((dir / "gone" / "a.png").string(), img), "");
  // Nothing half-written is left behind.
  std::vector<std::string> left;
  for (const auto& e : stdfs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"a.png"});
}

TEST(ChainLines, ConsoleLines) {
  // The index and the chain count are padded to 3 and the name to 40. Classes keep the order
  // given, lane before curb.
  EXPECT_EQ(qb::chain_line(1, 12, "a.jpg", 3, {{"lane", 2}, {"curb", 1}}),
            "  [  1/12] a.jpg" + std::string(35, ' ') + " chains=  3 | lane=2 curb=1");
  EXPECT_EQ(qb::unreadable_line(10, 12, "x.png"), "  [ 10/12] x.png" + std::string(35, ' ') + " unreadable, skipped");
}
