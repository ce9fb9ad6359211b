#include "core/fs/targets.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace stdfs = std::filesystem;

TEST(OutputFolder, FolderOrMakeableIsFineAnythingElseIsNamed) {
  const stdfs::path dir = stdfs::temp_directory_path() / ("quorel_targets_test_" + std::to_string(::getpid()));
  stdfs::remove_all(dir);
  stdfs::create_directories(dir / "existing");
  std::ofstream(dir / "file") << "x";
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  stdfs::create_directory_symlink(dir / "existing", dir / "link");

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
