/*
 * Hashes text pieces with SHA-1, keeping one fetched algorithm and one context for the hasher's
 * lifetime. Every digest call restarts that shared context, so two threads must not use one hasher
 * at once.
 */
#include "core/crypto/sha1.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace quorel::crypto {

namespace {
EVP_MD_CTX* ctx_of(void* p) { return static_cast<EVP_MD_CTX*>(p); }
EVP_MD* md_of(void* p) { return static_cast<EVP_MD*>(p); }
}  // namespace

Sha1::Sha1() : md_(EVP_MD_fetch(nullptr, "SHA1", nullptr)), ctx_(EVP_MD_CTX_new()) {
  if (md_ == nullptr || ctx_ == nullptr) {
    // The destructor does not run when a constructor throws, so both are released here; OpenSSL's
    // free functions accept null.
    EVP_MD_CTX_free(ctx_of(ctx_));
    EVP_MD_free(md_of(md_));
    throw std::runtime_error("SHA-1 is not available");
  }
}

Sha1::~Sha1() {
  EVP_MD_CTX_free(ctx_of(ctx_));
  EVP_MD_free(md_of(md_));
}

Sha1Digest Sha1::digest(std::span<const std::string_view> parts) {
  EVP_MD_CTX* ctx = ctx_of(ctx_);
  // Restarting here makes the hasher reusable, even after an earlier call threw halfway.
  if (EVP_DigestInit_ex2(ctx, md_of(md_), nullptr) != 1) throw std::runtime_error("SHA-1 is not available");
  for (std::string_view p : parts)
    if (!p.empty() && EVP_DigestUpdate(ctx, p.data(), p.size()) != 1)
      throw std::runtime_error("SHA-1 update failed");
  Sha1Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || len != out.size())
    throw std::runtime_error("SHA-1 finalisation failed");
  return out;
}

Sha1Digest sha1(std::span<const std::uint8_t> data) {
  Sha1 h;
  return h.digest(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

}  // namespace quorel::crypto
