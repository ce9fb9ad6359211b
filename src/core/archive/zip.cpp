// Zip reading: the end record (with its zip64 form), the central directory, each member's
// local header, and CRC-32 checks. Every offset and length read from the file is checked
// against the archive's size before it is used.
#include "core/archive/zip.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#if QUOREL_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <algorithm>
#include <stdexcept>
#include <cerrno>
#include <cstring>

namespace quorel::archive {

struct ZipReader::Source {
  std::span<const std::uint8_t> mem;
  int fd = -1;
  std::uint64_t size = 0;
  std::string path;

  ~Source() {
    if (fd >= 0) ::close(fd);
  }
  void read_at(std::uint64_t off, std::uint8_t* out, std::size_t n) const {
    if (off > size || n > size - off) throw ZipError(true, "the archive is truncated");
    if (n == 0) return;  // an empty central directory: no bytes, and `out` may be null
    if (fd < 0) {
      std::memcpy(out, mem.data() + off, n);
      return;
    }
    std::size_t done = 0;
    while (done < n) {
      const ssize_t got = ::pread(fd, out + done, n - done, static_cast<off_t>(off + done));
      if (got < 0) {
        if (errno == EINTR) continue;
        throw_errno("read", path);
      }
      if (got == 0) throw ZipError(true, "the archive is truncated");
      done += static_cast<std::size_t>(got);
    }
  }
};

namespace {

constexpr std::uint32_t kEndSig = 0x06054b50, kEnd64Sig = 0x06064b50, kLocator64Sig = 0x07064b50,
                        kCentralSig = 0x02014b50, kLocalSig = 0x04034b50;
constexpr std::size_t kEndSize = 22, kLocatorSize = 20, kEnd64Size = 56, kCentralSize = 46, kLocalSize = 30;

std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t u64(const std::uint8_t* p) { return u32(p) | (static_cast<std::uint64_t>(u32(p + 4)) << 32); }

[[noreturn]] void damaged(const std::string& what) { throw ZipError(true, what); }

std::string member_name(std::string_view name) { return "'" + shown(name) + "'"; }

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> data, std::uint32_t crc) {
#if QUOREL_HAVE_LIBDEFLATE
  return libdeflate_crc32(crc, data.data(), data.size());
#else
  uLong c = crc;
  const std::uint8_t* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const uInt n = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
    c = ::crc32(c, p, n);
    p += n;
    left -= n;
  }
  return static_cast<std::uint32_t>(c);
#endif
}

ZipReader::ZipReader(std::shared_ptr<const Source> src) : src_(std::move(src)) { parse_directory(); }

ZipReader ZipReader::open_file(const std::filesystem::path& path) {
  auto src = std::make_shared<Source>();
  src->path = path.string();
  src->fd = ::open(src->path.c_str(), O_RDONLY | O_CLOEXEC);
  if (src->fd < 0) throw_errno("open", src->path);
  struct stat st{};
  if (::fstat(src->fd, &st) != 0) throw_errno("stat", src->path);
  if (!S_ISREG(st.st_mode)) throw ZipError(false, "not a regular file");
  src->size = static_cast<std::uint64_t>(st.st_size);
  return ZipReader(std::move(src));
}

ZipReader ZipReader::from_buffer(std::span<const std::uint8_t> data) {
  auto src = std::make_shared<Source>();
  src->mem = data;
  src->size = data.size();
  return ZipReader(std::move(src));
}

