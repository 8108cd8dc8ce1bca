/*
 * Parses URL text into a Url by the WHATWG URL rules, writes a Url back out as text, and converts
 * form data and percent-encoded text. The function parse cleans the input, then steps a state
 * machine over its bytes and fills a Record, which to_url flattens into the public Url. Host text
 * goes through parse_host, which settles on IPv6, IPv4, a domain or an opaque host. parse_url and
 * parse_url_or_fail run the same parser and differ in how they report a Fault. The encode sets are
 * shared constants, and the ICU handle is opened once, on first use.
 */
#include "base/url.h"

#include <array>
#include <cstddef>
#include <memory>

#include <unicode/uidna.h>

#include "base/error.h"
#include "base/text.h"

namespace base {
namespace {

// None means success: parse and parse_host return a Fault and hand their value back through a
// reference. parse_url reduces the reason to nullopt, while parse_url_or_fail turns it into text
// with describe.
enum class Fault {
  None,
  RelativeWithoutBase,
  RelativeWithOpaqueBase,
  EmptyHost,
  InvalidPort,
  InvalidIPv4,
  InvalidIPv6,
  InvalidDomain,
  InvalidDomainCharacter,
};

const char* describe(Fault fault) {
  switch (fault) {
    case Fault::RelativeWithoutBase: return "relative URL without a base";
    case Fault::RelativeWithOpaqueBase: return "relative URL with a cannot-be-a-base base";
    case Fault::EmptyHost: return "empty host";
    case Fault::InvalidPort: return "invalid port number";
    case Fault::InvalidIPv4: return "invalid IPv4 address";
    case Fault::InvalidIPv6: return "invalid IPv6 address";
    case Fault::InvalidDomain: return "invalid international domain name";
    case Fault::InvalidDomainCharacter: return "invalid domain character";
    case Fault::None: break;
  }
  return "invalid URL";
}

// ---- character classes and percent-encode sets -------------------------

constexpr bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// The character tests take int so that the parser can pass its end marker, -1, which belongs to no
// class.
constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }
constexpr bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a character that is_hex accepts. Setting bit 0x20 folds upper case into lower: 'F' is
// 0x46, becomes 0x66, and 0x66 - 0x61 + 10 = 15.
constexpr int hex_value(int c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Each set is a table over ASCII; bytes outside ASCII are always encoded,
// which percent-encodes a UTF-8 sequence byte by byte as the rules ask.
using EncodeSet = std::array<bool, 128>;

// The characters in extra must be ASCII, since the table has 128 entries. The sets are built on
// one another, so a character added to kQuery also reaches kSpecialQuery, kPath and the sets
// derived from kPath.
constexpr EncodeSet make_set(const EncodeSet& from, std::string_view extra) {
  EncodeSet set = from;
  for (char c : extra) set[static_cast<unsigned char>(c)] = true;
  return set;
}
constexpr EncodeSet c0_control_set() {
  EncodeSet set{};
  for (int c = 0; c < 0x20; ++c) set[c] = true;
  set[0x7F] = true;
  return set;
}
constexpr EncodeSet kC0Control = c0_control_set();
constexpr EncodeSet kFragment = make_set(kC0Control, " \"<>`");
constexpr EncodeSet kQuery = make_set(kC0Control, " \"#<>");
constexpr EncodeSet kSpecialQuery = make_set(kQuery, "'");
constexpr EncodeSet kPath = make_set(kQuery, "?^`{}");
constexpr EncodeSet kUserinfo = make_set(kPath, "/:;=@[\\]|");
// '%' first joins the sets here. The URL parser works with the earlier ones, so an escape such as
// %20 in its input stays as it is and does not turn into %2520.
constexpr EncodeSet kComponent = make_set(kUserinfo, "$%&+,");
constexpr EncodeSet kForm = make_set(kComponent, "!'()~");
// Built from the characters to keep: what is not a letter, a digit or in the list gets encoded.
constexpr EncodeSet kUriComponent = [] {
  EncodeSet set{};
  for (int c = 0; c < 128; ++c) {
    set[c] = !(is_alpha(c) || is_digit(c) || std::string_view("-_.!~*'()").find(static_cast<char>(c)) !=
                                                    std::string_view::npos);
  }
  return set;
}();

constexpr char kHexUpper[] = "0123456789ABCDEF";

// The cast comes first because a plain char may be negative, which would break both the table
// index and the shift. Byte 0xE9 is written as %E9.
void append_encoded(std::string& out, char ch, const EncodeSet& set) {
  auto b = static_cast<unsigned char>(ch);
  if (b >= 0x80 || set[b]) {
    out += '%';
    out += kHexUpper[b >> 4];
    out += kHexUpper[b & 0xF];
  } else {
    out += ch;
  }
}

std::string encode(std::string_view text, const EncodeSet& set) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) append_encoded(out, c, set);
  return out;
}

