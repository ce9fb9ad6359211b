// SHA-1 (FIPS 180-4) over OpenSSL's EVP interface. Used where a stable, well-known hash of short
// texts is needed (the train/validation split), not for anything security-related.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace quorel::crypto {

using Sha1Digest = std::array<std::uint8_t, 20>;

// Reusable hasher: one OpenSSL context for many short messages, which matters when a million
// names are hashed in a row.
class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;

  // Digest of the concatenation of `parts`; the hasher can be used again afterwards.
  Sha1Digest digest(std::span<const std::string_view> parts);
  Sha1Digest digest(std::string_view data) { return digest(std::span(&data, 1)); }

 private:
  void* md_;   // EVP_MD, fetched once: an implicit fetch per message costs more than the hash
  void* ctx_;  // EVP_MD_CTX
};

Sha1Digest sha1(std::span<const std::uint8_t> data);

}  // namespace quorel::crypto
