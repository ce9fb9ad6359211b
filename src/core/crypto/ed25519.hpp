// Ed25519 (RFC 8032) over OpenSSL: raw 32-byte keys, 64-byte signatures.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace quorel::crypto {

constexpr std::size_t kEd25519KeySize = 32;
constexpr std::size_t kEd25519SignatureSize = 64;

using Ed25519Key = std::array<std::uint8_t, kEd25519KeySize>;

// A fresh private key from the system's secure random source.
Ed25519Key ed25519_generate();

// The public key of a raw private key. InvalidArgument unless the key is 32 bytes.
Ed25519Key ed25519_public_key(std::span<const std::uint8_t> private_key);

// Signs message with a raw private key. InvalidArgument unless the key is 32 bytes.
std::vector<std::uint8_t> ed25519_sign(std::span<const std::uint8_t> private_key,
                                       std::span<const std::uint8_t> message);

// True when signature is a valid signature of message under the raw public key.
// InvalidArgument unless the key is 32 bytes; a signature of the wrong length is simply invalid.
bool ed25519_verify(std::span<const std::uint8_t> public_key,
                    std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature);

}  // namespace quorel::crypto
