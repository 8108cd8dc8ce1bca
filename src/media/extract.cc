#include "media/extract.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "base/uuid.h"
#include "cdn/ensure.h"
#include "media/managed.h"
#include "media/run.h"

namespace media {

namespace {

namespace fs = std::filesystem;

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// Downloads the asset's original (not its cover) into the media folder and
// records it; fails with the download's own message.
void fetch_original(app::App& app, std::string_view asset_id) { cdn::ensure(app, asset_id, false); }

struct Asset {
  std::optional<std::string> audio;
  std::optional<std::int64_t> duration_ms;
};

base::Json audio_answer(const fs::path& path) { return {{"paths", base::Json::array({path.string()})}}; }

base::Json extract_audio(app::App& app, std::string_view asset_id, const fs::path& original, const fs::path& folder,
                         std::chrono::milliseconds limit) {
  const fs::path target = media::target(folder, "mp3");
  fs::path part = target;
  part.replace_extension("part");
  try {
    run(app.ffmpeg_path,
        {"-i", original.native(), "-map", "0:a:0", "-vn", "-ac", "1", "-ar", "16000", "-c:a", "libmp3lame", "-b:a",
         "32k", "-f", "mp3", part.native()},
        limit);
  } catch (...) {
    remove_quietly(part);
    throw;
  }
  std::error_code ec;
  fs::rename(part, target, ec);
  if (ec) base::fail(ec.message());
  try {
    // On the disk before the row that names it commits.
    sync_file(target);
    sync_folder(folder);
  } catch (...) {
    remove_quietly(target);
    throw;
  }

  // From here the track is in place under its final name: it must end up
  // recorded or deleted, never orphaned.
  try {
    auto guard = app.db();
    auto row = guard->one("SELECT audio_local_path FROM assets WHERE id=?", asset_id);
    // Another extraction of the same asset may have recorded its own track
    // while this one ran: keep that one and drop this copy.
    if (auto stored = row.opt_text(0); stored && *stored != target.native()) {
      std::optional<fs::path> kept;
      try {
        kept = safe(*guard, fs::path(*stored));
      } catch (const base::Failure&) {
      }
      if (kept) {
        remove_quietly(target);
        return audio_answer(*kept);
      }
    }
    guard->run("UPDATE assets SET audio_local_path=? WHERE id=?", target.native(), asset_id);
  } catch (...) {
    remove_quietly(target);
    throw;
  }
  return audio_answer(target);
}

// An unsigned decimal number, optionally with a leading "+".
std::optional<std::uint64_t> frame_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The output and the time of a frame file's name, "<output>-<time>" after
// the run's prefix.
std::optional<std::pair<std::uint64_t, std::uint64_t>> frame_name(std::string_view text) {
  auto dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto output = frame_number(text.substr(0, dash));
  auto time = frame_number(text.substr(dash + 1));
  if (!output || !time) return std::nullopt;
  return std::make_pair(*output, *time);
}

// A path as ffmpeg's image writer reads a name pattern: "%" is doubled so
// that it is taken literally.
std::string literal_in_pattern(const std::string& path) {
  std::string out;
  for (char c : path) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// Directory entries of one folder, its direct children only.
std::vector<std::string> list_names(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) base::fail_os(errno);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) {
      int error = errno;
      ::closedir(dir);
      if (error != 0) base::fail_os(error);
      return names;
    }
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

// The text of a time in milliseconds as ffmpeg reads a position: seconds.
std::string seconds_text(std::int64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(ms / 1000), static_cast<long long>(ms % 1000));
  return text;
}

base::Json extract_frames(app::App& app, const fs::path& original, const fs::path& folder,
                          std::optional<std::int64_t> duration_ms, std::chrono::milliseconds limit) {
  const std::string run_id = base::uid();
  // One run, one input per time and one output per input. Every input after
  // the first is opened at its time (a seek that decodes only from the key
  // frame before it and drops what lies before the time); the first is read
  // from its start, where a still picture has its one frame (the image
  // reader gives none once asked to seek). The time stamps stay the media's
  // own, counted from its start, and each output names its file by the time
  // of the frame it took, in milliseconds.
  std::vector<std::string> args = {"-copyts", "-start_at_zero"};
  const auto wanted = frame_times(duration_ms);
  for (std::int64_t ms : wanted) {
    if (ms > 0) {
      args.emplace_back("-ss");
      args.push_back(seconds_text(ms));
    }
    args.emplace_back("-i");
    args.push_back(original.native());
  }
  const std::string prefix = run_id + "-";
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    args.insert(args.end(), {"-map", std::to_string(i) + ":v:0", "-vf", kFrameScale, "-fps_mode", "passthrough",
                             "-enc_time_base", "1:1000", "-frame_pts", "1", "-frames:v", "1"});
    args.push_back(literal_in_pattern((folder / (prefix + std::to_string(i) + "-")).native()) + "%d.jpg");
  }
  std::optional<base::Failure> failure;
  try {
    run(app.ffmpeg_path, args, limit);
  } catch (const base::Failure& f) {
    // Frames of something without a picture: say so, rather than pass on
    // the run's word for a missing stream, which means a silent video.
    failure = std::string_view(f.what()) == "NO_AUDIO_STREAM" ? base::Failure("No video stream") : f;
  }

