/*
 * Checks Base64 and SHA-256 against fixed answers, including texts the decoder must refuse.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

TEST(Crypto, Base64RoundTripAndCanonicalForm) {
  EXPECT_EQ(base::base64_encode("hello"), "aGVsbG8=");
  EXPECT_EQ(base::base64_decode("aGVsbG8="), "hello");
  EXPECT_EQ(base::base64_decode(""), "");
  // "aGVsbG9=" fails for its spare bits: '9' is 61 (111101), '8' is 60 (111100).
  for (const char* bad : {"aGVsbG8", "aGVsbG9=", "aGVs bG8=", "aGVsbG8==", "aGVsbG8=\n", "a-_b", "====" }) {
    EXPECT_FALSE(base::base64_decode(bad)) << bad;
  }
}

TEST(Crypto, Sha256KnownAnswers) {
  EXPECT_EQ(base::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(base::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
