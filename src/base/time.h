// RFC 3339 time stamps of the current UTC time, comparable as text.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// YYYY-MM-DDTHH:MM:SS, then .mmm/.uuuuuu/.nnnnnnnnn only as needed, then +00:00.
std::string format_rfc3339(std::chrono::system_clock::time_point t);
std::string now();

// Parses an RFC 3339 time stamp (any offset, 'Z' or 'z', up to 9 fraction
// digits) into nanoseconds since the epoch; nullopt when malformed or outside
// what 64-bit nanoseconds hold (years 1677 to 2262).
std::optional<std::int64_t> parse_rfc3339_ns(std::string_view text);

// Milliseconds since the epoch, now.
std::int64_t epoch_ms();

}  // namespace base