void ZipReader::parse_directory() {
  const std::uint64_t size = src_->size;
  if (size < kEndSize) throw ZipError(false, size == 0 ? "the file is empty" : "it is not a zip archive");
  // The end record lies in the last 64 KiB + 22 bytes (its comment is at most 65535 bytes).
  const std::uint64_t tail_len = std::min<std::uint64_t>(size, kEndSize + 65535);
  std::vector<std::uint8_t> tail(tail_len);
  src_->read_at(size - tail_len, tail.data(), tail.size());
  std::int64_t at = -1;
  for (std::int64_t i = static_cast<std::int64_t>(tail_len - kEndSize); i >= 0; --i)
    if (u32(&tail[static_cast<std::size_t>(i)]) == kEndSig) {
      at = i;
      break;
    }
  if (at < 0) {
    // A zip that lost its end (truncated) still starts with a local header.
    std::uint8_t head[4] = {0, 0, 0, 0};
    src_->read_at(0, head, std::min<std::uint64_t>(4, size));
    if (u32(head) == kLocalSig) damaged("the archive is truncated (its central directory is missing)");
    throw ZipError(false, "it is not a zip archive");
  }
  const std::uint8_t* e = &tail[static_cast<std::size_t>(at)];
  const std::uint64_t end_pos = size - tail_len + static_cast<std::uint64_t>(at);
  std::uint64_t count = u16(e + 10), cd_size = u32(e + 12), cd_off = u32(e + 16);
  std::uint64_t cd_end = end_pos;  // where the central directory must end: at the record after it
  // A zip64 locator right before the end record means the zip64 record's figures count, as
  // every reader takes them (torch writes one into every archive, needed or not).
  std::uint8_t loc[kLocatorSize];
  bool zip64 = false;
  if (end_pos >= kLocatorSize) {
    src_->read_at(end_pos - kLocatorSize, loc, kLocatorSize);
    zip64 = u32(loc) == kLocator64Sig;
  }
  if (zip64) {
    std::uint8_t rec[kEnd64Size];
    const std::uint64_t rec_at = u64(loc + 8);
    // The record sits right before its locator, where other readers look for it.
    if (end_pos - kLocatorSize < kEnd64Size || rec_at != end_pos - kLocatorSize - kEnd64Size)
      damaged("its zip64 end record is not where its locator says");
    src_->read_at(rec_at, rec, kEnd64Size);
    if (u32(rec) != kEnd64Sig) damaged("its zip64 end record is damaged");
    cd_end = rec_at;
    count = u64(rec + 32);
    cd_size = u64(rec + 40);
    cd_off = u64(rec + 48);
  } else if (count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_off == 0xFFFFFFFF) {
    damaged("its zip64 end record is missing");
  }
  if (cd_off > size || cd_size > size - cd_off) damaged("its central directory lies outside the file");
  // A directory that does not end where its end record begins leaves bytes that other readers
  // take as part of it (or as an offset to add to every member): two readers, two archives.
  if (cd_off + cd_size != cd_end)
    damaged("its central directory (" + std::to_string(cd_size) + " bytes at " + std::to_string(cd_off) +
            ") does not end where its end record begins (" + std::to_string(cd_end) + ")");
  if (count > cd_size / kCentralSize) damaged("its central directory is shorter than its entry count");
  std::vector<std::uint8_t> cd(cd_size);
  src_->read_at(cd_off, cd.data(), cd.size());
  entries_.reserve(count);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;  // each member's local header .. end of data
  spans.reserve(count);
  std::size_t p = 0;
  std::string local_name;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (cd.size() - p < kCentralSize || u32(&cd[p]) != kCentralSig) damaged("its central directory is damaged");
    const std::uint8_t* h = &cd[p];
    ZipEntry ent;
    const std::uint16_t flags = u16(h + 8);
    ent.method = u16(h + 10);
    ent.crc = u32(h + 16);
    std::uint64_t csize = u32(h + 20), usize = u32(h + 24);
    const std::size_t name_len = u16(h + 28), extra_len = u16(h + 30), comment_len = u16(h + 32);
    std::uint64_t local = u32(h + 42);
    if (cd.size() - p - kCentralSize < name_len + extra_len + comment_len) damaged("its central directory is damaged");
    ent.name.assign(reinterpret_cast<const char*>(h + kCentralSize), name_len);
    // Sizes and offsets that do not fit 32 bits sit in the zip64 extra field, in this order.
    const std::uint8_t* x = h + kCentralSize + name_len;
    for (std::size_t q = 0; q + 4 <= extra_len;) {
      const std::uint16_t id = u16(x + q), len = u16(x + q + 2);
      if (q + 4 + len > extra_len) damaged("member " + member_name(ent.name) + " has a damaged extra field");
      if (id == 0x0001) {
        const std::uint8_t* z = x + q + 4;
        std::size_t zl = len;
        auto take = [&](std::uint64_t& field) {
          if (field != 0xFFFFFFFF) return;
          if (zl < 8) damaged("member " + member_name(ent.name) + " has a damaged zip64 field");
          field = u64(z);
          z += 8;
          zl -= 8;
        };
        take(usize);
        take(csize);
        take(local);
      }
      q += 4 + len;
    }
    if (flags & 0x1) damaged("member " + member_name(ent.name) + " is encrypted");
    if (ent.method != 0) damaged("member " + member_name(ent.name) + " is compressed (method " + std::to_string(ent.method) +
                                 "), which this archive format never is");
    if (csize != usize) damaged("member " + member_name(ent.name) + " has inconsistent sizes");
    ent.size = usize;
    std::uint8_t lh[kLocalSize];
    if (local > size || size - local < kLocalSize) damaged("member " + member_name(ent.name) + " lies outside the file");
    src_->read_at(local, lh, kLocalSize);
    if (u32(lh) != kLocalSig) damaged("member " + member_name(ent.name) + " has a damaged header");
    // The local header repeats the name; a reader that walks local headers must meet the same.
    const std::size_t local_name_len = u16(lh + 26);
    bool same_name = local_name_len == name_len;
    if (same_name && name_len > 0) {
      if (size - local - kLocalSize < name_len) damaged("member " + member_name(ent.name) + " is truncated");
      local_name.resize(name_len);
      src_->read_at(local + kLocalSize, reinterpret_cast<std::uint8_t*>(local_name.data()), name_len);
      same_name = local_name == ent.name;
    }
    if (!same_name) damaged("member " + member_name(ent.name) + " has another name in its local header");
    const std::uint64_t start = local + kLocalSize + local_name_len + u16(lh + 28);
    if (start > size || ent.size > size - start) damaged("member " + member_name(ent.name) + " is truncated");
    ent.data_offset = start;
    spans.emplace_back(local, start + ent.size);
    index_.emplace(ent.name, entries_.size());
    entries_.push_back(std::move(ent));
    p += kCentralSize + name_len + extra_len + comment_len;
  }
  // Entries past the stated count would be listed by a reader that walks the directory.
  if (p != cd.size())
    damaged("its central directory holds more than the " + std::to_string(count) + " entries its end record states");
  // Members never share bytes: entries pointing into one member would have its bytes read and
  // checked once per entry, and a crafted directory could name one large member many times.
  // Disjoint members also mean that checking every member reads no more than the file holds.
  std::vector<std::size_t> order(entries_.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return spans[a] < spans[b]; });
  for (std::size_t k = 1; k < order.size(); ++k) {
    const std::size_t prev = order[k - 1], cur = order[k];
    if (spans[cur].first < spans[prev].second)
      damaged("member " + member_name(entries_[cur].name) + " overlaps member " + member_name(entries_[prev].name) +
              " (their bytes are shared)");
  }
}

