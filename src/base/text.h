// UTF-8 text helpers: validity, trimming, counting and cutting.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

bool valid_utf8(std::string_view text);

// Trims white space from both ends: the Unicode White_Space characters, as
// config/marrowlake.json lists them for the web interface too.
std::string_view trim(std::string_view text);
bool blank(std::string_view text);  // empty after trim

// Counting and cutting on valid UTF-8 (invalid bytes count as one unit each).
std::size_t count_code_points(std::string_view text);
std::size_t count_utf16_units(std::string_view text);
// The longest prefix of at most `n` code points / UTF-16 units; a cut never
// splits a character (so never half of a surrogate pair).
std::string_view cut_code_points(std::string_view text, std::size_t n);
std::string_view cut_utf16_units(std::string_view text, std::size_t n);
// The longest prefix of at most `n` bytes that does not split a character.
std::string_view cut_bytes(std::string_view text, std::size_t n);

// Whether the last character shows as nothing: Unicode White_Space or an
// invisible format character (general category Cf: U+200B, U+2060, U+FEFF,
// U+00AD ...). A name ending so looks the same as the name without it.
bool ends_invisible(std::string_view text);

// C0 (U+0000–U+001F), DEL (U+007F) and C1 (U+0080–U+009F) controls.
bool is_control(char32_t c);
bool has_control(std::string_view text);

// Decodes one code point at `pos`, advancing it; U+FFFD and one byte for an
// invalid sequence.
char32_t next_code_point(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t c);

std::string ascii_lower(std::string_view text);

}  // namespace base