// UTF-8 decoding with replacement as the Encoding standard does it (one
// U+FFFD per maximal invalid subpart), re-encoded as valid UTF-8.
std::string utf8_replace_invalid(std::string_view bytes) {
  if (valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  // needed is how many continuation bytes the lead byte asks for, and seen is how many have
  // arrived; needed == 0 means the next byte starts a character. The bounds limit the next
  // continuation byte and go back to 0x80 to 0xBF after it.
  int needed = 0, seen = 0;
  unsigned lower_bound = 0x80, upper_bound = 0xBF;
  std::size_t start = 0;  // first byte of the sequence in progress
  for (std::size_t i = 0; i < bytes.size();) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (needed == 0) {
      start = i;
      if (b <= 0x7F) {
        out += static_cast<char>(b);
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
      } else if (b >= 0xE0 && b <= 0xEF) {
        // The narrowed bounds refuse sequences that have the right shape but no valid meaning:
        // overlong forms after E0 and F0, surrogates after ED, and code points above U+10FFFF
        // after F4.
        if (b == 0xE0) lower_bound = 0xA0;
        if (b == 0xED) upper_bound = 0x9F;
        needed = 2;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lower_bound = 0x90;
        if (b == 0xF4) upper_bound = 0x8F;
        needed = 3;
      } else {
        append_utf8(out, 0xFFFD);
      }
      ++i;
      continue;
    }
    // A byte that does not fit ends the sequence with one U+FFFD and is then read again as a
    // possible lead byte: E2 82 41 gives U+FFFD and 'A'. i stays put here, but needed is now 0, so
    // the next turn advances it and the loop cannot stall.
    if (b < lower_bound || b > upper_bound) {
      needed = seen = 0;
      lower_bound = 0x80, upper_bound = 0xBF;
      append_utf8(out, 0xFFFD);
      continue;  // the byte starts over
    }
    lower_bound = 0x80, upper_bound = 0xBF;
    ++i;
    if (++seen == needed) {
      out.append(bytes.substr(start, i - start));
      needed = seen = 0;
    }
  }
  // The input ended in the middle of a sequence, which counts as one invalid subpart.
  if (needed != 0) append_utf8(out, 0xFFFD);
  return out;
}

// For these schemes the parser treats a backslash as a slash, reads the host as a domain or IP
// address, and gives the URL at least the path "/".
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// "C:" or "C|" (normalized: "C:" only).
bool windows_drive_letter(std::string_view s, bool normalized = false) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized && s[1] == '|'));
}

