/*
 * Computes SHA-1, SHA-256 and MD5 digests and HMAC-SHA-256 with OpenSSL and returns each as
 * lowercase hexadecimal text. Each function hashes its whole input in one call and throws
 * RuntimeError when OpenSSL reports failure.
 */
#include <zelk/py/hash.hpp>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <zelk/errors.hpp>

namespace zelk::py {

namespace {

std::string to_hex(const unsigned char* bytes, unsigned int size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    // High nibble first, so byte 0xAB becomes "ab" and the output is twice the digest size (64
    // characters for SHA-256).
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0x0F];
  }
  return out;
}

std::string digest_hex(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // A null md is treated the same as a failed digest.
  if (md == nullptr || EVP_Digest(data.data(), data.size(), out, &size, md, nullptr) != 1)
    throw zelk::RuntimeError("digest computation failed");
  return to_hex(out, size);
}

}  // namespace

std::string sha1_hex(std::string_view data) { return digest_hex(EVP_sha1(), data); }
std::string sha256_hex(std::string_view data) { return digest_hex(EVP_sha256(), data); }
std::string md5_hex(std::string_view data) { return digest_hex(EVP_md5(), data); }

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // HMAC() takes a null key as "no key"; hand it a valid pointer for an empty key.
  static const unsigned char empty = 0;
  const void* key_ptr = key.empty() ? &empty : static_cast<const void*>(key.data());
  // The key length is narrowed to int because HMAC takes it as int.
  if (HMAC(EVP_sha256(), key_ptr, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), out,
           &size) == nullptr)
    throw zelk::RuntimeError("HMAC computation failed");
  return to_hex(out, size);
}

}  // namespace zelk::py
