/*
 * Checks which names count as images and which entries of a folder are listed, on real files,
 * folders and links. Each folder test builds its tree below a temporary path holding the process
 * id, so runs at the same time do not meet.
 */
#include "core/images/image_set.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qi = quorel::images;
namespace stdfs = std::filesystem;

namespace {

// Clears what an earlier run with the same process id and name left, then hands back an empty
// folder.
stdfs::path temp_dir(const std::string& name) {
  stdfs::path p = stdfs::temp_directory_path() / ("quorel_images_test_" + std::to_string(::getpid())) / name;
  stdfs::remove_all(p);
  stdfs::create_directories(p);
  return p;
}

}  // namespace

TEST(ImageSet, NamesByExtensionInAnyCase) {
  struct Case {
    const char* name;
    bool image;
  };
  // The part before the extension needs something other than dots: ".e.jpg" has the "e", while
  // ".png" and "..jpg" have nothing.
  const Case cases[] = {
      {"a.png", true},     {"d.JPG", true},      {"b.webp", true},      {"c.tif", true},  {"x.TIFF", true},
      {"y.Jpeg", true},    {"z.bmp", true},      {".e.jpg", true},      {"dir/f.png", true},
      {"a.gif", false},    {"notes.txt", false}, {"png", false},        {".png", false},  {"..jpg", false},
      {"a.png.bak", false}, {"a.", false},       {"", false},           {"a.jp", false},
  };
  for (const Case& c : cases) EXPECT_EQ(qi::is_image_name(c.name), c.image) << c.name;
}

TEST(ImageSet, ListsRegularFilesDirectlyInTheFolderSorted) {
  // The brackets, star and question mark would break a listing that treated the path as a pattern.
  const stdfs::path dir = temp_dir("imgs [a]*?");
  for (const char* name : {"d.JPG", "b.webp", "a.png", "c.tif", "B.png", "notes.txt", ".hidden.jpg"})
    std::ofstream(dir / name) << "x";
  stdfs::create_directory(dir / "sub.bmp");  // a folder, whatever its name
  stdfs::create_directory(dir / "sub");
  std::ofstream(dir / "sub" / "inner.jpg") << "x";
  stdfs::create_symlink(dir / "a.png", dir / "link.png");
  stdfs::create_symlink(dir / "missing.png", dir / "broken.png");

  // Byte order: '.' (0x2E) sorts before 'B' (0x42), and 'B' before 'a' (0x61). A link to a regular
  // file is listed, a dangling one is not.
  EXPECT_EQ(qi::list_image_names(dir.string()),
            (std::vector<std::string>{".hidden.jpg", "B.png", "a.png", "b.webp", "c.tif", "d.JPG", "link.png"}));
  EXPECT_TRUE(qi::list_image_names((dir / "missing").string()).empty());
  EXPECT_TRUE(qi::list_image_names((dir / "a.png").string()).empty());
}

TEST(ImageSet, ExtensionsAreSortedAndLowerCase) {
  EXPECT_EQ(qi::image_extensions(),
            (std::vector<std::string>{".bmp", ".jpeg", ".jpg", ".png", ".tif", ".tiff", ".webp"}));
}