bool starts_with_windows_drive_letter(std::string_view s) {
  // The letter must be the whole text or be followed by a delimiter: "C:/x" counts, "C:x" does
  // not.
  if (s.size() < 2 || !windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Escaped dots count as dots, or "%2e%2e" would stay in the path as an ordinary segment. The
// comparison sees the escape as it was typed, because kPath leaves '%' alone.
bool single_dot(std::string_view s) { return s == "." || ascii_iequal(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || ascii_iequal(s, ".%2e") || ascii_iequal(s, "%2e.") || ascii_iequal(s, "%2e%2e");
}

// ---- hosts ---------------------------------------------------------------

struct Host {
  // The host as href writes it, with the brackets included for IPv6.
  std::string text;
  Url::HostKind kind = Url::HostKind::None;
};

bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Applied after percent-decoding, so a '%' found here is either a stray one or came from "%25";
// neither can be part of a domain.
bool forbidden_domain_char(unsigned char c) {
  return forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// IPv6 text between the brackets to eight pieces.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  // piece is the next slot to fill, and compress is the slot just after the "::" or -1 if there
  // was none. The lambda at returns -1 past the end, so looking ahead needs no bounds checks.
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  // A leading colon is valid only as half of "::". The gap uses up one slot itself, so "::" stands
  // for at least one zero piece.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p, ++length;
    }
    // A dot shows that the digits just read as hex are really the first decimal number of an
    // embedded IPv4 address, so p goes back over them. That address fills two pieces, which is why
    // at most six may be taken already.
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return std::nullopt;
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          int number = at(p) - '0';
          // -1 means no digit has been read yet. A 0 followed by another digit is a leading zero
          // and is refused, so "0" passes and "01" fails.
          if (ipv4_piece == -1) ipv4_piece = number;
          else if (ipv4_piece == 0) return std::nullopt;
          else ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share one piece: 192.168 gives 192 * 256 + 168 = 0xC0A8. piece
        // therefore moves on after the second and the fourth number.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon must have something after it, so "1:" fails, while "1::" goes on to the
      // compress branch on the next turn.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  // Pieces read after the "::" were stored right behind the gap and now move to the end, last one
  // first, swapping places with zeros. For "1::2", compress is 2 and piece is 3, so one swap moves
  // the 2 from slot 2 to slot 7. Without "::", exactly eight pieces are required.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece, --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    // best_len starts at 1 and the comparison is strict, so a lone zero is not compressed and the
    // first of two equally long runs wins.
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // A piece before the gap has already written its own ':', so one more completes the "::"; at
      // index 0 both are needed. The pieces 1,0,0,0,0,0,0,2 give [1::2].
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    int n = 0;
    unsigned v = address[i];
    // Runs at least once, so a zero piece still yields "0". The digits come out lowest first and
    // are then copied in reverse.
    do {
      buf[n++] = "0123456789abcdef"[v & 0xF];
      v >>= 4;
    } while (v != 0);
    while (n > 0) out += buf[--n];
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// One dotted part of an IPv4 host: decimal, octal ("0" prefix) or hex ("0x").
// Values are capped just above 2^32 so long inputs cannot overflow.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  // Emptiness is tested before the prefix is removed, so an empty part fails but a bare "0x" reads
  // as 0.
  if (in.empty()) return std::nullopt;
  int radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  // The cap lies above 2^32, the largest limit parse_ipv4 compares with, so a capped value is
  // still refused there. Multiplying it by 16 stays far below 64 bits.
  constexpr std::uint64_t kCap = std::uint64_t{1} << 33;
  for (char c : in) {
    int digit;
    if (radix == 16 && is_hex(c)) digit = hex_value(c);
    else if (radix == 10 && is_digit(c)) digit = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    else return std::nullopt;
    value = value * radix + digit;
    if (value > kCap) value = kCap;
  }
  return value;
}

// Whether the last label (ignoring one trailing dot) reads as a number, which
// makes the whole host an IPv4 address or a failure.
bool ends_in_number(std::string_view domain) {
  std::string_view last = domain;
  if (!last.empty() && last.back() == '.') last.remove_suffix(1);
  if (last.empty()) return false;
  auto dot = last.rfind('.');
  if (dot != std::string_view::npos) last.remove_prefix(dot + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && is_digit(c);
  return digits || parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view in) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = in.find('.', start);
    parts.push_back(in.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
    // Ends the split early for long inputs. Five parts are let through because a trailing dot
    // leaves an empty fifth one: "1.2.3.4." is valid once that part is dropped below.
    if (parts.size() > 5) return std::nullopt;
  }
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number covers the bytes that the earlier ones leave open. "127.1" has two parts, so
  // the limit is 2^24 and the result is (127 << 24) + 1, or 127.0.0.1.
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((address >> (8 * i)) & 0xFF);
    if (i != 0) out += '.';
  }
  return out;
}

// UTS #46 processing with the URL rules' options: non-transitional, bidi and
// joiner checks, no STD3 rules, no hyphen or DNS length checks.
const UIDNA* uts46() {
  // The language guarantees that a local static is initialized once, even with several threads
  // calling. If ICU fails to open, the null handle is kept for the rest of the process and
  // domain_to_ascii returns nullopt for non-ASCII names.
  static const std::unique_ptr<UIDNA, void (*)(UIDNA*)> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* handle = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
            UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &status);
    if (U_FAILURE(status)) handle = nullptr;
    return std::unique_ptr<UIDNA, void (*)(UIDNA*)>(handle, &uidna_close);
  }();
  return idna.get();
}

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return ascii_lower(domain);

  const UIDNA* idna = uts46();
  // ICU takes lengths as int32_t. This limit keeps the first buffer size, domain.size() * 2 + 64,
  // within that range as well.
  if (idna == nullptr || domain.size() > INT32_MAX / 4) return std::nullopt;
  // ICU reports these conditions in info.errors and not in status. Masking them lets empty labels,
  // long names and odd hyphens through, while the remaining errors still fail the host.
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  std::string out(domain.size() * 2 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                       out.data(), static_cast<int32_t>(out.size()), &info, &status);
    // On overflow n is the length ICU needs, so the buffer grows to fit and the call runs once
    // more. status and info are declared inside the loop so that the second attempt starts clear
    // of the first one's errors.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::nullopt;
}

