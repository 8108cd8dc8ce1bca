// Reading the headers of a media stream, apart from any I/O.
#include <array>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/text.h"
#include "base/url.h"
#include "bridge/stream.h"

namespace bridge {
namespace {

constexpr std::size_t kMaxWorkId = 256;
// Compared with the header as sent, before percent-decoding, so a character escaped as three bytes
// uses up nine of these.
constexpr std::size_t kMaxTitleHeader = 8192;
constexpr std::size_t kMaxTitleChars = 256;

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kMediaTypes{{
    {"video/mp4", "mp4"},
    {"image/png", "png"},
    {"audio/mpeg", "mp3"},
    {"image/jpeg", "jpg"},
    {"image/webp", "webp"},
}};

}  // namespace

std::uint16_t read_media_index(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // The whole text is tested here and the digits after it, so "" and a lone "+" fail with
  // different messages.
  if (text.empty()) base::fail("cannot parse integer from empty string");
  if (digits.empty()) base::fail("invalid digit found in string");
  std::uint32_t value = 0;
  bool too_large = false;
  for (char c : digits) {
    if (c < '0' || c > '9') base::fail("invalid digit found in string");
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) {
      too_large = true;
      // "70000x" passes the limit at its fifth digit, yet fails as an invalid digit because of the
      // "x". Holding the value at 65536 also keeps the next multiplication well inside 32 bits,
      // however long the text.
      value = 65536;  // keeps checking the remaining characters for non-digits
    }
  }
  if (too_large) base::fail("number too large to fit in target type");
  return static_cast<std::uint16_t>(value);
}

std::optional<std::string_view> media_extension(std::string_view mime) {
  // The comparison is exact, so other letter case or an added parameter finds nothing.
  for (const auto& [type, extension] : kMediaTypes) {
    if (type == mime) return extension;
  }
  return std::nullopt;
}

std::optional<std::string> work_title(const Request& request) {
  auto raw = single_header(request, "X-Work-Title");
  if (!raw || raw->size() > kMaxTitleHeader) return std::nullopt;
  // Plain percent-decoding: a "+" stays a "+".
  std::string decoded = base::percent_decode(*raw);
  // Checked after decoding, since escapes can produce any bytes.
  if (!base::valid_utf8(decoded)) return std::nullopt;
  // Trimming first keeps leading blanks from using up the 256 characters, and a control character
  // beyond the cut does not cost the work its title.
  std::string_view title = base::cut_code_points(base::trim(decoded), kMaxTitleChars);
  if (title.empty() || base::has_control(title)) return std::nullopt;
  return std::string(title);
}

StreamIdentity read_stream_headers(const Request& request) {
  StreamIdentity identity;
  identity.platform = header(request, "X-Platform");
  identity.work_id = header(request, "X-Work-Id");
  std::string_view index = header(request, "X-Media-Index");
  // Parsed before the platform and work id are checked, so a bad index is reported first.
  identity.index = read_media_index(index);
  if ((identity.platform != "douyin" && identity.platform != "xiaohongshu") || identity.work_id.empty() ||
      identity.work_id.size() > kMaxWorkId) {
    base::fail("Invalid media identity");
  }
  auto extension = media_extension(header(request, "X-Content-Mime"));
  if (!extension) base::fail("Unsupported MIME");
  identity.extension = *extension;
  // An unusable title only leaves this empty; it never refuses the stream.
  identity.title = work_title(request);
  return identity;
}

}  // namespace bridge
