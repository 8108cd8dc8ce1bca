/*
 * Decodes and encodes UTF-8, and builds trimming, counting, cutting and character tests on one
 * decoder. That decoder moves forward by at least one byte on each call, so the loops over it end
 * on broken input too. The white space ranges come from the configuration, are read at the first
 * test that needs them and are kept from then on. Trimming and cutting return views into the
 * caller's text, which must outlive them.
 */
#include "base/text.h"

#include <unicode/uchar.h>

#include <charconv>
#include <stdexcept>
#include <vector>

#include "base/config.h"

namespace base {

// `pos` must be below the size of `s`, as the first byte is read unchecked. Example: E2 82 AC
// starts with 2, becomes 0x82, then 0x20AC, and `pos` moves by 3.
char32_t next_code_point(std::string_view s, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) len = 2, cp = b0 & 0x1F, min = 0x80;
  else if (b0 >= 0xE0 && b0 <= 0xEF) len = 3, cp = b0 & 0x0F, min = 0x800;
  else if (b0 >= 0xF0 && b0 <= 0xF4) len = 4, cp = b0 & 0x07, min = 0x10000;
  if (len == 0 || pos + len > s.size()) {
    ++pos;
    return 0xFFFD;
  }
  // On a bad byte only the lead byte is skipped, so what follows is decoded afresh: E2 41 gives
  // U+FFFD and then "A".
  for (int i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    cp = cp << 6 | (b & 0x3F);
  }
  // `min` refuses overlong forms: E0 80 80 decodes to 0, below 0x800. Surrogates and values past
  // U+10FFFF are refused as well.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return 0xFFFD;
  }
  pos += len;
  return cp;
}

bool valid_utf8(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t before = pos;
    char32_t c = next_code_point(s, pos);
    if (c == 0xFFFD && pos - before != 3) return false;  // a real U+FFFD takes 3 bytes
    if (c == 0xFFFD && s.substr(before, 3) != "\xEF\xBF\xBD") return false;
  }
  return true;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

namespace {
struct CodePointRange {
  char32_t first;
  char32_t last;
};

// Bare hexadecimal digits only: the whole text must be consumed, so an empty text or a "U+" prefix
// throws.
char32_t hex_code_point(std::string_view text) {
  unsigned long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc() || end != text.data() + text.size() || value > 0x10FFFF)
    throw std::logic_error("config: bad code point " + std::string(text));
  return static_cast<char32_t>(value);
}

// The white space shared with the web interface, so that both call the same
// texts blank.
std::vector<CodePointRange> read_white_space() {
  std::vector<CodePointRange> ranges;
  for (const std::string& item : config::strings("/whiteSpace/codePoints")) {
    std::string_view text = item;
    auto dots = text.find("..");
    if (dots == std::string_view::npos) {
      char32_t c = hex_code_point(text);
      ranges.push_back({c, c});
    } else {
      // Both ends belong to the range: "2000..200A" covers eleven code points.
      ranges.push_back({hex_code_point(text.substr(0, dots)), hex_code_point(text.substr(dots + 2))});
    }
  }
  return ranges;
}

bool white_space(char32_t c) {
  // Filled once, at the first call, even with several threads calling; if reading throws, the next
  // call tries again.
  static const std::vector<CodePointRange> ranges = read_white_space();
  for (const auto& range : ranges)
    if (c >= range.first && c <= range.last) return true;
  return false;
}
}  // namespace

std::string_view trim(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t p = start;
    if (!white_space(next_code_point(s, p))) break;
    start = p;
  }
  // UTF-8 is decoded forwards only, so `end` moves past each character that is not white space and
  // stays put over trailing ones. For " a b " start is 1 and end is 4, giving "a b". All white
  // space leaves both at the end, an empty view.
  std::size_t end = start;
  std::size_t p = start;
  while (p < s.size()) {
    char32_t c = next_code_point(s, p);
    if (!white_space(c)) end = p;
  }
  return s.substr(start, end - start);
}

bool blank(std::string_view s) { return trim(s).empty(); }

std::size_t count_code_points(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t p = 0; p < s.size(); ++n) next_code_point(s, p);
  return n;
}

std::size_t count_utf16_units(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t p = 0; p < s.size();) n += next_code_point(s, p) >= 0x10000 ? 2 : 1;
  return n;
}

std::string_view cut_code_points(std::string_view s, std::size_t n) {
  std::size_t p = 0;
  for (std::size_t i = 0; i < n && p < s.size(); ++i) next_code_point(s, p);
  return s.substr(0, p);
}

std::string_view cut_utf16_units(std::string_view s, std::size_t n) {
  std::size_t p = 0, used = 0;
  while (p < s.size()) {
    std::size_t q = p;
    std::size_t units = next_code_point(s, q) >= 0x10000 ? 2 : 1;
    // A character of two units that only half fits is left out whole: with n = 2, "a" followed by
    // U+1F600 would need 3 units, so only "a" is kept.
    if (used + units > n) break;
    used += units;
    p = q;
  }
  return s.substr(0, p);
}

std::string_view cut_bytes(std::string_view s, std::size_t n) {
  std::size_t p = 0;
  while (p < s.size()) {
    std::size_t q = p;
    next_code_point(s, q);
    if (q > n) break;
    p = q;
  }
  return s.substr(0, p);
}

bool ends_invisible(std::string_view s) {
  if (s.empty()) return false;
  // The last character starts at the last byte that is not a continuation.
  std::size_t start = s.size() - 1;
  while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::size_t p = start;
  char32_t last = next_code_point(s, p);
  if (p != s.size()) return false;  // a broken sequence: no character to judge
  return white_space(last) || u_charType(static_cast<UChar32>(last)) == U_FORMAT_CHAR;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Tests decoded characters, not bytes: U+00C9 is C3 89, and its second byte alone would look like
// a C1 control.
bool has_control(std::string_view s) {
  for (std::size_t p = 0; p < s.size();)
    if (is_control(next_code_point(s, p))) return true;
  return false;
}

// Bytes outside A-Z stay as they are, so UTF-8 sequences survive and the length is unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace base