const ZipEntry* ZipReader::find(std::string_view name) const {
  auto it = index_.find(std::string(name));
  return it == index_.end() ? nullptr : &entries_[it->second];
}

void ZipReader::check_crc(const ZipEntry& entry, std::uint32_t got) const {
  if (got != entry.crc)
    damaged("member " + member_name(entry.name) + " does not match its CRC-32 checksum (its bytes were changed)");
}

void ZipReader::verify_crcs() const {
  std::vector<std::uint8_t> buf;
  for (const ZipEntry& e : entries_) {
    if (src_->fd < 0) {
      check_crc(e, crc32(src_->mem.subspan(e.data_offset, e.size)));
      continue;
    }
    buf.resize(std::min<std::uint64_t>(e.size, 4u << 20));
    std::uint32_t c = 0;
    for (std::uint64_t done = 0; done < e.size;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), e.size - done));
      src_->read_at(e.data_offset + done, buf.data(), n);
      c = crc32({buf.data(), n}, c);
      done += n;
    }
    check_crc(e, c);
  }
}

std::vector<std::uint8_t> ZipReader::read(const ZipEntry& entry) const {
  std::vector<std::uint8_t> out(entry.size);
  src_->read_at(entry.data_offset, out.data(), out.size());
  check_crc(entry, crc32(out));
  return out;
}

void ZipReader::read_into(const ZipEntry& entry, std::span<std::uint8_t> out) const {
  if (out.size() != entry.size) throw std::logic_error("ZipReader::read_into: the buffer is not the member's size");
  // In slices, so each is checked while it is still in the cache.
  constexpr std::uint64_t kSlice = 4u << 20;
  std::uint32_t c = 0;
  for (std::uint64_t done = 0; done < entry.size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kSlice, entry.size - done));
    src_->read_at(entry.data_offset + done, out.data() + done, n);
    c = crc32(out.subspan(done, n), c);
    done += n;
  }
  check_crc(entry, c);
}

std::span<const std::uint8_t> ZipReader::view(const ZipEntry& entry) const {
  if (src_->fd >= 0) throw std::logic_error("ZipReader::view needs an in-memory archive");
  auto s = src_->mem.subspan(entry.data_offset, entry.size);
  check_crc(entry, crc32(s));
  return s;
}

}  // namespace quorel::archive
