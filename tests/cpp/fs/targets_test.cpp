/*
 * Checks how an output folder is judged, made and tidied up, using real folders under the system's
 * temporary directory. The list of folders that were made is passed on to the clean-up, and two
 * listings of one folder are compared to find the files that stayed as they were. Folder names
 * carry the process id so that test processes running side by side do not share one, and each test
 * clears its folder before and after.
 */
#include "core/fs/targets.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/common/errors.hpp"

#include <gtest/gtest.h>

namespace stdfs = std::filesystem;

TEST(OutputFolder, FolderOrMakeableIsFineAnythingElseIsNamed) {
  const stdfs::path dir = stdfs::temp_directory_path() / ("quorel_targets_test_" + std::to_string(::getpid()));
  stdfs::remove_all(dir);
  stdfs::create_directories(dir / "existing");
  // The unnamed stream is closed at the end of the statement, so the content is on file before the
  // next line runs.
  std::ofstream(dir / "file") << "x";
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  stdfs::create_directory_symlink(dir / "existing", dir / "link");

  // An empty fault means the path is acceptable. Otherwise the text names what stands in the way,
  // which may be further up: for file/a/b it is "file", as nothing below it exists.
  struct Case {
    std::string path, fault;
  };
  const Case cases[] = {
      {(dir / "existing").string(), ""},
      {(dir / "link").string(), ""},
      {(dir / "new" / "deeper").string(), ""},
      {"", ""},  // the current folder
      {(dir / "file").string(), "is not a folder"},
      {(dir / "fifo").string(), "is not a folder"},
      {"/dev/null", "is not a folder"},
      {"/dev/null/annotated", "cannot be made: /dev/null is not a folder"},
      {(dir / "file" / "a" / "b").string(), "cannot be made: " + (dir / "file").string() + " is not a folder"},
  };
  for (const Case& c : cases) EXPECT_EQ(quorel::fs::output_folder_fault(c.path), c.fault) << c.path;
  stdfs::remove_all(dir);
}

TEST(OutputFolder, WhatARunMadeGoesWhenItStaysEmpty) {
  const stdfs::path dir = stdfs::temp_directory_path() / ("quorel_made_test_" + std::to_string(::getpid()));
  stdfs::remove_all(dir);
  stdfs::create_directories(dir / "kept");
  // Every missing level is made and listed outermost first; an existing folder is not listed.
  const auto made = quorel::fs::make_dirs_recorded((dir / "a" / "b" / "c").string());
  EXPECT_EQ(made, (std::vector<std::string>{(dir / "a").string(), (dir / "a" / "b").string(),
                                            (dir / "a" / "b" / "c").string()}));
  EXPECT_TRUE(quorel::fs::make_dirs_recorded((dir / "kept").string()).empty());
  // A file in the middle level keeps that level and the one above; the empty one below goes.
  std::ofstream(dir / "a" / "b" / "written") << "x";
  // Folders have to go innermost first, the reverse of the list, since an outer one is not empty
  // until the inner one is gone.
  quorel::fs::remove_empty_folders(made);
  EXPECT_FALSE(stdfs::exists(dir / "a" / "b" / "c"));
  EXPECT_TRUE(stdfs::exists(dir / "a" / "b" / "written"));
  stdfs::remove(dir / "a" / "b" / "written");
  // The same list is used again although c has already gone, so missing entries must be tolerated.
  // Now b is empty and goes, and then a.
  quorel::fs::remove_empty_folders(made);
  EXPECT_FALSE(stdfs::exists(dir / "a"));
  EXPECT_TRUE(stdfs::exists(dir / "kept"));
  // Below a file nothing can be made.
  std::ofstream(dir / "file") << "x";
  EXPECT_THROW(quorel::fs::make_dirs_recorded((dir / "file" / "x" / "y").string()), quorel::OsError);
  EXPECT_TRUE(stdfs::is_regular_file(dir / "file"));
  stdfs::remove_all(dir);
}

TEST(OutputFolder, FilesNobodyRewroteAreTold) {
  const stdfs::path dir = stdfs::temp_directory_path() / ("quorel_stamps_test_" + std::to_string(::getpid()));
  stdfs::remove_all(dir);
  stdfs::create_directories(dir / "sub");
  for (const char* name : {"old.jpg", "rewritten.jpg", "replaced.jpg", "gone.jpg"}) std::ofstream(dir / name) << "x";
  const auto before = quorel::fs::folder_files(dir.string());
  EXPECT_EQ(before.size(), 4u);  // the sub-folder is no file
  // The new length gives the rewrite away even if the clock is too coarse to show a later time.
  std::ofstream(dir / "rewritten.jpg") << "longer content";
  std::ofstream(dir / "replaced.new") << "x";
  // The replacement has the same one-byte content, so size alone cannot reveal it, yet it must not
  // count as untouched.
  stdfs::rename(dir / "replaced.new", dir / "replaced.jpg");
  stdfs::remove(dir / "gone.jpg");
  std::ofstream(dir / "new.jpg") << "x";
  // Only a file that is in both listings and unchanged is told, so neither gone.jpg nor new.jpg
  // appears.
  EXPECT_EQ(quorel::fs::untouched_files(before, quorel::fs::folder_files(dir.string())),
            std::vector<std::string>{"old.jpg"});
  // A folder that does not exist lists as empty instead of failing.
  EXPECT_TRUE(quorel::fs::folder_files((dir / "missing").string()).empty());
  stdfs::remove_all(dir);
}
