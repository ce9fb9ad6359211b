/*
 * Finds an image's width and height in its header bytes without decoding pixels. read_image_size
 * loads the first 32 bytes, picks the format by signature, and takes the size from that buffer for
 * PNG, GIF and BMP, while JPEG, WebP and TIFF need further reads from the same open file. The byte
 * helpers assemble integers in the order each format prescribes, so the host's own byte order does
 * not matter. The pixel limit is applied last, to whichever size was found.
 */
#include "core/datasets/image_size.hpp"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace quorel::datasets {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::uint32_t be16(const unsigned char* p) { return (std::uint32_t(p[0]) << 8) | p[1]; }
// Each byte is widened before shifting: a byte of 0x80 or more shifted by 24 as a plain int would
// reach the sign bit.
std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
std::uint32_t le16(const unsigned char* p) { return (std::uint32_t(p[1]) << 8) | p[0]; }
std::uint32_t le24(const unsigned char* p) { return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16); }
std::uint32_t le32(const unsigned char* p) {
  return (std::uint32_t(p[3]) << 24) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[1]) << 8) | p[0];
}

ImageSize make(std::int64_t w, std::int64_t h) {
  ImageSize s;
  s.status = ImageSize::ok;
  s.width = w;
  s.height = h;
  return s;
}

// A default ImageSize already has the status unreadable and a size of 0 by 0.
ImageSize unreadable() { return ImageSize{}; }

// A short read counts as failure, so callers do not interpret a partly filled buffer.
bool read_at(std::FILE* f, long off, unsigned char* buf, std::size_t n) {
  if (off < 0 || std::fseek(f, off, SEEK_SET) != 0) return false;
  return std::fread(buf, 1, n, f) == n;
}

// Forward reads through a block buffer: a header padded with megabytes of fill bytes costs a
// read per block, not a seek per byte.
class Reader {
 public:
  explicit Reader(std::FILE* f) : f_(f) {}
  // The byte at `pos`, or -1 past the end of the file.
  int byte_at(long pos) {
    // The buffer holds the bytes from start_ up to start_ + len_. A miss refills it from `pos`
    // onwards, which suits positions that mostly rise.
    if (pos < start_ || pos >= start_ + static_cast<long>(len_)) {
      if (pos < 0 || std::fseek(f_, pos, SEEK_SET) != 0) return -1;
      start_ = pos;
      len_ = std::fread(buf_, 1, sizeof buf_, f_);
      if (len_ == 0) return -1;
    }
    return buf_[pos - start_];
  }
  bool read(long pos, unsigned char* out, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) {
      const int b = byte_at(pos + static_cast<long>(k));
      if (b < 0) return false;
      out[k] = static_cast<unsigned char>(b);
    }
    return true;
  }

 private:
  std::FILE* f_;
  unsigned char buf_[1 << 16];
  long start_ = 0;
  std::size_t len_ = 0;
};

ImageSize jpeg_size(std::FILE* f) {
  // The reader carries a 64 KB buffer, so it is put on the heap rather than the stack.
  auto rd = std::make_unique<Reader>(f);
  // Skips the two-byte start marker that the caller has already matched.
  long pos = 2;
  unsigned char b[8];
  for (int guard = 0; guard < 100000; ++guard) {
    if (rd->byte_at(pos) != 0xFF) return unreadable();
    // Fill bytes: any number of 0xFF before the marker code.
    int code;
    do {
      ++pos;
      code = rd->byte_at(pos);
      if (code < 0) return unreadable();
    } while (code == 0xFF);
    ++pos;
    // These markers stand alone, with no length field after them, so the next marker follows
    // directly.
    if (code == 0xD8 || (code >= 0xD0 && code <= 0xD7) || code == 0x01) continue;
    if (code == 0xD9 || code == 0xDA) return unreadable();  // end or scan before a frame header
    if (!rd->read(pos, b, 2)) return unreadable();
    // The length counts its own two bytes but not the marker. A segment whose length field sits at
    // 4 and holds 16 is therefore followed by a marker at 20, and a value below 2 is impossible.
    std::uint32_t len = be16(b);
    if (len < 2) return unreadable();
    // C4, C8 and CC lie inside the frame header range but mark other things, such as Huffman
    // tables.
    bool sof = code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
    if (sof) {
      unsigned char h[5];
      // After the length come one byte of precision, two of height and two of width, hence 7 bytes
      // at least and the height before the width.
      if (len < 7 || !rd->read(pos + 2, h, 5)) return unreadable();
      return make(be16(h + 3), be16(h + 1));
    }
    pos += static_cast<long>(len);
  }
  return unreadable();
}

