/*
 * Creates keys, signs and verifies through OpenSSL's EVP calls. Each call builds its own key
 * object and context and lets unique_ptr free them, so calls share no state and exceptions leak
 * nothing. A key of the wrong length throws, while a signature that does not match is an ordinary
 * false.
 */
#include "core/crypto/ed25519.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

#include "core/common/errors.hpp"

namespace quorel::crypto {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

void require_key_size(std::span<const std::uint8_t> key, const char* what) {
  if (key.size() != kEd25519KeySize)
    throw InvalidArgument(std::string("An Ed25519 ") + what + " key is 32 bytes long");
}

Pkey private_pkey(std::span<const std::uint8_t> key) {
  require_key_size(key, "private");
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!k) throw InvalidArgument("An Ed25519 private key is 32 bytes long");
  return k;
}

}  // namespace

Ed25519Key ed25519_generate() {
  Ed25519Key key{};
  // Any 32 random bytes are a valid Ed25519 private key, so no value has to be rejected or
  // adjusted.
  if (RAND_priv_bytes(key.data(), static_cast<int>(key.size())) != 1)
    throw std::runtime_error("the secure random source failed");
  return key;
}

Ed25519Key ed25519_public_key(std::span<const std::uint8_t> private_key) {
  Pkey k = private_pkey(private_key);
  Ed25519Key pub{};
  // Goes in as the buffer's capacity and comes back as the number of bytes written, hence the
  // second check.
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(k.get(), pub.data(), &len) != 1 || len != pub.size())
    throw std::runtime_error("could not derive the Ed25519 public key");
  return pub;
}

std::vector<std::uint8_t> ed25519_sign(std::span<const std::uint8_t> private_key,
                                       std::span<const std::uint8_t> message) {
  Pkey k = private_pkey(private_key);
  MdCtx ctx(EVP_MD_CTX_new());
  std::vector<std::uint8_t> sig(kEd25519SignatureSize);
  size_t len = sig.size();
  // The digest argument stays null because Ed25519 does its own hashing, and the one-shot
  // EVP_DigestSign is used because the algorithm has no streaming form. A null ctx ends the chain
  // before it is used.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 ||
      len != sig.size())
    throw std::runtime_error("Ed25519 signing failed");
  return sig;
}

bool ed25519_verify(std::span<const std::uint8_t> public_key,
                    std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
  require_key_size(public_key, "public");
  Pkey k(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(),
                                     public_key.size()));
  if (!k) return false;  // not a point on the curve: nothing can verify against it
  if (signature.size() != kEd25519SignatureSize) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) != 1)
    throw std::runtime_error("Ed25519 verification could not start");
  // OpenSSL returns 0 for a mismatch and may return a negative value for other errors; comparing
  // with 1 turns both into false.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

}  // namespace quorel::crypto
