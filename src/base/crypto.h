// Base64 (standard alphabet, canonical padding), SHA-256 and Ed25519 strict
// verification, on libsodium.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

std::string base64_encode(std::string_view bytes);
// Standard alphabet with padding; refuses anything that does not decode in
// full or whose unused bits are not zero.
std::optional<std::string> base64_decode(std::string_view text);

// 32 raw bytes; sha256_hex gives 64 lower-case hexadecimal characters.
std::string sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);
std::string hex(std::string_view bytes);

// Strict Ed25519: refuses non-canonical S, small-order keys and R.
bool ed25519_verify(std::string_view public_key32, std::string_view message, std::string_view signature64);

}  // namespace base
