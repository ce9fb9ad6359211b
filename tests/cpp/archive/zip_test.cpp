#include "core/archive/zip.hpp"
#include "support/torch_files.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace qa = quorel::archive;
namespace qt = quorel::testing;

namespace {

using quorel::testing::make_zip;

std::string text(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

}  // namespace

TEST(Crc32, KnownValues) {
  const std::string s = "123456789";
  EXPECT_EQ(qa::crc32({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}), 0xCBF43926u);
  EXPECT_EQ(qa::crc32({}), 0u);
}

TEST(ZipReader, ReadsMembersAndChecksTheirCrc) {
  auto z = make_zip({{"ck/data.pkl", "pickle bytes"}, {"ck/data/0", std::string(1000, 'x')}, {"ck/empty", ""}}, 7);
  auto r = qa::ZipReader::from_buffer(z);
  ASSERT_EQ(r.entries().size(), 3u);
  r.verify_crcs();
  EXPECT_EQ(text(r.read(*r.find("ck/data.pkl"))), "pickle bytes");
  EXPECT_EQ(r.find("ck/data/0")->size, 1000u);
  EXPECT_EQ(r.find("nope"), nullptr);

  // One bit in one member: the directory still reads, the member's checksum does not match.
  auto flipped = z;
  flipped[r.find("ck/data/0")->data_offset + 500] ^= 0x08;
  auto bad = qa::ZipReader::from_buffer(flipped);
  try {
    bad.verify_crcs();
    FAIL() << "no error";
  } catch (const qa::ZipError& e) {
    EXPECT_TRUE(e.damaged);
    EXPECT_STREQ(e.what(), "member 'ck/data/0' does not match its CRC-32 checksum (its bytes were changed)");
  }
  EXPECT_THROW(bad.read(*bad.find("ck/data/0")), qa::ZipError);
  EXPECT_EQ(text(bad.read(*bad.find("ck/data.pkl"))), "pickle bytes");
}

TEST(ZipReader, RefusesWhatIsNoSoundArchive) {
  const auto good = make_zip({{"a/data.pkl", "hello"}});
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool damaged;
    const char* says;
  };
  auto cut = [&](std::size_t n) { return std::vector<std::uint8_t>(good.begin(), good.begin() + n); };
  auto with = [&](std::size_t at, std::uint8_t v) {
    auto b = good;
    b[at] = v;
    return b;
  };
  const std::size_t cd_at = good.size() - 22 - 46 - 10;  // central header of the one member
  const Case cases[] = {
      {"empty", {}, false, "the file is empty"},
      {"text", std::vector<std::uint8_t>(40, 'a'), false, "it is not a zip archive"},
      {"truncated", cut(good.size() - 30), true, "the archive is truncated (its central directory is missing)"},
      {"compressed", make_zip({{"a/x", "y"}}, 0, 8), true, "member 'a/x' is compressed"},
      {"central header", with(cd_at, 0), true, "its central directory is damaged"},
      {"local header", with(0, 0), true, "member 'a/data.pkl' has a damaged header"},
      {"count", with(good.size() - 12, 0xFF), true, "its central directory is shorter than its entry count"},
  };
  for (const Case& c : cases) {
    try {
      qa::ZipReader::from_buffer(c.bytes).verify_crcs();
      ADD_FAILURE() << c.name << ": no error";
    } catch (const qa::ZipError& e) {
      EXPECT_EQ(e.damaged, c.damaged) << c.name;
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

TEST(ZipReader, OffsetsFromTheFileAreBoundsChecked) {
  auto z = make_zip({{"a/data.pkl", "hello"}});
  // The member's local-header offset, pointed past the end of the file.
  const std::size_t off_field = z.size() - 22 - (46 + 10) + 42;
  for (std::uint32_t v : {0xFFFFFF00u, static_cast<std::uint32_t>(z.size() - 10)}) {
    auto b = z;
    std::memcpy(&b[off_field], &v, 4);
    EXPECT_THROW(qa::ZipReader::from_buffer(b), qa::ZipError) << v;
  }
}

// An archive of no members (a bare end record) opens with an empty directory: reading its
// zero-byte directory copies nothing (from a buffer that may be null).
TEST(ZipReader, ArchiveWithoutMembersHasNoEntries) {
  const auto z = make_zip({}, 0);
  ASSERT_EQ(z.size(), 22u);
  const auto r = qa::ZipReader::from_buffer(z);
  EXPECT_TRUE(r.entries().empty());
  r.verify_crcs();
}

// Directory entries that share a member's bytes: each would have them read and checked again
// (60,000 entries over one large member is hours of CRC work), so the archive is refused as
// damaged from its directory alone, whatever the entries' names.
TEST(ZipReader, MembersThatShareBytesAreRefused) {
  const std::string big(1 << 16, 'x');
  struct Case {
    const char* name;
    std::vector<qt::Alias> aliases;
    const char* says;
  };
  std::vector<qt::Alias> many;
  for (int k = 0; k < 60000; ++k) many.push_back({"ck/data/" + std::to_string(k + 2), 1});
  const Case cases[] = {
      {"one alias", {{"ck/again", 1}}, "member 'ck/again' overlaps member 'ck/data/0' (their bytes are shared)"},
      {"an alias of the same name", {{"ck/data/0", 1}}, "member 'ck/data/0' overlaps member 'ck/data/0'"},
      {"sixty thousand aliases", many, "overlaps member 'ck/data/"},
  };
  for (const Case& c : cases) {
    const auto z = make_zip({{"ck/data.pkl", "p"}, {"ck/data/0", big}}, 0, 0, c.aliases);
    try {
      qa::ZipReader::from_buffer(z);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const qa::ZipError& e) {
      EXPECT_TRUE(e.damaged) << c.name;
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.name << ": " << e.what();
    }
  }
}
