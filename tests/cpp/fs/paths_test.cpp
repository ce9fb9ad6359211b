/*
 * Exercises path functions and file operations, the latter on a real file system. Path checks pair
 * fixed inputs with the expected answers. The file checks each work in a fresh folder from mkdtemp
 * and remove it at the end. Counting that folder's entries after a commit or a refusal shows
 * whether a temporary file was left behind, so the counts must be taken once the AtomicFile has
 * gone out of scope.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/common/errors.hpp"
#include "core/fs/files.hpp"

namespace qfs = quorel::fs;

TEST(Paths, NormpathMatchesPosixpath) {
  // A ".." at the root has nowhere to go and is dropped, while one that leads out of a relative
  // path stays: in "a/b/../../.." two cancel a and b and the third remains. Exactly two leading
  // slashes are kept, as POSIX gives them a meaning of their own; three or more become one.
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},           {"a//b/./c/", "a/b/c"}, {"/../a", "/a"},  {"../a/..", ".."},
      {"//a", "//a"},      {"///a", "/a"},         {"a/b/../../..", ".."}, {"./", "."},
  };
  for (auto [in, out] : cases) EXPECT_EQ(qfs::normpath(in), out) << in;
}

TEST(Paths, RelpathMatchesPosixpath) {
  EXPECT_EQ(qfs::relpath("/a/b/c", "/a"), "b/c");
  EXPECT_EQ(qfs::relpath("/a", "/a/b"), "..");
  // The second argument is the folder to start from: from /a/b/c the way to /a/x climbs two levels
  // and then goes down to x.
  EXPECT_EQ(qfs::relpath("/a/x", "/a/b/c"), "../../x");
  EXPECT_EQ(qfs::relpath("/a", "/a"), ".");
  EXPECT_THROW(qfs::relpath("", "/a"), std::invalid_argument);
}

TEST(Paths, DirnameBasename) {
  EXPECT_EQ(qfs::dirname("a/b"), "a");
  EXPECT_EQ(qfs::dirname("/a"), "/");
  EXPECT_EQ(qfs::dirname("a"), "");
  // The whole run of slashes before the last component goes, not just one of them.
  EXPECT_EQ(qfs::dirname("a//b"), "a");
  EXPECT_EQ(qfs::basename("a/b.pt"), "b.pt");
}

TEST(Paths, IsWithin) {
  EXPECT_TRUE(qfs::is_within("/a/b", "/a"));
  EXPECT_TRUE(qfs::is_within("/a", "/a"));
  // A bare prefix comparison would accept this; the match has to end at a component boundary.
  EXPECT_FALSE(qfs::is_within("/ab", "/a"));
  // The root already ends in a slash, so adding another before comparing would fail here.
  EXPECT_TRUE(qfs::is_within("/x", "/"));
}

TEST(AtomicFile, UncommittedLeavesNothingCommittedReplaces) {
  // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
  char tmpl[] = "/tmp/quorel-atomic-XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  const std::string dest = (dir / "out.bin").string();
  {
    // Leaving the scope without a commit must discard the content: neither the destination nor a
    // temporary may remain.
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
  // A default-constructed iterator is the end, so this counts the entries: just the destination,
  // with no temporary beside it.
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
  // Creating a file through a dangling link would normally make the link's target, so both the
  // refusal and the absence of "nowhere" are checked.
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_THROW(qfs::write_new_file((dir / "dangling").string(), data, 0600), quorel::OsError);
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
  std::filesystem::remove_all(dir);
}

TEST(AtomicFile, PrivateModeFromCreationAndNoReplaceCommit) {
  char tmpl[] = "/tmp/quorel-atomic-XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  const std::string dest = (dir / "key").string();
  // The mask belongs to the whole process, so the old value is put back once the file is
  // committed.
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
      // Unlike commit, commit_new must not replace: it fails with EEXIST and leaves the first
      // file's content in place.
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
  // Each refusal comes from the constructor, before any content is written. The link is judged by
  // what it points to, a pipe, and the message names the path as it was given.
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
    // The name was free when the file was opened, so the constructor had nothing to refuse; commit
    // has to look again.
    EXPECT_THROW(f.commit(), quorel::Refusal);
  }
  EXPECT_TRUE(std::filesystem::is_fifo(late));
  // The four entries are pipe, folder, to_pipe and late, so no temporary is left.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 4);
  std::filesystem::remove_all(dir);
}

TEST(MoveAside, KeepsOneEarlierFile) {
  char tmpl[] = "/tmp/quorel-aside-XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  const std::string cur = (dir / "m.pt").string(), prev = (dir / "m.previous.pt").string();
  auto text = [](const std::string& p) {
    auto b = qfs::read_file(p);
    return std::string(b.begin(), b.end());
  };
  EXPECT_FALSE(qfs::move_aside(cur, prev));  // nothing there
  qfs::write_file(cur, std::vector<std::uint8_t>{'1'}, false);
  EXPECT_TRUE(qfs::move_aside(cur, prev));
  EXPECT_FALSE(std::filesystem::exists(cur));
  EXPECT_EQ(text(prev), "1");
  qfs::write_file(cur, std::vector<std::uint8_t>{'2'}, false);
  EXPECT_TRUE(qfs::move_aside(cur, prev));  // the older one goes: one generation is kept
  EXPECT_EQ(text(prev), "2");
  // Not a regular file at the name: nothing moves. Not one at the aside name: refused.
  ASSERT_EQ(::mkfifo(cur.c_str(), 0600), 0);
  // A pipe at the current name counts like nothing being there: the answer is false, without an
  // error.
  EXPECT_FALSE(qfs::move_aside(cur, prev));
  std::filesystem::remove(cur);
  qfs::write_file(cur, std::vector<std::uint8_t>{'3'}, false);
  std::filesystem::remove(prev);
  ASSERT_EQ(::mkfifo(prev.c_str(), 0600), 0);
  // The refusal has to come before anything is moved, as the current file must still hold its
  // content afterwards.
  EXPECT_THROW(qfs::move_aside(cur, prev), quorel::Refusal);
  EXPECT_EQ(text(cur), "3");
  std::filesystem::remove_all(dir);
}

TEST(FileSet, FindsAMemberByLinkHardLinkOrPathYetToExist) {
  char tmpl[] = "/tmp/quorel-set-XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  std::filesystem::create_directory(dir / "src");
  const std::string a = (dir / "src" / "a.jpg").string();
  qfs::write_file(a, std::vector<std::uint8_t>{'x'}, false);
  std::filesystem::create_directory_symlink(dir / "src", dir / "view");
  // A hard link shares neither folder nor name with the member, so only the identity of the file
  // itself can match it.
  std::filesystem::create_hard_link(a, dir / "hard.jpg");
  qfs::FileSet set;
  set.add(a);
  set.add((dir / "src" / "later.jpg").string());  // not there yet
  // find answers with the path as it was added, not as it was asked for.
  for (const auto& p : {dir / "view" / "a.jpg", dir / "hard.jpg", dir / "src" / "." / "a.jpg"})
    EXPECT_EQ(set.find(p.string()), a) << p;
  // A file that does not exist has no identity to compare, so it is recognised by its name within
  // the same folder, here reached through the link.
  EXPECT_EQ(set.find((dir / "view" / "later.jpg").string()), (dir / "src" / "later.jpg").string());
  EXPECT_FALSE(set.find((dir / "src" / "b.jpg").string()));
  std::filesystem::remove_all(dir);
}
