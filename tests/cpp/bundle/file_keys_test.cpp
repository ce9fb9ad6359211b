/*
 * Checks how bundle file names are made and how the keys inside a bundle map to places on disk.
 * The text-only functions come first: they label keys, reduce names and refuse what cannot be
 * used. The fixture tests then use real folders and symbolic links, because safe_dest (key to
 * path) and inside_key (path to key) must judge where a path really leads and not only how it is
 * spelled. The last test looks for keys in one list that would land on each other.
 */
#include "core/bundle/file_keys.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/common/errors.hpp"

namespace qb = quorel::bundle;
namespace stdfs = std::filesystem;

TEST(KindFor, LabelsByKeyText) {
  const std::pair<const char*, const char*> cases[] = {
      {"quorel_bb/train/weights/best.pt", "yolo"},
      {"quorel_polygon/train/weights/best.pt", "yolo"},
      {"quorel_polygon/best_polygon_seg.pt", "seg"},
      {"quorel_keypoint/best_seg.pt", "seg"},
      {"best_seg.pt", "seg"},
      {"quorel_tag/best.pt", "tag"},
      {"train/weights/best.pt", "tag"},  // no folder in front of train/weights
      {"quorel_tag/tag_names.json", "unknown"},
      {"quorel_keypoint/Best_Seg.pt", "unknown"},
      {"", "unknown"},
  };
  // Matching respects case, and a key that fits no pattern, even an empty one, gives "unknown"
  // instead of an error.
  for (auto [key, kind] : cases) EXPECT_EQ(qb::kind_for(key), kind) << key;
}

TEST(CleanBundleName, ReducesToPlainPtName) {
  // Both separators count on every platform, and only the last piece is kept. The .pt test ignores
  // case, so final.PT stays as it is, but .pth is another ending and gets .pt added.
  const std::pair<const char*, const char*> cases[] = {
      {"models/final", "final.pt"},      {"models\\final", "final.pt"},
      {"out/", "out.pt"},                {"final.PT", "final.PT"},
      {"v3.pth", "v3.pth.pt"},           {"  my model  ", "my model.pt"},
      {"../../x.pt", "x.pt"},            {"C:\\models\\v2.pt", "v2.pt"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(qb::clean_bundle_name(in).value(), out) << in;
  // An empty name means that none was given and yields no value; a name of blanks, below, is an
  // error.
  EXPECT_FALSE(qb::clean_bundle_name("").has_value());
}

TEST(CleanBundleName, RefusesNamesWithNothingSafeLeft) {
  // The check applies to the piece that is left: a:b.pt keeps its colon and is refused, while
  // C:\models\v2.pt above loses the drive with its folders and passes.
  for (const char* bad : {"a:b.pt", ".", "..", "/", "   ", "dir/..", "c:"})
    EXPECT_THROW(qb::clean_bundle_name(bad), quorel::InvalidArgument) << bad;
}

TEST(BundleNameHasFolder, EitherSeparatorAnywhere) {
  for (const char* named : {"sub/x.pt", "../escape.pt", "a\\b.pt", "x.pt/", "/x.pt", "C:\\m\\v2.pt"})
    EXPECT_TRUE(qb::bundle_name_has_folder(named)) << named;
  // Only separators matter here, so a:b.pt counts as bare although clean_bundle_name refuses it.
  for (const char* bare : {"x.pt", "my model", "..x.pt", "a:b.pt", ""})
    EXPECT_FALSE(qb::bundle_name_has_folder(bare)) << bare;
}

TEST(BundleNameFromId, PortableIdsOnly) {
  EXPECT_EQ(qb::bundle_name_from_id("run-7_b.2"), "quorel_run-7_b.2.pt");
  EXPECT_EQ(qb::bundle_name_from_id("mdl.pt"), "quorel_mdl.pt.pt");  // suffix always added
  // An id is refused, never cleaned up: blanks, separators, colons, control characters and
  // non-ASCII letters all throw.
  for (const char* bad : {"", "run 7", "a/b", "..\\x", "c:", "caf\xc3\xa9", "tab\t"})
    EXPECT_THROW(qb::bundle_name_from_id(bad), quorel::InvalidArgument) << bad;
}

TEST(PreviousBundleName, KeepsTheEndingLast) {
  EXPECT_EQ(qb::previous_bundle_name("quorel_model.pt"), "quorel_model.previous.pt");
  EXPECT_EQ(qb::previous_bundle_name("Run.PT"), "Run.previous.PT");
  EXPECT_EQ(qb::previous_bundle_name("model"), "model.previous");
}

// Gives each test its own empty folder and removes it afterwards. The aliases below only give the
// tests separate suite names.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/quorel-test-XXXXXX";
    root_ = mkdtemp(tmpl);
  }
  // remove_all deletes a link but not what it points to, so tests that make a second folder
  // outside root_ remove that one themselves.
  void TearDown() override { stdfs::remove_all(root_); }
  void touch(const stdfs::path& p) {
    stdfs::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // test goes on.
    std::ofstream(p) << "x";
  }
  stdfs::path root_;
};

using SafeDestTest = TempDir;

TEST_F(SafeDestTest, RefusesUnsafeKeyText) {
  // A ".." piece is refused even where the path would stay inside, as in a/../b. Keys with nothing
  // left after dropping dots and slashes are refused too.
  for (const char* key : {"../x", "a/../../x", "/etc/passwd", "\\\\share\\x", "a\\b", "C:/x", "x:y",
                          "", ".", "./.", "//", "a/../b"}) {
    EXPECT_EQ(qb::safe_dest(root_.string(), key).verdict, qb::KeyVerdict::unsafe) << key;
    EXPECT_FALSE(qb::key_text_safe(key)) << key;
  }
  // Dots within a name are harmless: c..d is not a ".." piece.
  for (const char* key : {"quorel_tag/best.pt", "./a//b/", "a.b/c..d"}) EXPECT_TRUE(qb::key_text_safe(key)) << key;
}