ImageSize tiff_size(std::FILE* f, bool little) {
  unsigned char h[8];
  if (!read_at(f, 0, h, 8)) return unreadable();
  auto u16 = [&](const unsigned char* p) { return little ? le16(p) : be16(p); };
  auto u32 = [&](const unsigned char* p) { return little ? le32(p) : be32(p); };
  std::uint32_t ifd = u32(h + 4);
  unsigned char cnt[2];
  if (!read_at(f, static_cast<long>(ifd), cnt, 2)) return unreadable();
  std::uint32_t n = u16(cnt);
  // -1 marks a side whose tag has not been seen; both are required at the end.
  std::int64_t w = -1, ht = -1;
  for (std::uint32_t k = 0; k < n; ++k) {
    unsigned char e[12];
    // A 2-byte count precedes the 12-byte entries, so entry 2 starts at ifd + 26.
    if (!read_at(f, static_cast<long>(ifd) + 2 + 12 * static_cast<long>(k), e, 12)) return unreadable();
    std::uint32_t tag = u16(e), type = u16(e + 2);
    std::int64_t val;
    // Type 3 is a 16-bit and type 4 a 32-bit integer. A single value of either fits inside the
    // entry, at byte 8.
    if (type == 3) val = u16(e + 8);
    else if (type == 4) val = u32(e + 8);
    else continue;
    if (tag == 256) w = val;
    if (tag == 257) ht = val;
  }
  if (w < 0 || ht < 0) return unreadable();
  return make(w, ht);
}

}  // namespace

ImageSize read_image_size(const std::string& path, std::int64_t max_pixels) {
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) return unreadable();
  unsigned char h[32] = {0};
  std::size_t got = std::fread(h, 1, sizeof h, f.get());
  ImageSize s;
  s.status = ImageSize::unknown_format;
  if (got >= 3 && h[0] == 0xFF && h[1] == 0xD8 && h[2] == 0xFF) {
    s = jpeg_size(f.get());
  } else if (got >= 24 && std::memcmp(h, "\x89PNG\r\n\x1a\n", 8) == 0) {
    // The width and height at 16 and 20 are meaningful only if the first chunk is IHDR.
    if (std::memcmp(h + 12, "IHDR", 4) != 0) return unreadable();
    s = make(be32(h + 16), be32(h + 20));
  } else if (got >= 10 && (std::memcmp(h, "GIF87a", 6) == 0 || std::memcmp(h, "GIF89a", 6) == 0)) {
    s = make(le16(h + 6), le16(h + 8));
  } else if (got >= 26 && h[0] == 'B' && h[1] == 'M') {
    std::uint32_t dib = le32(h + 14);
    // The 12-byte header has unsigned 16-bit sides; those of 40 bytes or more have signed 32-bit
    // ones, where a negative height means rows stored top-down.
    if (dib == 12) {
      s = make(le16(h + 18), le16(h + 20));
    } else if (dib >= 40) {
      std::int32_t w = static_cast<std::int32_t>(le32(h + 18));
      std::int32_t ht = static_cast<std::int32_t>(le32(h + 22));
      // Widened before the sign is changed, because the smallest 32-bit integer has no positive
      // counterpart.
      std::int64_t aw = w, ah = ht;
      s = make(aw, ah < 0 ? -ah : ah);
    } else {
      return unreadable();
    }
  } else if (got >= 16 && std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "WEBP", 4) == 0) {
    unsigned char c[32];
    if (!read_at(f.get(), 12, c, 18)) return unreadable();
    if (std::memcmp(c, "VP8 ", 4) == 0) {
      // Frame tag (3 bytes), start code 9d 01 2a, then 14-bit width and height.
      if (c[11] != 0x9d || c[12] != 0x01 || c[13] != 0x2a) return unreadable();
      // The mask drops the top two bits of each field, which hold a scaling hint.
      s = make(le16(c + 14) & 0x3FFF, le16(c + 16) & 0x3FFF);
    } else if (std::memcmp(c, "VP8L", 4) == 0) {
      if (c[8] != 0x2f) return unreadable();
      std::uint32_t bits = le32(c + 9);
      // Both sides are stored less one in 14 bits each: 640 by 480 is held as 639 and 479.
      s = make((bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
    } else if (std::memcmp(c, "VP8X", 4) == 0) {
      s = make(std::int64_t(le24(c + 12)) + 1, std::int64_t(le24(c + 15)) + 1);
    } else {
      return unreadable();
    }
  } else if (got >= 8 && std::memcmp(h, "II*\0", 4) == 0) {
    s = tiff_size(f.get(), true);
  } else if (got >= 8 && std::memcmp(h, "MM\0*", 4) == 0) {
    s = tiff_size(f.get(), false);
  }
  // A header this code could not follow is left to Pillow, which knows more variants.
  if (s.status == ImageSize::unreadable) s.status = ImageSize::unknown_format;
  // Both sides come from 32-bit fields or less: their product, and twice the limit, are exact
  // in 128 bits.
  if (s.status == ImageSize::ok && max_pixels > 0 && s.width > 0 && s.height > 0 &&
      static_cast<__int128>(s.width) * s.height > 2 * static_cast<__int128>(max_pixels))
    return unreadable();
  return s;
}

}  // namespace quorel::datasets
