#include "core/archive/zip.hpp"
#include "support/torch_files.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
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

// A member read straight into the caller's memory from a file, in slices: every slice counts in
// its checksum (a bit changed past the first slice is caught), and the bytes are the member's.
TEST(ZipReader, ReadsAMemberFromAFileIntoPlace) {
  std::string big(9u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4099);
  auto z = make_zip({{"ck/data.pkl", "p"}, {"ck/data/0", big}}, 7);
  const std::string path = ::testing::TempDir() + "read_into.zip";
  auto write = [&](const std::vector<std::uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
  };
  write(z);
  {
    auto r = qa::ZipReader::open_file(path);
    const qa::ZipEntry& e = *r.find("ck/data/0");
    std::vector<std::uint8_t> out(e.size);
    r.read_into(e, out);
    EXPECT_EQ(std::memcmp(out.data(), big.data(), big.size()), 0);
    std::vector<std::uint8_t> wrong(e.size - 1);
    EXPECT_THROW(r.read_into(e, wrong), std::logic_error);
  }
  auto flipped = z;
  flipped[qa::ZipReader::from_buffer(z).find("ck/data/0")->data_offset + (6u << 20)] ^= 0x10;
  write(flipped);
  auto bad = qa::ZipReader::open_file(path);
  std::vector<std::uint8_t> out(bad.find("ck/data/0")->size);
  try {
    bad.read_into(*bad.find("ck/data/0"), out);
    FAIL() << "no error";
  } catch (const qa::ZipError& e) {
    EXPECT_TRUE(e.damaged);
    EXPECT_STREQ(e.what(), "member 'ck/data/0' does not match its CRC-32 checksum (its bytes were changed)");
  }
  std::remove(path.c_str());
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

// The zip64 end record and its locator before the end record, as torch writes into every archive
// (`saturate` also sets the end record's fields to their zip64 markers, as a writer must when
// the figures do not fit).
std::vector<std::uint8_t> with_zip64(std::vector<std::uint8_t> z, bool saturate) {
  const std::size_t end = z.size() - 22;
  auto u16 = [&](std::size_t at) { return static_cast<std::uint64_t>(z[at] | (z[at + 1] << 8)); };
  auto u32 = [&](std::size_t at) { return u16(at) | (u16(at + 2) << 16); };
  const std::uint64_t count = u16(end + 10), cd_size = u32(end + 12), cd_off = u32(end + 16);
  std::vector<std::uint8_t> rec;
  auto put = [&](std::uint64_t v, int n) {
    for (int k = 0; k < n; ++k) rec.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
  };
  put(0x06064b50, 4), put(44, 8), put(45, 2), put(45, 2), put(0, 4), put(0, 4);
  put(count, 8), put(count, 8), put(cd_size, 8), put(cd_off, 8);
  put(0x07064b50, 4), put(0, 4), put(end, 8), put(1, 4);  // the locator: the record starts where the end record did
  std::vector<std::uint8_t> eocd(z.begin() + static_cast<std::ptrdiff_t>(end), z.end());
  if (saturate) std::fill(eocd.begin() + 8, eocd.begin() + 20, 0xFF);
  z.resize(end);
  z.insert(z.end(), rec.begin(), rec.end());
  z.insert(z.end(), eocd.begin(), eocd.end());
  return z;
}

TEST(ZipReader, Zip64EndRecordsAreRead) {
  const auto plain = make_zip({{"a/data.pkl", "hello"}, {"a/data/0", "xy"}}, 24);
  for (bool saturate : {false, true}) {
    const auto z = with_zip64(plain, saturate);
    const auto r = qa::ZipReader::from_buffer(z);
    ASSERT_EQ(r.entries().size(), 2u) << saturate;
    EXPECT_EQ(text(r.read(*r.find("a/data/0"))), "xy");
  }
  // The locator pointing anywhere but right before itself, where zipfile looks for the record.
  auto moved = with_zip64(plain, true);
  moved[moved.size() - 22 - 20 + 8] -= 4;
  EXPECT_THROW(qa::ZipReader::from_buffer(moved), qa::ZipError);
}

// Shapes that Python's zipfile reads as another archive than we would (it walks from the end
// record, adds any gap before the directory to every offset, lists the whole directory): one
// file, two bundles. Each is refused as damage.
TEST(ZipReader, RefusesWhatAnotherReaderSeesOtherwise) {
  const auto good = make_zip({{"a/data.pkl", "hello"}, {"a/version", "3"}});
  const std::size_t end = good.size() - 22;
  auto edited = [&](auto&& edit) {
    auto b = good;
    edit(b);
    return b;
  };
  const std::vector<std::uint8_t> four(4, 0);
  const std::pair<std::vector<std::uint8_t>, const char*> cases[] = {
      {edited([](auto& b) { b[30] = 'b'; }), "member 'a/data.pkl' has another name in its local header"},
      {edited([&](auto& b) { b.insert(b.begin() + static_cast<std::ptrdiff_t>(end), four.begin(), four.end()); }),
       "does not end where its end record begins"},
      {edited([&](auto& b) { b.insert(b.begin(), four.begin(), four.end()); }), "does not end where its end record begins"},
      {edited([&](auto& b) { b[end + 8] = b[end + 10] = 0; }), "holds more than the 0 entries its end record states"},
      {edited([&](auto& b) { b[end + 8] = b[end + 10] = 1; }), "holds more than the 1 entries its end record states"},
      {with_zip64(edited([&](auto& b) { b[end + 12] += 1; }), false), "does not end where its end record begins"},
  };
  for (const auto& [bytes, says] : cases) {
    try {
      qa::ZipReader::from_buffer(bytes);
      ADD_FAILURE() << says << ": no error";
    } catch (const qa::ZipError& e) {
      EXPECT_TRUE(e.damaged) << says;
      EXPECT_NE(std::string(e.what()).find(says), std::string::npos) << says << " <- " << e.what();
    }
  }
}

// Names in messages are escaped: bytes that are no UTF-8, or a NUL, reach Python as text.
TEST(ZipReader, NamesInMessagesAreEscaped) {
  try {
    qa::ZipReader::from_buffer(make_zip({{std::string("a/\xff\0x", 5), "y"}}, 0, 8));
    FAIL() << "no error";
  } catch (const qa::ZipError& e) {
    EXPECT_NE(std::string(e.what()).find("member 'a/\\xff\\x00x' is compressed"), std::string::npos) << e.what();
  }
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
      // An alias of another name meets the member's local header, which names the member.
      {"one alias", {{"ck/again", 1}}, "member 'ck/again' has another name in its local header"},
      {"an alias of the same name", {{"ck/data/0", 1}}, "member 'ck/data/0' overlaps member 'ck/data/0'"},
      {"sixty thousand aliases", many, "has another name in its local header"},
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
