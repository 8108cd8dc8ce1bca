// JSON reading and writing.
//
// Objects are sorted maps, so every document the program writes has its keys
// in sorted order. Parsing caps the nesting depth before anything is built,
// so no stored document can later make a dump or a walk of it overflow.
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace base {

using Json = nlohmann::json;

inline constexpr int kMaxJsonDepth = 512;

// Parses one whole document (trailing white space only). Fails with
// "Invalid JSON: ..." or "JSON nesting too deep".
Json parse_json(std::string_view text);

// Parses the first JSON value of `text`; `used` receives the number of bytes
// it took (leading white space included). Fails as parse_json does.
Json parse_json_prefix(std::string_view text, std::size_t& used);

// Compact text with sorted keys; invalid UTF-8 in strings is replaced.
std::string dump_json(const Json& value);

// The same text written to a file in pieces as it is produced; false when a
// write failed.
bool write_json(const Json& value, std::FILE* file);

// Depth of the deepest array/object nesting of a built value (a scalar is 0).
int json_depth(const Json& value);

// Fails with "JSON nesting too deep" when a built value is nested deeper than
// the cap; used before a value that did not come from parse_json is stored.
void check_json_depth(const Json& value);

// Optional readers with the operation argument rules.
std::optional<std::string> opt_string(const Json& args, std::string_view key);
bool opt_true(const Json& args, std::string_view key);
std::optional<std::int64_t> opt_index(const Json& args, std::string_view key);
// A required boolean; fails with the key itself as the message.
bool req_bool(const Json& args, std::string_view key);

}  // namespace base
