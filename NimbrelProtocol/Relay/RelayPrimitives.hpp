#pragma once

#include <string>
#include <string_view>

#include "Platform/Expected.hpp"

// The relay's cryptographic building blocks over OpenSSL: X25519 (RFC 7748), HKDF-SHA256
// (RFC 5869) and ChaCha20-Poly1305 (RFC 8439). Bytes travel as std::string.
namespace nimbrel::relay::primitives {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;

// The public half of a raw 32-byte private key.
Expected<std::string> x25519PublicKey(std::string_view privateKey);
// The shared secret; fails when either key is not 32 bytes or the result is all zero (a
// small-order public key).
Expected<std::string> x25519(std::string_view privateKey, std::string_view publicKey);

Expected<std::string> hkdfSha256(std::string_view keyMaterial, std::string_view salt,
                                 std::string_view info, std::size_t length);

// Ciphertext followed by the 16-byte tag.
Expected<std::string> chachaPolySeal(std::string_view key, std::string_view nonce,
                                     std::string_view aad, std::string_view plaintext);
// Fails when the sealed bytes are shorter than a tag or do not authenticate.
Expected<std::string> chachaPolyOpen(std::string_view key, std::string_view nonce,
                                     std::string_view aad, std::string_view sealed);

}  // namespace nimbrel::relay::primitives
