/*
 * Wraps libsodium for Base64, hashing and signature checks over byte strings. Functions that call
 * the library go through ensure_sodium first, so callers need no start-up step. Decoding runs its
 * result back through the encoder to compare texts.
 */
#include "base/crypto.h"

#include <sodium.h>

#include <stdexcept>

namespace base {
namespace {
// The static runs sodium_init once, even with several threads arriving together; if it throws, the
// next call tries again.
void ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
    return true;
  }();
  (void)ready;
}
}  // namespace

std::string base64_encode(std::string_view bytes) {
  ensure_sodium();
  // The length macro counts a terminating NUL: one input byte needs 5 characters here, cut to 4
  // below.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  ensure_sodium();
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  // Given an end pointer, the decoder can stop at a foreign character and still report success, so
  // leftover text is caught here.
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(len);
  // Canonical form: encoding the bytes again must give the same text.
  if (base64_encode(out) != text) return std::nullopt;
  return out;
}

std::string sha256(std::string_view bytes) {
  ensure_sodium();
  std::string out(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size());
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // 0xAF gives 'a' then 'f'; the unsigned loop variable keeps bytes from 0x80 up from becoming
    // negative indexes.
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) { return hex(sha256(bytes)); }

bool ed25519_verify(std::string_view pk, std::string_view message, std::string_view sig) {
  ensure_sodium();
  // libsodium takes both as bare pointers and reads 32 and 64 bytes, so a shorter view would be
  // read past its end.
  if (pk.size() != crypto_sign_PUBLICKEYBYTES || sig.size() != crypto_sign_BYTES) return false;
  // libsodium's verify is strict by default: it refuses non-canonical S,
  // small-order public keys and R, and non-canonical encodings.
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     reinterpret_cast<const unsigned char*>(pk.data())) == 0;
}

}  // namespace base
