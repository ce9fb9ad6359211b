#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/common/errors.hpp"
#include "core/fs/files.hpp"

namespace qfs = quorel::fs;

TEST(Paths, NormpathMatchesPosixpath) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},           {"a//b/./c/", "a/b/c"}, {"/../a", "/a"},  {"../a/..", ".."},
      {"//a", "//a"},      {"///a", "/a"},         {"a/b/../../..", ".."}, {"./", "."},
  };
  for (auto [in, out] : cases) EXPECT_EQ(qfs::normpath(in), out) << in;
}

TEST(Paths, RelpathMatchesPosixpath) {
  EXPECT_EQ(qfs::relpath("/a/b/c", "/a"), "b/c");
  EXPECT_EQ(qfs::relpath("/a", "/a/b"), "..");
  EXPECT_EQ(qfs::relpath("/a/x", "/a/b/c"), "../../x");
  EXPECT_EQ(qfs::relpath("/a", "/a"), ".");
  EXPECT_THROW(qfs::relpath("", "/a"), std::invalid_argument);
}

TEST(Paths, DirnameBasename) {
  EXPECT_EQ(qfs::dirname("a/b"), "a");
  EXPECT_EQ(qfs::dirname("/a"), "/");
  EXPECT_EQ(qfs::dirname("a"), "");
  EXPECT_EQ(qfs::dirname("a//b"), "a");
  EXPECT_EQ(qfs::basename("a/b.pt"), "b.pt");
}

TEST(Paths, IsWithin) {
  EXPECT_TRUE(qfs::is_within("/a/b", "/a"));
  EXPECT_TRUE(qfs::is_within("/a", "/a"));
  EXPECT_FALSE(qfs::is_within("/ab", "/a"));
  EXPECT_TRUE(qfs::is_within("/x", "/"));
}

TEST(AtomicFile, UncommittedLeavesNothingCommittedReplaces) {
  char tmpl[] = "/tmp/quorel-atomic-XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  const std::string dest = (dir / "out.bin").string();
  {
    qfs::AtomicFile f(dest);
    f.write("partial");
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  qfs::write_file(dest, std::vector<std::uint8_t>{'o', 'l', 'd'}, false);
  {
    qfs::AtomicFile f(dest);
    f.write("new");
    f.commit();
  }
  auto got = qfs::read_file(dest);
  EXPECT_EQ(std::string(got.begin(), got.end()), "new");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  std::filesystem::remove_all(dir);
}

TEST(WriteNewFile, RefusesExistingPathAndLinks) {
  char tmpl[] = "/tmp/quorel-new-XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  const std::string p = (dir / "key").string();
  const std::vector<std::uint8_t> data{1, 2, 3};
  qfs::write_new_file(p, data, 0600);
  EXPECT_EQ(std::filesystem::status(p).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_THROW(qfs::write_new_file(p, data, 0600), quorel::OsError);
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_THROW(qfs::write_new_file((dir / "dangling").string(), data, 0600), quorel::OsError);
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
  std::filesystem::remove_all(dir);
}

TEST(AtomicFile, PrivateModeFromCreationAndNoReplaceCommit) {
  char tmpl[] = "/tmp/quorel-atomic-XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  const std::string dest = (dir / "key").string();
  const mode_t old_mask = ::umask(0);  // the widest mask: the mode must not come from it
  {
    qfs::AtomicFile f(dest, 0600);
    struct stat st {};
    ASSERT_EQ(::stat(f.temp_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "private before a byte is written";
    f.write("secret");
    f.commit_new();
  }
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  {
    // Something appeared at the name meanwhile: it stays, and the temporary goes.
    qfs::AtomicFile f(dest, 0600);
    f.write("other");
    try {
      f.commit_new();
      FAIL() << "an existing file was replaced";
    } catch (const quorel::OsError& e) {
      EXPECT_EQ(e.err, EEXIST);
    }
  }
  auto got = qfs::read_file(dest);
  EXPECT_EQ(std::string(got.begin(), got.end()), "secret");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  std::filesystem::remove_all(dir);
}

TEST(AtomicFile, RefusesToReplaceWhatIsNotARegularFile) {
  char tmpl[] = "/tmp/quorel-atomic-XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  const std::string fifo = (dir / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder");
  std::filesystem::create_symlink(fifo, dir / "to_pipe");
  for (const std::string dest : {fifo, (dir / "folder").string(), (dir / "to_pipe").string(),
                                 std::string("/dev/null")}) {
    try {
      qfs::AtomicFile f(dest);
      FAIL() << dest << " was accepted";
    } catch (const quorel::Refusal& e) {
      EXPECT_EQ(std::string(e.what()), "refusing to replace " + dest + ": it exists and is not a regular file");
    }
  }
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "to_pipe"));
  struct stat st {};
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));

  // A pipe made while the content was written is still not replaced, and the temporary goes.
  const std::string late = (dir / "late").string();
  {
    qfs::AtomicFile f(late);
    f.write("data");
    ASSERT_EQ(::mkfifo(late.c_str(), 0600), 0);
    EXPECT_THROW(f.commit(), quorel::Refusal);
  }
  EXPECT_TRUE(std::filesystem::is_fifo(late));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 4);
  std::filesystem::remove_all(dir);
}
