// Digests against published test vectors.
#include <zelk/py/hash.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cases.hpp"

namespace {

// Each pair compares a hex digest from the library with the expected lowercase hex text for the
// same input, so MD5, SHA-1 and SHA-256 give 32, 40 and 64 hex characters.
TEST(PyHashTest, KnownVectors) {
  // Both HMAC pairs pass the key first and the message second. The empty-key, empty-message pair
  // checks that zero-length input still yields a full 64-character digest.
  zelk::py::testing::expect_texts({
      {zelk::py::sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {zelk::py::sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {zelk::py::sha256_hex("abc"),
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {zelk::py::md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72"},
      // Embedded NUL bytes are hashed too.
      {zelk::py::sha1_hex(std::string("a\0b", 3)), "4a3dec2d1f8245280855c42db0ee4239f917fdb8"},
      // RFC 4231 test case 2.
      {zelk::py::hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {zelk::py::hmac_sha256_hex("", ""),
       "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  });
}

}  // namespace
