/*
 * Computes SHA-256 over data fed in pieces and renders bytes as hex. The constructor starts the
 * digest, update may run any number of times, and finish closes it. The sha256 function wraps that
 * sequence for a single buffer.
 */
#include "core/crypto/sha256.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace quorel::crypto {

namespace {
EVP_MD_CTX* ctx_of(void* p) { return static_cast<EVP_MD_CTX*>(p); }
}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_of(ctx_), EVP_sha256(), nullptr) != 1) {
    // Needed because a throwing constructor skips the destructor; a null context is accepted.
    EVP_MD_CTX_free(ctx_of(ctx_));
    throw std::runtime_error("SHA-256 is not available");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_of(ctx_)); }

void Sha256::update(std::span<const std::uint8_t> data) {
  // EVP_DigestUpdate takes a size_t, so one call covers any buffer.
  if (!data.empty() && EVP_DigestUpdate(ctx_of(ctx_), data.data(), data.size()) != 1)
    throw std::runtime_error("SHA-256 update failed");
}

void Sha256::update(std::string_view text) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  // The context is not restarted afterwards, so one object yields one digest.
  if (EVP_DigestFinal_ex(ctx_of(ctx_), out.data(), &len) != 1 || len != out.size())
    throw std::runtime_error("SHA-256 finalisation failed");
  return out;
}

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256 h;
  h.update(data);
  return h.finish();
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High nibble first, so 0x0A becomes "0a" and a 32-byte digest gives 64 characters.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

}  // namespace quorel::crypto