TEST_F(SafeDestTest, DropsEmptyAndDotPieces) {
  auto d = qb::safe_dest(root_.string(), "./quorel_tag//best.pt/");
  ASSERT_EQ(d.verdict, qb::KeyVerdict::ok);
  EXPECT_EQ(d.path, (root_ / "quorel_tag/best.pt").string());
}

TEST_F(SafeDestTest, RefusesLinkLeadingOutOfTarget) {
  char other[] = "/tmp/quorel-other-XXXXXX";
  stdfs::path outside = mkdtemp(other);
  stdfs::create_directory_symlink(outside, root_ / "quorel_tag");
  // The key text is fine, so the verdict is escapes and not unsafe; only following the link on
  // disk shows the difference.
  EXPECT_EQ(qb::safe_dest(root_.string(), "quorel_tag/best.pt").verdict, qb::KeyVerdict::escapes);
  // A link that stays inside the target is fine.
  stdfs::create_directory(root_ / "real");
  stdfs::create_directory_symlink(root_ / "real", root_ / "alias");
  auto d = qb::safe_dest(root_.string(), "alias/best.pt");
  EXPECT_EQ(d.verdict, qb::KeyVerdict::ok);
  // The returned path is the resolved one, through real and not alias.
  EXPECT_EQ(d.path, (root_ / "real/best.pt").string());
  stdfs::remove_all(outside);
}

TEST_F(SafeDestTest, TargetItselfALinkIsFollowed) {
  stdfs::create_directory(root_ / "real");
  stdfs::create_directory_symlink(root_ / "real", root_ / "link");
  // Neither a nor b.pt exists yet; the part of the path that is missing must not stop the check.
  auto d = qb::safe_dest((root_ / "link").string(), "a/b.pt");
  ASSERT_EQ(d.verdict, qb::KeyVerdict::ok);
  EXPECT_EQ(d.path, (root_ / "real/a/b.pt").string());
}

using InsideKeyTest = TempDir;

TEST_F(InsideKeyTest, KeysRelativeToRunFolder) {
  touch(root_ / "quorel_tag/best.pt");
  EXPECT_EQ(qb::inside_key((root_ / "quorel_tag/best.pt").string(), root_.string()).value(),
            "quorel_tag/best.pt");
  EXPECT_FALSE(qb::inside_key("/etc/hostname", root_.string()).has_value());
}

TEST_F(InsideKeyTest, RunFolderReachedThroughLinkGivesCleanKey) {
  stdfs::create_directory(root_ / "real");
  // Comparing the texts alone would fail here, since root/real/... does not begin with root/run;
  // both sides have to be resolved first.
  touch(root_ / "real/quorel_tag/best.pt");
  stdfs::create_directory_symlink(root_ / "real", root_ / "run");
  // Folder spelled through the link, file through the real location.
  EXPECT_EQ(qb::inside_key((root_ / "real/quorel_tag/best.pt").string(), (root_ / "run").string()).value(),
            "quorel_tag/best.pt");
}

TEST_F(InsideKeyTest, LinkInsidePointingOutsideIsRefused) {
  char other[] = "/tmp/quorel-other-XXXXXX";
  stdfs::path outside = mkdtemp(other);
  touch(outside / "secret.pt");
  stdfs::create_directories(root_ / "quorel_tag");
  stdfs::create_symlink(outside / "secret.pt", root_ / "quorel_tag/best.pt");
  // By its text the path lies in the run folder; its link target does not, and the target decides.
  EXPECT_FALSE(qb::inside_key((root_ / "quorel_tag/best.pt").string(), root_.string()).has_value());
  stdfs::remove_all(outside);
}

// Keys that name one file once empty and "." pieces are dropped, or a file and a folder on its
// way: unpacking would write one over the other, and the listing would show both.
TEST(ClashingKeys, NamesTheFirstPairThatNamesOneFile) {
  using Keys = std::vector<std::string>;
  using Pair = std::pair<std::string, std::string>;
  // A pair holds the keys as they were spelled, not their normal form. For a file and a folder the
  // file comes first, whatever the list order: a/b/c, ./a gives ./a, a/b/c.
  const std::pair<Keys, std::optional<Pair>> cases[] = {
      {{"quorel_bb/train/weights/best.pt", "./quorel_bb/train/weights/best.pt"},
       Pair{"quorel_bb/train/weights/best.pt", "./quorel_bb/train/weights/best.pt"}},
      {{"a//b/", "x", "a/./b"}, Pair{"a//b/", "a/./b"}},
      {{"a/b", "a/b/c"}, Pair{"a/b", "a/b/c"}},
      {{"a/b/c", "./a"}, Pair{"./a", "a/b/c"}},
      {{"a/b", "a/bc", "A/b", "a/b.pt"}, std::nullopt},  // case and prefixes of a name are other files
      {{"../x", "x", "/x"}, std::nullopt},                 // unsafe keys are the key check's
      {{}, std::nullopt},
  };
  for (const auto& [keys, want] : cases) EXPECT_EQ(qb::clashing_keys(keys), want) << keys.size();
  EXPECT_EQ(qb::normal_key("./quorel_tag//best.pt/"), "quorel_tag/best.pt");
  // An unsafe key has no normal form.
  EXPECT_EQ(qb::normal_key("../x"), std::nullopt);
}