// Chooses the form in a fixed order: a leading bracket means IPv6, then a non-special scheme gives
// an opaque or empty host, and what is left must be an IPv4 address or a domain. host is assigned
// just before None is returned, so a fault leaves it unchanged.
Fault parse_host(std::string_view input, bool special, Host& host) {
  if (!input.empty() && input[0] == '[') {
    if (input.back() != ']' || input.size() < 2) return Fault::InvalidIPv6;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return Fault::InvalidIPv6;
    host = {serialize_ipv6(*address), Url::HostKind::IPv6};
    return Fault::None;
  }
  if (!special) {
    for (char c : input) {
      if (forbidden_host_char(static_cast<unsigned char>(c))) return Fault::InvalidDomainCharacter;
    }
    host = {encode(input, kC0Control), input.empty() ? Url::HostKind::Empty : Url::HostKind::Opaque};
    return Fault::None;
  }
  // Decoding and ASCII conversion come before the checks because both can change what the checks
  // see. An escaped '/' turns into a forbidden character, full-width digits turn into ASCII digits
  // that may form an IPv4 address, and a name made of ignorable characters can become empty.
  std::string domain = utf8_replace_invalid(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return Fault::InvalidDomain;
  if (ascii->empty()) return Fault::EmptyHost;
  for (char c : *ascii) {
    if (forbidden_domain_char(static_cast<unsigned char>(c))) return Fault::InvalidDomainCharacter;
  }
  if (ends_in_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return Fault::InvalidIPv4;
    host = {serialize_ipv4(*address), Url::HostKind::IPv4};
    return Fault::None;
  }
  host = {std::move(*ascii), Url::HostKind::Domain};
  return Fault::None;
}

// ---- the parser ----------------------------------------------------------

// The URL while it is being built: the path as a list of segments (or one
// opaque string) so that ".." can drop a segment in constant time.
struct Record {
  std::string scheme, username, password;
  std::optional<std::string> host;
  Url::HostKind host_kind = Url::HostKind::None;
  std::optional<std::uint16_t> port;
  // Selects which of the next two members holds the path; the other one stays empty.
  bool opaque = false;
  std::string opaque_path;
  std::vector<std::string> segments;
  std::optional<std::string> query, fragment;

  bool special() const { return is_special_scheme(scheme); }

  // In a file URL a lone drive letter such as "C:" stays, so ".." cannot climb above the drive. On
  // an empty path nothing happens, which is how surplus ".." segments at the root disappear.
  void shorten_path() {
    if (scheme == "file" && segments.size() == 1 && windows_drive_letter(segments[0], true)) return;
    if (!segments.empty()) segments.pop_back();
  }

  // Scheme, path and query are left out because parse decides on them separately: a relative
  // reference can keep the authority and still replace the rest.
  void copy_authority(const Record& from) {
    username = from.username;
    password = from.password;
    host = from.host;
    host_kind = from.host_kind;
    port = from.port;
  }

  static Record from(const Url& url) {
    Record r;
    r.scheme = url.scheme;
    r.username = url.username;
    r.password = url.password;
    r.host = url.host;
    r.host_kind = url.host_kind;
    r.port = url.port;
    r.query = url.query;
    r.fragment = url.fragment;
    if (url.opaque_path()) {
      r.opaque = true;
      r.opaque_path = url.path;
    } else if (!url.path.empty()) {
      std::string_view rest(url.path);
      // Dropping the first '/' makes the split the reverse of to_url, which writes a '/' before
      // each segment: "/a/" gives "a" and "", and "/" gives one empty segment.
      rest.remove_prefix(1);
      for (;;) {
        auto slash = rest.find('/');
        r.segments.emplace_back(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
      }
    }
    return r;
  }

  // Callable on an rvalue only, since it moves the strings out and leaves the Record used up.
  Url to_url() && {
    Url url;
    url.scheme = std::move(scheme);
    url.username = std::move(username);
    url.password = std::move(password);
    url.host = std::move(host);
    // None and Empty are derived from the host itself, so kind and host agree whatever host_kind
    // held. The test reads url.host because the member host has just been moved from.
    url.host_kind = !url.host ? Url::HostKind::None
                    : url.host->empty() ? Url::HostKind::Empty
                                        : host_kind;
    url.port = port;
    if (opaque) {
      url.path = std::move(opaque_path);
    } else {
      std::size_t size = 0;
      for (const auto& s : segments) size += s.size() + 1;
      url.path.reserve(size);
      for (const auto& s : segments) {
        url.path += '/';
        url.path += s;
      }
    }
    url.query = std::move(query);
    url.fragment = std::move(fragment);
    return url;
  }
};

// Names what the parser expects at the current byte; each value has its own case in parse. There
// is no final state, as parsing is over when the input is.
enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
std::string preprocess(std::string_view input) {
  std::size_t begin = 0, end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    char c = input[i];
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  // The repair comes after the removals, so the text that parse walks over is valid UTF-8.
  return utf8_replace_invalid(out);
}

// base_url may be null, in which case a relative reference is a fault. result is assigned once,
// after the loop, so a fault leaves it as it was. The text is cleaned first, and the positions
// below refer to that cleaned copy.
Fault parse(std::string_view raw, const Url* base_url, Url& result) {
  const std::string in = preprocess(raw);
  const auto n = static_cast<std::ptrdiff_t>(in.size());
  std::optional<Record> base_record;
  if (base_url != nullptr) base_record = Record::from(*base_url);
  const Record* base = base_record ? &*base_record : nullptr;

  Record url;
  State state = State::SchemeStart;
  // Collects the token being read. A state empties it before handing over, except that FileHost
  // passes a drive letter on to Path in it.
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  constexpr int kEof = -1;

  auto remaining_starts_with = [&](std::ptrdiff_t p, char c) { return p + 1 < n && in[p + 1] == c; };
  auto rest_from = [&](std::ptrdiff_t p) {
    return p < n ? std::string_view(in).substr(static_cast<std::size_t>(p)) : std::string_view();
  };

  // Each turn handles one byte, or kEof once p reaches n. A state that wants the next state to see
  // the same byte does --p, which cancels the ++p here. The loop ends when p is still at n after a
  // turn, so stepping back at the end gives the next state its own look at kEof.
  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = p < n ? static_cast<unsigned char>(in[p]) : kEof;
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer += lower(static_cast<char>(c));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;

      case State::Scheme:
        if (c != kEof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer += lower(static_cast<char>(c));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          buffer.clear();
          if (url.scheme == "file") {
            state = State::File;
          } else if (url.special() && base != nullptr && base->scheme == url.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (url.special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining_starts_with(p, '/')) {
            state = State::PathOrAuthority;
            // Steps over the '/' just found ahead, so that PathOrAuthority looks at the byte after
            // it.
            ++p;
          } else {
            url.opaque = true;
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          // What looked like a scheme was not one, as in "dir/x". After the loop's ++p, reading
          // starts again at byte 0.
          p = -1;
        }
        break;

      case State::NoScheme:
        if (base == nullptr) return Fault::RelativeWithoutBase;
        // An opaque path has no segments to resolve against, so a new fragment is the one thing a
        // reference may bring.
        if (base->opaque && c != '#') return Fault::RelativeWithOpaqueBase;
        if (base->opaque) {
          url.scheme = base->scheme;
          url.opaque = true;
          url.opaque_path = base->opaque_path;
          url.query = base->query;
          url.fragment = "";
          state = State::Fragment;
        } else if (base->scheme != "file") {
          state = State::Relative;
          --p;
        } else {
          state = State::File;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && remaining_starts_with(p, '/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        // base is not null here: NoScheme has checked it, and SpecialRelativeOrAuthority is
        // entered only with a base.
        url.scheme = base->scheme;
        if (c == '/' || (url.special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          url.copy_authority(*base);
          url.segments = base->segments;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c != kEof) {
            // New path text takes the place of the base's last segment and drops its query: "c"
            // against "/a/b?q" gives "/a/c". A reference that ends here without any text keeps
            // both path and query.
            url.query.reset();
            url.shorten_path();
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        if (url.special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          url.copy_authority(*base);
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining_starts_with(p, '/')) ++p;
        else --p;
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // An earlier '@' turned out to belong to the credentials, so it is put back in escaped
          // form. For "a@b@c" the username first becomes "a", then "a%40b", and the host is "c".
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            // The first colon separates username from password and is not stored. Later ones are
            // part of the password and are encoded as %3A.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, b, kUserinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return Fault::EmptyHost;
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Host:
        // Colons between brackets belong to an IPv6 address, so just one outside them starts the
        // port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return Fault::EmptyHost;
          Host host;
          if (Fault f = parse_host(buffer, url.special(), host); f != Fault::None) return f;
          url.host = std::move(host.text);
          url.host_kind = host.kind;
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          --p;
          if (url.special() && buffer.empty()) return Fault::EmptyHost;
          Host host;
          if (Fault f = parse_host(buffer, url.special(), host); f != Fault::None) return f;
          url.host = std::move(host.text);
          url.host_kind = host.kind;
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::Port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Testing after each digit keeps port below 655360, so a long run of digits cannot
              // overflow it.
              if (port > 65535) return Fault::InvalidPort;
            }
            auto fallback = default_port(url.scheme);
            if (fallback && *fallback == port) url.port.reset();
            else url.port = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return Fault::InvalidPort;
        }
        break;

      case State::File:
        url.scheme = "file";
        // A file URL starts with an empty host and not with none, which makes href write the "//"
        // after "file:".
        url.host = "";
        url.host_kind = Url::HostKind::Empty;
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base != nullptr && base->scheme == "file") {
          url.host = base->host;
          url.host_kind = base->host_kind;
          url.segments = base->segments;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c != kEof) {
            url.query.reset();
            // A drive letter starts a path of its own, so the base's segments are all dropped.
            // Otherwise just the last one is replaced.
            if (!starts_with_windows_drive_letter(rest_from(p))) url.shorten_path();
            else url.segments.clear();
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base != nullptr && base->scheme == "file") {
            url.host = base->host;
            url.host_kind = base->host_kind;
            if (!starts_with_windows_drive_letter(rest_from(p)) && !base->segments.empty() &&
                windows_drive_letter(base->segments[0], true)) {
              url.segments.push_back(base->segments[0]);
            }
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (windows_drive_letter(buffer)) {
            // The drive letter stays in the buffer and becomes the first segment.
            state = State::Path;
          } else if (buffer.empty()) {
            url.host = "";
            url.host_kind = Url::HostKind::Empty;
            state = State::PathStart;
          } else {
            Host host;
            if (Fault f = parse_host(buffer, true, host); f != Fault::None) return f;
            // For files "localhost" means the same as no host name, so both are stored as the
            // empty host.
            if (host.text == "localhost") host = {"", Url::HostKind::Empty};
            url.host = std::move(host.text);
            url.host_kind = host.kind;
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::PathStart:
        if (url.special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path: {
        const bool slash = c == '/' || (url.special() && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          // A dot segment at the end of the path leaves an empty segment behind to keep the
          // closing slash: "/a/." gives "/a/" and "/a/.." gives "/". When a slash follows, the
          // text after it supplies the next segment.
          if (double_dot(buffer)) {
            url.shorten_path();
            if (!slash) url.segments.emplace_back();
          } else if (single_dot(buffer) && !slash) {
            url.segments.emplace_back();
          } else if (!single_dot(buffer)) {
            if (url.scheme == "file" && url.segments.empty() && windows_drive_letter(buffer)) {
              // Rewrites "C|" as "C:", the one form that shorten_path recognizes as a drive.
              buffer[1] = ':';
            }
            url.segments.push_back(std::move(buffer));
          }
          // push_back may have moved the string out, and clear puts buffer back into a known state
          // for the next segment.
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          append_encoded(buffer, static_cast<char>(c), kPath);
        }
        break;
      }

      case State::OpaquePath:
        if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c == ' ') {
          // A space just before the query or fragment is encoded, so that
          // trimming the serialisation cannot change the path.
          if (remaining_starts_with(p, '?') || remaining_starts_with(p, '#')) url.opaque_path += "%20";
          else url.opaque_path += ' ';
        } else if (c != kEof) {
          append_encoded(url.opaque_path, static_cast<char>(c), kC0Control);
        }
        break;

      case State::Query:
        // The query is gathered raw and encoded in one go at its end. With a special scheme the
        // set also covers the apostrophe.
        if (c == '#' || c == kEof) {
          *url.query += encode(buffer, url.special() ? kSpecialQuery : kQuery);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Fragment:
        if (c != kEof) append_encoded(*url.fragment, static_cast<char>(c), kFragment);
        break;
    }
    if (p >= n) break;
  }
  result = std::move(url).to_url();
  return Fault::None;
}

}  // namespace

// ---- Url -----------------------------------------------------------------

bool Url::special() const { return is_special_scheme(scheme); }

// Works out the path's form from the flat fields, as Url does not store Record's flag. It relies
// on to_url writing a '/' before each segment, so a path without a host that starts otherwise must
// be opaque.
bool Url::opaque_path() const { return !host && (path.empty() || path[0] != '/'); }

std::string Url::href() const {
  std::string out = scheme;
  out += ':';
  if (host) {
    out += "//";
    // A password alone is enough to need this part: with an empty username it is written as
    // ":pw@".
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) {
        out += ':';
        out += password;
      }
      out += '@';
    }
    out += *host;
    if (port) {
      out += ':';
      out += std::to_string(*port);
    }
  } else if (path.size() > 1 && path[0] == '/' && path[1] == '/') {
    // Without the "/." the path's empty first segment would read as a host.
    out += "/.";
  }
  out += path;
  if (query) {
    out += '?';
    out += *query;
  }
  if (fragment) {
    out += '#';
    out += *fragment;
  }
  return out;
}

std::string Url::origin() const {
  // A blob URL has another URL as its path and takes over that one's origin. The recursion ends
  // after one step, since the inner scheme must be http or https.
  if (scheme == "blob") {
    auto inner = parse_url(path);
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  if (!special() || scheme == "file" || !host) return "null";
  return scheme + "://" + host_and_port();
}

std::string Url::protocol() const { return scheme + ":"; }
std::string Url::hostname() const { return host.value_or(""); }
std::string Url::host_and_port() const {
  if (!host) return "";
  return port ? *host + ":" + std::to_string(*port) : *host;
}
std::string Url::port_text() const { return port ? std::to_string(*port) : ""; }
std::string Url::pathname() const { return path; }
// An empty query gives "" here, although href still writes its '?', so the two cases can be told
// apart in href alone. hash treats an empty fragment the same way.
std::string Url::search() const { return query && !query->empty() ? "?" + *query : ""; }
std::string Url::hash() const { return fragment && !fragment->empty() ? "#" + *fragment : ""; }

// ---- free functions --------------------------------------------------------

std::optional<Url> parse_url(std::string_view input, const Url* base) {
  Url url;
  if (parse(input, base, url) != Fault::None) return std::nullopt;
  return url;
}

Url parse_url_or_fail(std::string_view input, const Url* base) {
  Url url;
  if (Fault f = parse(input, base, url); f != Fault::None) fail(describe(f));
  return url;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  // Without a default, parse keeps whatever port the text gives.
  return std::nullopt;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' without two hex digits after it is copied as it stands, so "100%" comes back
    // unchanged. The result can be any bytes; the callers here that need text pass it through
    // utf8_replace_invalid.
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  auto decode = [](std::string_view part) {
    std::string text(part);
    for (char& c : text) {
      // '+' is replaced before the escapes are decoded, so that a "%2B" still comes out as a real
      // plus sign.
      if (c == '+') c = ' ';
    }
    return utf8_replace_invalid(percent_decode(text));
  };
  std::size_t start = 0;
  while (start <= query.size()) {
    auto amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view piece = query.substr(start, amp - start);
    // Empty pieces are skipped, so "a=1&&b" gives (a, 1) and (b, ""), and a trailing '&' adds
    // nothing.
    if (!piece.empty()) {
      auto eq = piece.find('=');
      // Only the first '=' splits: "a=b=c" gives the name "a" and the value "b=c". Without one, eq
      // is npos and the whole piece is the name.
      std::string_view name = piece.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      pairs.emplace_back(decode(name), decode(value));
    }
    start = amp + 1;
  }
  return pairs;
}

std::string form_serialize(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  auto append = [&](std::string_view text) {
    for (char c : utf8_replace_invalid(text)) {
      // Writing a space as '+' is unambiguous because kForm encodes a real '+' as %2B, which
      // form_pairs undoes.
      if (c == ' ') out += '+';
      else append_encoded(out, c, kForm);
    }
  };
  for (const auto& [name, value] : pairs) {
    // After the first pair out holds at least its '=', so this test works even when name and value
    // are both empty.
    if (!out.empty()) out += '&';
    append(name);
    out += '=';
    append(value);
  }
  return out;
}

std::string percent_encode_component(std::string_view text) {
  // Repairing first means that a broken byte is written as %EF%BF%BD, the escaped U+FFFD, so the
  // escapes decode to valid UTF-8.
  return encode(utf8_replace_invalid(text), kUriComponent);
}

}  // namespace base
