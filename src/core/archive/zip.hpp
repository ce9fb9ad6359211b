// Zip archives as torch writes them (its checkpoint and bundle format): the central directory,
// each member's stored bytes, and the CRC-32 every member carries, which nothing else checks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/common/errors.hpp"

namespace quorel::archive {

// A file that is no zip archive at all (no end record), or one whose structure or content is
// damaged. The message says what is wrong and, where it is one member, names it.
struct ZipError : Refusal {
  ZipError(bool damaged_, const std::string& what) : Refusal(what), damaged(damaged_) {}
  bool damaged;
};

struct ZipEntry {
  std::string name;
  std::uint64_t data_offset = 0;  // where the member's bytes start in the archive
  std::uint64_t size = 0;         // stored size (members are stored, never compressed)
  std::uint32_t crc = 0;
  std::uint16_t method = 0;
};

class ZipReader {
 public:
  // Reads the directory of the archive at `path`; member bytes are read on demand.
  static ZipReader open_file(const std::filesystem::path& path);
  // An archive held in memory; `data` must outlive the reader.
  static ZipReader from_buffer(std::span<const std::uint8_t> data);

  const std::vector<ZipEntry>& entries() const { return entries_; }
  const ZipEntry* find(std::string_view name) const;

  // Recomputes every member's CRC-32; ZipError(damaged) naming the first that differs.
  void verify_crcs() const;
  // One member's bytes, CRC-checked.
  std::vector<std::uint8_t> read(const ZipEntry& entry) const;
  // One member's bytes read straight into `out` (exactly entry.size bytes), CRC-checked on the
  // way: a caller reads a large member into memory it owns, once.
  void read_into(const ZipEntry& entry, std::span<std::uint8_t> out) const;
  // A view of one member's bytes (in-memory archives only), CRC-checked.
  std::span<const std::uint8_t> view(const ZipEntry& entry) const;

  struct Source;  // where the bytes come from (a file or memory)

 private:
  explicit ZipReader(std::shared_ptr<const Source> src);
  void parse_directory();
  void check_crc(const ZipEntry& entry, std::uint32_t got) const;

  std::shared_ptr<const Source> src_;
  std::vector<ZipEntry> entries_;
  std::unordered_map<std::string, std::size_t> index_;  // name -> first entry of that name
};

// CRC-32 (the zip and PNG polynomial) of `data`, continuing from `crc`.
std::uint32_t crc32(std::span<const std::uint8_t> data, std::uint32_t crc = 0);

}  // namespace quorel::archive
