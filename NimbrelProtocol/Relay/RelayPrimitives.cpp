/*
 * Wraps OpenSSL's EVP calls for key agreement, key derivation and authenticated encryption. The
 * functions take and return raw bytes, check the sizes of keys and nonces before use, and report a
 * failure as an Error without any partial output. OpenSSL objects are held in unique pointers, so
 * early returns release them too. Nothing is kept between calls, so keys and nonces are the
 * caller's to manage.
 */
#include "NimbrelProtocol/Relay/RelayPrimitives.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

namespace nimbrel::relay::primitives {

namespace primitives_detail {

// OpenSSL's objects must go back through their own free functions, not through delete, so each
// type used here has a matching deleter.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct KdfFree {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Only the pointer is passed on, so the caller has to hand over the size separately and keep the
// text alive during the call.
const unsigned char* bytesOf(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// Null stands for a wrong size as well as for a refusal by OpenSSL, so callers need a single
// check.
Pkey privateKeyOf(std::string_view raw) {
  if (raw.size() != kKeyBytes) return nullptr;
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytesOf(raw), raw.size()));
}

}  // namespace primitives_detail

Expected<std::string> x25519PublicKey(std::string_view privateKey) {
  primitives_detail::Pkey key = primitives_detail::privateKeyOf(privateKey);
  if (!key) return Error{"The X25519 private key is not 32 bytes."};
  std::string out(kKeyBytes, '\0');
  // Goes in as the room in the buffer and comes back as the number of bytes written, which is why
  // it is compared again after the call.
  std::size_t length = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(out.data()),
                                  &length) != 1 ||
      length != kKeyBytes) {
    return Error{"The X25519 public key could not be derived."};
  }
  return out;
}

// Each side passes its own private key and the other side's public key, and both arrive at the
// same 32 bytes.
Expected<std::string> x25519(std::string_view privateKey, std::string_view publicKey) {
  primitives_detail::Pkey mine = primitives_detail::privateKeyOf(privateKey);
  if (!mine || publicKey.size() != kKeyBytes) return Error{"The relay key agreement failed."};
  primitives_detail::Pkey theirs(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_X25519, nullptr, primitives_detail::bytesOf(publicKey), publicKey.size()));
  if (!theirs) return Error{"The relay key agreement failed."};
  std::unique_ptr<EVP_PKEY_CTX, primitives_detail::PkeyCtxFree> ctx(
      EVP_PKEY_CTX_new(mine.get(), nullptr));
  std::string secret(kKeyBytes, '\0');
  // The chain below stops at the first failure, so a null context never reaches OpenSSL, and it
  // keeps the required order: init, then the peer's key, then derive. As above, length is both the
  // room offered and the size received.
  std::size_t length = secret.size();
  // OpenSSL refuses an all-zero shared secret, which a small-order public key produces.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(secret.data()), &length) != 1 ||
      length != kKeyBytes) {
    return Error{"The relay key agreement failed."};
  }
  return secret;
}

// HKDF can give at most 255 blocks of the hash, for SHA-256 255 * 32 = 8160 bytes; a greater
// length ends in the error at the bottom.
Expected<std::string> hkdfSha256(std::string_view keyMaterial, std::string_view salt,
                                 std::string_view info, std::size_t length) {
  std::unique_ptr<EVP_KDF, primitives_detail::KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return Error{"HKDF is not available."};
  std::unique_ptr<EVP_KDF_CTX, primitives_detail::KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return Error{"HKDF is not available."};
  char digest[] = "SHA256";
  // These entries point at the caller's bytes without copying them, so the views must stay valid
  // until the derive call. The casts only satisfy the parameter type, as the inputs are read and
  // not written. A length of 0 for the digest name makes OpenSSL measure the string itself, and
  // the end entry is needed because the list carries no count.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(keyMaterial.data()),
                                        keyMaterial.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end()};
  std::string out(length, '\0');
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), out.size(), params) !=
      1) {
    return Error{"HKDF failed."};
  }
  return out;
}

// A key and nonce pair must not be used for two different messages: ChaCha20 would encrypt both
// with the same key stream.
Expected<std::string> chachaPolySeal(std::string_view key, std::string_view nonce,
                                     std::string_view aad, std::string_view plaintext) {
  if (key.size() != kKeyBytes || nonce.size() != kNonceBytes) {
    return Error{"The cipher's key or nonce has the wrong size."};
  }
  std::unique_ptr<EVP_CIPHER_CTX, primitives_detail::CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  // The ciphertext is as long as the plaintext and the tag follows it, so 100 bytes become 116.
  std::string out(plaintext.size() + kTagBytes, '\0');
  auto* data = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  int last = 0;
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce read. The additional data goes in before the plaintext, with no output buffer,
  // because it is authenticated but not encrypted. The plaintext call overwrites the count that
  // the additional data left in written. The tag exists only after the final step.
  const bool ok =
      ctx &&
      EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, primitives_detail::bytesOf(key),
                         primitives_detail::bytesOf(nonce)) == 1 &&
      (aad.empty() ||
       EVP_EncryptUpdate(ctx.get(), nullptr, &written, primitives_detail::bytesOf(aad),
                         static_cast<int>(aad.size())) == 1) &&
      EVP_EncryptUpdate(ctx.get(), data, &written, primitives_detail::bytesOf(plaintext),
                        static_cast<int>(plaintext.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), data + written, &last) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagBytes, data + plaintext.size()) ==
          1;
  if (!ok) return Error{"Sealing the relay frame failed."};
  return out;
}

Expected<std::string> chachaPolyOpen(std::string_view key, std::string_view nonce,
                                     std::string_view aad, std::string_view sealed) {
  // The size check also protects the subtraction below, which would wrap around for input shorter
  // than a tag. Wrong sizes give the same message as a failed tag.
  if (key.size() != kKeyBytes || nonce.size() != kNonceBytes || sealed.size() < kTagBytes) {
    return Error{"The relay frame did not authenticate."};
  }
  const std::string_view ciphertext = sealed.substr(0, sealed.size() - kTagBytes);
  // Copied because OpenSSL takes the tag through a pointer that is not const.
  std::string tag(sealed.substr(ciphertext.size()));
  std::unique_ptr<EVP_CIPHER_CTX, primitives_detail::CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  std::string out(ciphertext.size(), '\0');
  auto* data = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  int last = 0;
  // Mirrors chachaPolySeal(), except that the tag is handed over before the final step, since that
  // step does the comparison. The same additional data must be given as for sealing, or the tag
  // won't match.
  const bool ok =
      ctx &&
      EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, primitives_detail::bytesOf(key),
                         primitives_detail::bytesOf(nonce)) == 1 &&
      (aad.empty() ||
       EVP_DecryptUpdate(ctx.get(), nullptr, &written, primitives_detail::bytesOf(aad),
                         static_cast<int>(aad.size())) == 1) &&
      EVP_DecryptUpdate(ctx.get(), data, &written, primitives_detail::bytesOf(ciphertext),
                        static_cast<int>(ciphertext.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagBytes, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), data + written, &last) == 1;
  // By now out may hold decrypted bytes that failed the check, so they must not leave this
  // function.
  if (!ok) return Error{"The relay frame did not authenticate."};
  return out;
}

}  // namespace nimbrel::relay::primitives
