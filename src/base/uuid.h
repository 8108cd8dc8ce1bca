// Random version-4 UUIDs and a reader for the usual written forms.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

// 36 lower-case hexadecimal characters in the 8-4-4-4-12 form, from the OS CSPRNG.
std::string uid();

// Reads hyphenated, plain 32-digit, braced and "urn:uuid:" forms (any case)
// and gives the canonical lower-case hyphenated text; nullopt otherwise.
std::optional<std::string> read_uuid(std::string_view text);

// Fills `out` with `size` bytes from the OS CSPRNG.
void random_bytes(void* out, std::size_t size);

}  // namespace base
