// Flat names, label arithmetic, the dataset description and the split writer on real folders.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "core/common/errors.hpp"
#include "core/yolo/yolo_dataset.hpp"

namespace yolo = quorel::yolo;
namespace sfs = std::filesystem;

namespace {

TEST(FlatName, FlattensFoldersDrivesAndSeparators) {
  // Separators of both styles become underscores, one for each, so "sub//a.jpg" keeps two; those
  // at either end vanish, and so does a colon wherever it stands.
  const std::pair<const char*, const char*> cases[] = {
      {"images/train/a.jpg", "images_train_a.jpg"}, {"/data/set/a.jpg", "data_set_a.jpg"},
      {"C:\\data\\a.jpg", "C_data_a.jpg"},          {"sub//a.jpg", "sub__a.jpg"},
      {"a:b.png", "ab.png"},                        {"dir/", "dir"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(yolo::flat_name(in), want) << in;
}

TEST(FlatName, StemAndExtension) {
  // The last dot starts the extension unless only dots come before it, so ".hidden" and "..x" have
  // none, while "a." has the bare dot as its extension.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"a.b.jpg", "a.b", ".jpg"}, {".hidden", ".hidden", ""}, {"dir.old_img", "dir", ".old_img"},
      {"noext", "noext", ""},     {"..x", "..x", ""},          {"a.", "a", "."},
  };
  for (auto [in, stem, ext] : cases) {
    auto [s, e] = yolo::split_ext(in);
    EXPECT_EQ(s, stem) << in;
    EXPECT_EQ(e, ext) << in;
  }
}

// Names handed out count as taken just like names asked for: "a_1" was made for the second "a", so
// a real "a_1" has to become "a_1_1". The third "a" then goes on to "a_2".
TEST(StemSet, LaterCollisionsTakeNumberedSuffixes) {
  yolo::StemSet stems;
  EXPECT_EQ(stems.unique("a"), "a");
  EXPECT_EQ(stems.unique("a"), "a_1");
  EXPECT_EQ(stems.unique("a_1"), "a_1_1");
  EXPECT_EQ(stems.unique("a"), "a_2");
}

// Boxes are given as left, top, right, bottom and polygons as x, y pairs, both in pixels of a w by
// h image.
yolo::ImageItem item(double w, double h, std::initializer_list<std::pair<int, std::vector<double>>> anns) {
  yolo::ImageItem it;
  it.name = "x.jpg";
  it.width = w;
  it.height = h;
  for (auto& [cls, v] : anns) it.add(cls, v);
  return it;
}

TEST(LabelText, BoxesAreClampedCentredAndDroppedWhenEmpty) {
  // The box is cut to (0, 5)-(50, 100), giving centre (25, 52.5) and size 50 x 95, each divided by
  // 100.
  EXPECT_EQ(yolo::label_text(item(100, 100, {{0, {-10, 5, 50, 200}}}), yolo::LabelKind::Box),
            "0 0.250000 0.525000 0.500000 0.950000");
  // Wholly right of the image, zero width, reversed: all dropped, leaving the kept line alone.
  EXPECT_EQ(yolo::label_text(item(100, 100, {{1, {120, 0, 150, 10}}, {1, {5, 5, 5, 9}}, {1, {50, 50, 10, 60}},
                                             {3, {0, 0, 100, 100}}}),
                             yolo::LabelKind::Box),
            "3 0.500000 0.500000 1.000000 1.000000");
  // Lines are joined by a newline, with none after the last.
  EXPECT_EQ(yolo::label_text(item(100, 100, {{0, {0, 0, 50, 50}}, {1, {50, 50, 100, 100}}}), yolo::LabelKind::Box),
            "0 0.250000 0.250000 0.500000 0.500000\n1 0.750000 0.750000 0.500000 0.500000");
  EXPECT_EQ(yolo::label_text(item(100, 100, {{0, {0, 0, 50, 50}}}), yolo::LabelKind::None), "");
}

TEST(LabelText, PolygonPointsAreNormalisedThenClamped) {
  // x is divided by 100 and y by 50: 120 gives 1.2 and is cut to 1, -3 is cut to 0, and 25 becomes
  // 0.5.
  EXPECT_EQ(yolo::label_text(item(100, 50, {{2, {120, -3, 50, 25, 0, 50}}}), yolo::LabelKind::Polygon),
            "2 1.000000 0.000000 0.500000 0.500000 0.000000 1.000000");
  // Rounded to nearest at the sixth decimal.
  EXPECT_EQ(yolo::label_text(item(3, 3, {{0, {1, 2, 0, 0, 3, 3}}}), yolo::LabelKind::Polygon),
            "0 0.333333 0.666667 0.000000 0.000000 1.000000 1.000000");
}

TEST(JsonString, EscapesLikePythonsEncoderWithAsciiOutput) {
  const std::pair<std::string, std::string> cases[] = {
      {"car", "\"car\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t\b\f\x01\x7f", "\"\\n\\r\\t\\b\\f\\u0001\\u007f\""},
      {"caf\xc3\xa9", "\"caf\\u00e9\""},
      {"\xf0\x9f\x98\x80", "\"\\ud83d\\ude00\""},
      {"\xed\xa0\x80", "\"\\ud800\""},  // a lone surrogate, as Python's surrogatepass encodes it
  };
  for (auto& [in, want] : cases) EXPECT_EQ(yolo::json_string(in), want);
}

TEST(DatasetYaml, SixLinesWithAlignedKeys) {
  // The names arrive already quoted and go in as they are, while the path arrives bare and is
  // quoted here.
  EXPECT_EQ(yolo::dataset_yaml("/runs/data/yolo_bbox", {"\"car\"", "\"person\""}),
            "path : \"/runs/data/yolo_bbox\"\ntrain: train/images\nval  : val/images\n\nnc   : 2\n"
            "names: [\"car\", \"person\"]\n");
  EXPECT_EQ(yolo::dataset_yaml("/d", {}), "path : \"/d\"\ntrain: train/images\nval  : val/images\n\nnc   : 0\nnames: []\n");
}

// Gives each test a fresh temporary folder with an existing src and an out that is only named, so
// whatever first writes there has to create it. Both are removed with the folder after the test.
class Writer : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/quorel_yolo_XXXXXX";
    dir_ = mkdtemp(tmpl);
    src_ = dir_ + "/src";
    out_ = dir_ + "/out";
    sfs::create_directories(src_);
  }
  void TearDown() override { sfs::remove_all(dir_); }
  void put(const std::string& path, const std::string& bytes) {
    sfs::create_directories(sfs::path(path).parent_path());
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the next step reads or copies it.
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // A set, since directory iteration has no fixed order; only direct entries are listed.
  static std::set<std::string> listing(const std::string& folder) {
    std::set<std::string> out;
    for (auto& e : sfs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
  }
  // The default 10 x 10 size with box (0, 0)-(5, 5) yields the label "0 0.250000 0.250000 0.500000
  // 0.500000".
  yolo::ImageItem named(const std::string& name, double w = 10, double h = 10) {
    yolo::ImageItem it;
    it.name = name;
    it.width = w;
    it.height = h;
    it.add(0, std::vector<double>{0, 0, 5, 5});
    return it;
  }
  std::string dir_, src_, out_;
};

TEST_F(Writer, CollidingStemsGetSuffixesAndEveryImageItsLabelFile) {
  // Each file holds its own name, so the copy's content tells which source it came from.
  for (const char* n : {"a.jpg", "a.png", "a_1.jpg"}) put(src_ + "/" + n, n);
  // Order decides the stems: a.png takes a_1 before a_1.jpg is reached, which then gets a_1_1. An
  // item whose file is absent still gets its label, but one with zero width gets neither label nor
  // image, even though its file exists.
  std::vector<yolo::ImageItem> items = {named("a.jpg"), named("a.png"), named("a_1.jpg"), named("missing.jpg"),
                                        named("zero.jpg", 0, 10)};
  put(src_ + "/zero.jpg", "z");
  yolo::write_split(out_, "train", src_, items, yolo::LabelKind::Box);
  EXPECT_EQ(listing(out_ + "/train/images"), (std::set<std::string>{"a.jpg", "a_1.png", "a_1_1.jpg"}));
  EXPECT_EQ(listing(out_ + "/train/labels"), (std::set<std::string>{"a.txt", "a_1.txt", "a_1_1.txt", "missing.txt"}));
  EXPECT_EQ(slurp(out_ + "/train/images/a_1.png"), "a.png");
  EXPECT_EQ(slurp(out_ + "/train/labels/a_1_1.txt"), "0 0.250000 0.250000 0.500000 0.500000");
}

TEST_F(Writer, RerunLeavesNoSurplusDropsLabelCacheAndKeepsOtherFiles) {
  put(src_ + "/a.jpg", "A");
  put(src_ + "/b.jpg", "B");
  yolo::write_split(out_, "val", src_, {named("a.jpg"), named("b.jpg")}, yolo::LabelKind::Box);
  put(out_ + "/val/labels.cache", "stale");
  put(out_ + "/val/notes.txt", "mine");
  // The second run lists only b.jpg, so the image and label of a.jpg from the first run must go.
  yolo::write_split(out_, "val", src_, {named("b.jpg")}, yolo::LabelKind::Box);
  EXPECT_EQ(listing(out_ + "/val/images"), (std::set<std::string>{"b.jpg"}));
  EXPECT_EQ(listing(out_ + "/val/labels"), (std::set<std::string>{"b.txt"}));
  EXPECT_FALSE(sfs::exists(out_ + "/val/labels.cache"));
  EXPECT_EQ(slurp(out_ + "/val/notes.txt"), "mine");
}

TEST_F(Writer, CopyKeepsPermissionsAndTimes) {
  put(src_ + "/a.jpg", "A");
  ::chmod((src_ + "/a.jpg").c_str(), 0640);
  // The first entry is the access time, the second the modification time; the odd nanoseconds show
  // whether a copy keeps more than whole seconds.
  const struct timespec times[2] = {{1000000000, 5}, {1200000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (src_ + "/a.jpg").c_str(), times, 0), 0);
  yolo::write_split(out_, "train", src_, {named("a.jpg")}, yolo::LabelKind::Box);
  struct stat st {};
  ASSERT_EQ(::stat((out_ + "/train/images/a.jpg").c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
}

TEST_F(Writer, FileWhereAFolderBelongsIsAnError) {
  put(out_ + "/train/images", "not a folder");
  // Even with no items to write, the split needs its folders, and the file in the way must be left
  // untouched.
  EXPECT_THROW(yolo::write_split(out_, "train", src_, {}, yolo::LabelKind::Box), quorel::OsError);
  EXPECT_EQ(slurp(out_ + "/train/images"), "not a folder");
}

TEST_F(Writer, FindsSourcesInsideFoldersARebuildDeletes) {
  put(out_ + "/train/images/a.jpg", "A");
  std::vector<yolo::ImageItem> items = {named("b.jpg"), named("a.jpg")};
  put(src_ + "/b.jpg", "B");
  // b.jpg comes first in the list but does not exist in this folder, so it is passed over and
  // a.jpg is reported.
  auto hit = yolo::source_in_rebuilt_folder(out_, out_ + "/train/images", {&items});
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(*hit, out_ + "/train/images/a.jpg");
  // The same items looked up under src lie outside the output folder, so a rebuild does not touch
  // them.
  EXPECT_FALSE(yolo::source_in_rebuilt_folder(out_, src_, {&items}).has_value());
  // The dataset folder itself (outside the four rebuilt folders) is a safe place for images.
  put(out_ + "/b.jpg", "B");
  EXPECT_FALSE(yolo::source_in_rebuilt_folder(out_, out_, {&items}).has_value());
}

}  // namespace
