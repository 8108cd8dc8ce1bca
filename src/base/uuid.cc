/*
 * Draws random bytes from the kernel, turns 16 of them into UUID text, and brings written UUIDs to
 * one spelling by decoding them to 16 bytes. Both ways end in the same formatter, so generated and
 * read ids can be compared as plain strings.
 */
#include "base/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

#include "base/error.h"

namespace base {

void random_bytes(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    // May deliver fewer bytes than asked, so the loop goes on from where the last call stopped.
    ssize_t n = getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");  // the kernel's CSPRNG never fails in practice
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

namespace {
std::string format(const unsigned char (&b)[16]) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string uid() {
  unsigned char b[16];
  random_bytes(b, sizeof b);
  // Version and variant bits: a byte 6 of 0xff becomes 0x4f and a byte 8 of 0xff becomes 0xbf,
  // leaving 122 random bits.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  return format(b);
}

std::optional<std::string> read_uuid(std::string_view t) {
  if (t.size() == 45 && (t.substr(0, 9) == "urn:uuid:" || t.substr(0, 9) == "URN:UUID:")) t.remove_prefix(9);
  else if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  unsigned char b[16];
  std::size_t n = 0;
  if (t.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      bool hyphen_slot = i == 8 || i == 13 || i == 18 || i == 23;
      if (hyphen_slot != (t[i] == '-')) return std::nullopt;
    }
  } else if (t.size() != 32) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '-') continue;
    int hi = hex_value(t[i]);
    int lo = i + 1 < t.size() ? hex_value(t[i + 1]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    b[n++] = static_cast<unsigned char>(hi << 4 | lo);
    ++i;
  }
  // Hyphen positions are checked only for 36 characters; a 32-character text with hyphens yields
  // fewer than 16 bytes and is refused here.
  if (n != 16) return std::nullopt;
  return format(b);
}

}  // namespace base
