// Image headers, XML root sniffing, point strings and the YOLO label lookup on real files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "core/datasets/image_size.hpp"
#include "core/datasets/readers.hpp"

namespace ds = quorel::datasets;
namespace sfs = std::filesystem;

namespace {

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quorel_ds_XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { sfs::remove_all(dir_); }
  std::string put(const std::string& rel, const std::string& bytes) {
    sfs::path p = sfs::path(dir_) / rel;
    sfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  std::string dir_;
};

std::string be32(std::uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
std::string le16(std::uint32_t v) { return {char(v), char(v >> 8)}; }
std::string le32(std::uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

}  // namespace

using Files = TempDir;

TEST_F(Files, ImageSizesFromHeaders) {
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(640) + be32(480) + std::string(5, '\0');
  auto s = ds::read_image_size(put("a.png", png));
  EXPECT_EQ(s.status, ds::ImageSize::ok);
  EXPECT_EQ(s.width, 640);
  EXPECT_EQ(s.height, 480);
  // A JPEG with an APP0 segment before its frame header; the name does not matter.
  std::string jpg = std::string("\xFF\xD8\xFF\xE0", 4) + std::string("\x00\x04\x00\x00", 4) +
                    std::string("\xFF\xC0\x00\x11\x08", 5) + std::string("\x01\xE0\x02\x80", 4) + std::string(13, '\0');
  s = ds::read_image_size(put("really_jpeg.png", jpg));
  EXPECT_EQ(s.status, ds::ImageSize::ok);
  EXPECT_EQ(s.width, 640);
  EXPECT_EQ(s.height, 480);
  std::string bmp = "BM" + std::string(12, '\0') + le32(40) + le32(33) + le32(static_cast<std::uint32_t>(-21)) +
                    std::string(8, '\0');
  s = ds::read_image_size(put("a.bmp", bmp));
  EXPECT_EQ(s.width, 33);
  EXPECT_EQ(s.height, 21);  // top-down bitmaps store a negative height
  std::string gif = "GIF89a" + le16(7) + le16(9) + std::string(8, '\0');
  s = ds::read_image_size(put("a.gif", gif));
  EXPECT_EQ(s.width, 7);
  EXPECT_EQ(s.height, 9);
  EXPECT_EQ(ds::read_image_size(put("a.ppm", "P6\n3 2\n255\n")).status, ds::ImageSize::unknown_format);
  EXPECT_EQ(ds::read_image_size(dir_ + "/missing.jpg").status, ds::ImageSize::unreadable);
  // More than twice Pillow's pixel limit is refused as Pillow refuses it.
  std::string huge = std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(60000) + be32(60000) + std::string(5, '\0');
  EXPECT_EQ(ds::read_image_size(put("huge.png", huge)).status, ds::ImageSize::unreadable);
  EXPECT_EQ(ds::read_image_size(put("huge2.png", huge), 0).status, ds::ImageSize::ok);
}

// Sizes whose pixel count does not fit 64 bits are refused like any other too-large image, not
// passed because the product wrapped negative.
TEST_F(Files, HeadersClaimingHugeSizesAreRefused) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(0xFFFFFFFF) +
                          be32(0xFFFFFFFF) + std::string(5, '\0');
  // Little-endian TIFF: one IFD at offset 8 with ImageWidth and ImageLength as LONGs.
  auto tiff_entry = [](std::uint32_t tag, std::uint32_t v) { return le16(tag) + le16(4) + le32(1) + le32(v); };
  const std::string tiff = std::string("II*\0", 4) + le32(8) + le16(2) + tiff_entry(256, 0xFFFFFFFF) +
                           tiff_entry(257, 0xFFFFFFFF) + le32(0);
  for (const auto& [name, bytes] : {std::pair{"huge.png", png}, std::pair{"huge.tif", tiff}}) {
    EXPECT_EQ(ds::read_image_size(put(name, bytes)).status, ds::ImageSize::unreadable) << name;
    const auto s = ds::read_image_size(put(name, bytes), 0);
    EXPECT_EQ(s.status, ds::ImageSize::ok) << name;
    EXPECT_EQ(s.width, 0xFFFFFFFFll);
    EXPECT_EQ(s.height, 0xFFFFFFFFll);
  }
  // The largest limit doubled does not overflow either.
  EXPECT_EQ(ds::read_image_size(put("huge.png", png), std::numeric_limits<std::int64_t>::max()).status,
            ds::ImageSize::ok);
}

// Fill bytes before a JPEG marker are read in blocks: megabytes of them cost little, and the
// frame header after them (or the end of the file) is still found.
TEST_F(Files, JpegFillBytesBeforeAMarker) {
  const std::string fill(20 << 20, '\xFF');
  const std::string sof = std::string("\xC0\x00\x11\x08", 4) + std::string("\x01\xE0\x02\x80", 4) + std::string(13, '\0');
  auto s = ds::read_image_size(put("filled.jpg", std::string("\xFF\xD8", 2) + fill + sof));
  EXPECT_EQ(s.status, ds::ImageSize::ok);
  EXPECT_EQ(s.width, 640);
  EXPECT_EQ(s.height, 480);
  EXPECT_EQ(ds::read_image_size(put("fill_only.jpg", std::string("\xFF\xD8", 2) + fill)).status,
            ds::ImageSize::unknown_format);
  // A segment that runs past the end, after a block boundary.
  const std::string app = std::string("\xFF\xE0\x00\x10", 4) + std::string(70000, 'a');
  EXPECT_EQ(ds::read_image_size(put("short.jpg", std::string("\xFF\xD8", 2) + app + "\xFF")).status,
            ds::ImageSize::unknown_format);
}

TEST_F(Files, SniffXmlByRootStartTag) {
  struct Case {
    const char* text;
    const char* expected;  // nullptr: unrecognised
  } cases[] = {
      {"<annotations>", "cvat"},
      {"\xef\xbb\xbf<?xml version=\"1.0\"?>\n<!DOCTYPE a [<!ELEMENT a ANY>]><!-- x --><annotation a='1'>junk<", "voc"},
      {"<annotations xmlns=\"urn:a\">", nullptr},
      {"<annotations xmlns=\"\"/>", "cvat"},
      {"<p:annotations xmlns:p=\"urn:a\">", nullptr},
      {"<annotations a='1' a='2'>", nullptr},
      {"<annotations", nullptr},
      {"text<annotations>", nullptr},
      {"<!-- c --><?xml version='1.0'?><annotations>", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = ds::sniff_xml(put("s.xml", c.text));
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(*got, c.expected) << c.text;
    } else {
      EXPECT_FALSE(got.has_value()) << c.text;
    }
  }
}

TEST_F(Files, YoloLabelLookupOrder) {
  std::string img = put("u/images/ds/images/x.jpg", "");
  std::string root = dir_ + "/r";
  EXPECT_FALSE(ds::yolo_label_path(img, {root}, true).has_value());
  std::string flat = put("r/labels/x.txt", "");
  EXPECT_EQ(ds::yolo_label_path(img, {dir_ + "/other", root}, true), flat);
  EXPECT_FALSE(ds::yolo_label_path(img, {root}, false).has_value());
  std::string beside = put("u/images/ds/images/x.txt", "");
  EXPECT_EQ(ds::yolo_label_path(img, {root}, true), beside);
  // Only the deepest "images" component is replaced, and it comes first.
  put("u/labels/ds/images/x.txt", "");
  EXPECT_EQ(ds::yolo_label_path(img, {root}, true), beside);
  std::string deepest = put("u/images/ds/labels/x.txt", "");
  EXPECT_EQ(ds::yolo_label_path(dir_ + "/u/images/ds/images/./x.jpg", {}, false), deepest);
  // An image named images.jpg: its own stem is the deepest "images" component.
  std::string d = put("D/images.jpg", "");
  std::string first = put("D/labels.txt", "");
  EXPECT_EQ(ds::yolo_label_path(d, {}, false), first);
}

TEST(Names, NameForAndPoints) {
  EXPECT_EQ(ds::name_for("/data/imgs/a/b.jpg", "/data/imgs"), "a/b.jpg");
  EXPECT_EQ(ds::name_for("/data/imgs/../c.jpg", "/data/imgs"), "/data/c.jpg");
  EXPECT_EQ(ds::name_for("/data/imgs/..x.jpg", "/data/imgs"), "/data/imgs/..x.jpg");
  EXPECT_EQ(ds::name_for("/a\\b.jpg", ""), "/a\\b.jpg");
  std::int64_t nonfinite = 0;
  auto pts = ds::parse_points(" 1,2;;3 ,4 ; 5,6,7; a,b; nan,1;", &nonfinite);
  ASSERT_EQ(pts.size(), 2u);
  EXPECT_EQ(pts[1], std::make_pair(3.0, 4.0));
  EXPECT_EQ(nonfinite, 1);
}

// A flags object of 200,000 keys (about 3 MB), every tenth key repeated later with the opposite
// value: each distinct key once, in first-seen order, with its last value.
TEST_F(Files, LabelmeFlagsOfManyKeysTakeEachKeysLastValue) {
  constexpr int kKeys = 200000;
  std::string text = R"({"imagePath": "a.jpg", "imageWidth": 4, "imageHeight": 3, "shapes": [], "flags": {)";
  for (int k = 0; k < kKeys; ++k) text += (k ? ", \"f" : "\"f") + std::to_string(k) + (k % 3 ? "\": true" : "\": false");
  for (int k = 0; k < kKeys; k += 10) text += ", \"f" + std::to_string(k) + (k % 3 ? "\": false" : "\": true");
  text += "}}";
  const ds::LoadResult res = ds::load_labelme(put("a.json", text), "", nullptr);
  ASSERT_EQ(res.images.size(), 1u);
  std::vector<std::string> want;
  for (int k = 0; k < kKeys; ++k)
    if ((k % 3 != 0) != (k % 10 == 0)) want.push_back("f" + std::to_string(k));
  const auto& tags = res.images[0].tags;
  ASSERT_EQ(tags.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(tags[i].label.str(), want[i]) << i;
}

// One category name of 1 MB given to 20,000 annotations of each kind: the entries share the
// one text (memory follows the file, not annotations times the name), keypoint names too.
TEST_F(Files, CocoCategoryTextsAreSharedByTheirAnnotations) {
  const std::string name(1 << 20, 'n');
  std::string text = R"({"images": [{"id": 1, "file_name": "a.jpg", "width": 9, "height": 9}], "categories": [)";
  text += R"({"id": 1, "name": ")" + name + R"("}, {"id": 2, "name": "p", "keypoints": ["nose"]}], "annotations": [)";
  constexpr int kAnns = 20000;
  for (int k = 0; k < kAnns; ++k) {
    if (k) text += ", ";
    text += k % 2 ? R"({"image_id": 1, "category_id": 1, "bbox": [1, 1, 2, 2]})"
                  : R"({"image_id": 1, "category_id": 2, "keypoints": [1, 2, 2]})";
  }
  text += "]}";
  const ds::LoadResult res = ds::load_coco(put("c.json", text), "", nullptr);
  ASSERT_EQ(res.images.size(), 1u);
  const auto& rec = res.images[0];
  ASSERT_EQ(rec.bboxes.size(), kAnns / 2u);
  ASSERT_EQ(rec.keypoints.size(), kAnns / 2u);
  EXPECT_EQ(rec.bboxes[0].label.str(), name);
  EXPECT_EQ(rec.keypoints[0].label.str(), "nose");
  for (const auto& b : rec.bboxes) ASSERT_EQ(b.label.str().data(), rec.bboxes[0].label.str().data());
  for (const auto& p : rec.keypoints) ASSERT_EQ(p.label.str().data(), rec.keypoints[0].label.str().data());
  EXPECT_EQ(res.labels, (std::vector<std::string>{name, "nose"}));
}
