// Media stream intake: a work's original bytes streamed by the extension into
// the media folder and recorded as the work's media at an index.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "bridge/http.h"

namespace app {
struct App;
}

namespace bridge {

// Largest media stream.
inline constexpr std::uint64_t kStreamLimit = 1'073'741'824;

// Who a stream belongs to, read from its headers.
struct StreamIdentity {
  std::string platform;   // "douyin" or "xiaohongshu"
  std::string work_id;    // 1 to 256 bytes
  std::uint16_t index = 0;
  std::string extension;  // of the stored file, from X-Content-Mime
  std::optional<std::string> title;
};

// An unsigned 16-bit decimal number, an optional "+" before its digits.
std::uint16_t read_media_index(std::string_view text);

// The extension stored for an exact media type; nothing for any other.
std::optional<std::string_view> media_extension(std::string_view mime);

// The work title of "X-Work-Title", when there is a usable one: at most
// 8,192 bytes, percent-decoded UTF-8, trimmed, cut to 256 characters, not
// empty and free of control characters.
std::optional<std::string> work_title(const Request& request);

// Reads and checks the stream headers, in the route's order.
StreamIdentity read_stream_headers(const Request& request);

// POST /bridge/v1/media/stream; replies {"stored": true}.
base::Json stream_route(app::App& app, Request& request);

}  // namespace bridge