  struct Written {
    std::uint64_t time;
    std::uint64_t output;
    fs::path path;
  };
  std::vector<Written> written;
  for (const auto& name : list_names(folder)) {
    const std::string stem = fs::path(name).stem().native();
    if (!base::valid_utf8(stem) || stem.rfind(prefix, 0) != 0) continue;
    auto parsed = frame_name(std::string_view(stem).substr(prefix.size()));
    if (!parsed) continue;
    written.push_back({parsed->second, parsed->first, folder / name});
  }
  // Two times within one gap between frames reach the same frame: it is
  // kept once.
  std::sort(written.begin(), written.end(),
            [](const Written& a, const Written& b) { return std::tie(a.time, a.output) < std::tie(b.time, b.output); });
  std::vector<std::pair<std::uint64_t, std::string>> frames;
  for (const auto& frame : written) {
    std::error_code ec;
    if (failure || (!frames.empty() && frames.back().first == frame.time)) {
      fs::remove(frame.path, ec);
      if (ec) base::fail(ec.message());
      continue;
    }
    const fs::path managed = target(folder, "jpg");
    fs::rename(frame.path, managed, ec);
    if (ec) base::fail(ec.message());
    frames.emplace_back(frame.time, managed.native());
  }
  if (failure) throw *failure;
  if (frames.empty()) base::fail("No image frames");
  // On the disk before a checkpoint names them.
  for (const auto& frame : frames) sync_file(frame.second);
  sync_folder(folder);

  base::Json times = base::Json::array(), paths = base::Json::array();
  for (const auto& [time, path] : frames) {
    times.push_back(time);
    paths.push_back(path);
  }
  return {{"timestampsMs", times}, {"paths", paths}};
}

}  // namespace

std::int64_t frame_interval(std::optional<std::int64_t> duration_ms) {
  if (!duration_ms) return 5;
  return std::max<std::int64_t>(*duration_ms / 8000, 5);
}

std::vector<std::int64_t> frame_times(std::optional<std::int64_t> duration_ms) {
  const std::int64_t interval_ms = frame_interval(duration_ms) * 1000;
  std::vector<std::int64_t> times;
  for (int i = 0; i < 8; ++i) times.push_back(i * interval_ms);
  return times;
}

base::Json extract(app::App& app, std::string_view asset_id, std::string_view kind, std::chrono::milliseconds limit) {
  Asset asset;
  std::optional<fs::path> original;
  {
    auto guard = app.db();
    auto row = guard->one("SELECT audio_local_path,duration_ms FROM assets WHERE id=?", asset_id);
    asset.audio = row.opt_text(0);
    if (!row.is_null(1)) asset.duration_ms = row.integer(1);
    if (kind == "audio" && asset.audio) {
      // A stored track that is no longer a managed file is made again.
      try {
        return audio_answer(safe(*guard, fs::path(*asset.audio)));
      } catch (const base::Failure&) {
      }
    }
    try {
      original = media::original(*guard, asset_id);
    } catch (const base::Failure&) {
    }
  }
  if (!original) {
    fetch_original(app, asset_id);
    auto guard = app.db();
    original = media::original(*guard, asset_id);
  }

  const fs::path folder = app.cache();
  if (!base::valid_utf8(original->native())) base::fail("Invalid path");
  if (kind == "audio") return extract_audio(app, asset_id, *original, folder, limit);
  if (kind == "frames") return extract_frames(app, *original, folder, asset.duration_ms, limit);
  base::fail("Unknown extraction");
}

}  // namespace media
