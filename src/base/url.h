// WHATWG URL parsing and serialisation.
//
// One parser for every scheme: the special schemes (http, https, ws, wss,
// ftp, file) with their host rules, and other schemes with opaque hosts and
// paths, so a mail link or an extension origin parses the way a browser
// parses it. International domain names go through UTS #46 (ICU), with the
// options browsers use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

struct Url {
  std::string scheme;                 // lower case, without ':'
  std::string username, password;     // percent-encoded as serialised
  std::optional<std::string> host;    // ASCII domain, dotted IPv4, "[v6]", opaque or ""
  std::optional<std::uint16_t> port;  // absent, or the scheme's default port
  std::string path;                   // serialised path (special schemes: starts with '/')
  std::optional<std::string> query;     // without '?'
  std::optional<std::string> fragment;  // without '#'

  enum class HostKind { None, Domain, IPv4, IPv6, Opaque, Empty };
  HostKind host_kind = HostKind::None;

  bool special() const;
  // A path that is one opaque string ("mailto:a@b", "chrome-extension:x"
  // without slashes) rather than a list of segments.
  bool opaque_path() const;

  std::string href() const;    // the full serialisation
  std::string origin() const;  // "scheme://host[:port]", or "null" for an opaque origin

  // The views of the browser's URL object.
  std::string protocol() const;       // "https:"
  std::string hostname() const;       // host, "[v6]" with brackets, "" without host
  std::string host_and_port() const;  // JS `host`
  std::string port_text() const;      // "" or the number
  std::string pathname() const;
  std::string search() const;  // "?q" or ""
  std::string hash() const;    // "#f" or ""
};

// Parses `input` (UTF-8; invalid sequences count as U+FFFD), relative to
// `base` when given. nullopt when the input is not a valid URL.
std::optional<Url> parse_url(std::string_view input, const Url* base = nullptr);

// The same, failing with the parser's description of the fault (for example
// "relative URL without a base", "invalid port number", "empty host").
Url parse_url_or_fail(std::string_view input, const Url* base = nullptr);

// The default port of a special scheme, if it has one.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Percent-decoding to bytes; a '%' not followed by two hex digits stays as is.
std::string percent_decode(std::string_view text);

// application/x-www-form-urlencoded parsing: '&'-separated pairs, '+' as a
// blank, percent-decoded, invalid UTF-8 replaced by U+FFFD. Empty pieces are
// skipped; a piece without '=' has an empty value.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);

// application/x-www-form-urlencoded serialisation (blank as '+'), the inverse
// of form_pairs for valid UTF-8.
std::string form_serialize(const std::vector<std::pair<std::string, std::string>>& pairs);

// Like JavaScript's encodeURIComponent: everything but A-Z a-z 0-9 and
// - _ . ! ~ * ' ( ) is percent-encoded (invalid UTF-8 as U+FFFD).
std::string percent_encode_component(std::string_view text);

}  // namespace base
