// The operation `media`: an asset's audio track (for transcription) or a few
// still frames (for on-screen text) made with ffmpeg as managed files.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "base/json.h"
#include "app/app.h"

namespace media {

inline constexpr std::chrono::milliseconds kExtractLimit = std::chrono::seconds(120);

// kind "audio": {"paths": [one 16 kHz mono MP3]}, reusing a stored track
// while its file is still a managed file. kind "frames": {"paths": [...],
// "timestampsMs": [...]}, 1 to 8 JPEG frames sorted by time, each with the
// time of the frame itself (a still picture gives its one frame). Downloads the
// original first when the asset has none. Takes the database lock only for
// its own short steps; never while ffmpeg runs or a download is going.
base::Json extract(app::App& app, std::string_view asset_id, std::string_view kind,
                   std::chrono::milliseconds limit = kExtractLimit);

// Seconds between frames: duration / 8 s, at least 5 s; 5 s when unknown.
std::int64_t frame_interval(std::optional<std::int64_t> duration_ms);

// The times frames are taken at, in milliseconds: up to 8, one per interval
// from the start. Each is reached by seeking, so a long video costs no more
// than a short one; the frame taken is the first at or after the time, and a
// time past the end of the video gives none.
std::vector<std::int64_t> frame_times(std::optional<std::int64_t> duration_ms);

// The filter that scales a frame down to fit 1280 x 1280.
inline constexpr const char* kFrameScale = "scale=min(1280\\,iw):min(1280\\,ih):force_original_aspect_ratio=decrease";

}  // namespace media
