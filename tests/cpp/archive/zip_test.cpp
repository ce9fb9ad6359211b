#include "core/archive/zip.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace qa = quorel::archive;

namespace {

void put16(std::vector<std::uint8_t>& b, unsigned v) {
  b.push_back(v & 0xFF);
  b.push_back((v >> 8) & 0xFF);
}
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}
void put(std::vector<std::uint8_t>& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }

// A stored zip archive of the given members, laid out as torch and Python's zipfile write them;
// `extra` pads each local header (torch aligns its members that way).
std::vector<std::uint8_t> make_zip(const std::vector<std::pair<std::string, std::string>>& members,
                                   std::size_t extra = 0, std::uint16_t method = 0) {
  std::vector<std::uint8_t> z, cd;
  for (const auto& [name, data] : members) {
    const std::uint32_t offset = static_cast<std::uint32_t>(z.size());
    const std::uint32_t crc = qa::crc32({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
    put32(z, 0x04034b50);
    put16(z, 20);
    put16(z, 0);
    put16(z, method);
    put32(z, 0);
    put32(z, crc);
    put32(z, static_cast<std::uint32_t>(data.size()));
    put32(z, static_cast<std::uint32_t>(data.size()));
    put16(z, static_cast<unsigned>(name.size()));
    put16(z, static_cast<unsigned>(extra));
    put(z, name);
    z.insert(z.end(), extra, 0);
    put(z, data);
    put32(cd, 0x02014b50);
    put16(cd, 20);
    put16(cd, 20);
    put16(cd, 0);
    put16(cd, method);
    put32(cd, 0);
    put32(cd, crc);
    put32(cd, static_cast<std::uint32_t>(data.size()));
    put32(cd, static_cast<std::uint32_t>(data.size()));
    put16(cd, static_cast<unsigned>(name.size()));
    put16(cd, 0);
    put16(cd, 0);
    put16(cd, 0);
    put16(cd, 0);
    put32(cd, 0);
    put32(cd, offset);
    put(cd, name);
  }
  const std::uint32_t cd_off = static_cast<std::uint32_t>(z.size());
  z.insert(z.end(), cd.begin(), cd.end());
  put32(z, 0x06054b50);
  put16(z, 0);
  put16(z, 0);
  put16(z, static_cast<unsigned>(members.size()));
  put16(z, static_cast<unsigned>(members.size()));
  put32(z, static_cast<std::uint32_t>(cd.size()));
  put32(z, cd_off);
  put16(z, 0);
  return z;
}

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
