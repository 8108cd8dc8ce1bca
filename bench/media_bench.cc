// Audio extraction through the operation `media` beside the bare ffmpeg
// command line doing the same conversion, on the same clip in the same run;
// then the frames of an hour-long 1080p clip through the operation beside the
// former way of taking them (one filter decoding the video up to its last
// frame time), also in the same run.
//
//   media_bench [ignored...]
//
// Targets: audio, the operation takes at most 1.1 x the bare command line;
// frames of the hour-long clip, well inside the 120 s limit.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/uuid.h"
#include "db/assets.h"
#include "main/execute.h"
#include "main/startup.h"
#include "platform/dialogs.h"
#include "platform/opener.h"
#include "timing.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::median;
using bench::ms_since;

constexpr int kRounds = 9;

fs::path find_ffmpeg() {
  auto exe = fs::read_symlink("/proc/self/exe");
  for (auto dir = exe.parent_path(); dir.has_relative_path(); dir = dir.parent_path())
    if (fs::exists(dir / "ffmpeg")) return dir / "ffmpeg";
  return "/usr/bin/ffmpeg";
}

// Runs a command to its end, the plain way: spawn and a blocking wait.
int spawn_and_wait(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A video asset whose original is a copy of `clip` in the media folder.
std::string add_video(app::App& app, const fs::path& media, const fs::path& clip, std::int64_t duration_ms) {
  const std::string work = base::uid();
  auto guard = app.db();
  db::Tx tx(*guard);
  std::string id = db::asset(*guard, {{"id", base::uid()}, {"collectionId", "bench"}, {"platform", "douyin"},
                                      {"workId", work}, {"isPublicWork", true}, {"contentType", "video"},
                                      {"sourceScene", "like"}, {"captureLayer", "L1_PASSIVE_INTERCEPT"},
                                      {"durationMs", duration_ms}});
  const fs::path original = media / (base::uid() + ".mp4");
  fs::copy_file(clip, original);
  guard->run("INSERT INTO media VALUES('douyin',?,0,?)", work, original.string());
  tx.commit();
  return id;
}

}  // namespace

int main() {
  char pattern[] = "/tmp/marrowlake-media-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const fs::path dir = pattern;
  const fs::path ffmpeg = find_ffmpeg();

  // Five minutes of a talking-length track under a tiny picture.
  const fs::path clip = dir / "clip.mp4";
  if (spawn_and_wait({ffmpeg.string(), "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                      "testsrc=size=32x24:rate=1:duration=300", "-f", "lavfi", "-i",
                      "sine=frequency=440:sample_rate=44100:duration=300", "-c:v", "libx264", "-preset", "ultrafast",
                      "-c:a", "aac", "-ac", "2", "-shortest", clip.string()}) != 0) {
    std::fprintf(stderr, "could not make the clip\n");
    return 1;
  }

  auto started = app::start_library(dir / "data", app::BridgePorts::None);
  app::App& app = *started.app;
  app.ffmpeg_path = ffmpeg;
  platform::ScriptedDialogs dialogs(std::nullopt);
  platform::RecordingOpener opener;
  app::HeadlessShell shell(dialogs, opener, dir / "resources", dir / "app-data");

  const fs::path media = fs::canonical(dir / "data" / "media");
  const std::string id = add_video(app, media, clip, 300000);

  std::vector<double> bare, op;
  for (int round = 0; round < kRounds; ++round) {
    const fs::path out = dir / "bare.mp3";
    fs::remove(out);
    std::vector<std::string> args{ffmpeg.string(), "-nostdin", "-loglevel", "error", "-y", "-i", clip.string(),
                                  "-map", "0:a:0", "-vn", "-ac", "1", "-ar", "16000", "-c:a", "libmp3lame",
                                  "-b:a", "32k", "-f", "mp3", out.string()};
    auto start = Clock::now();
    if (spawn_and_wait(args) != 0) {
      std::fprintf(stderr, "bare ffmpeg failed\n");
      return 1;
    }
    bare.push_back(ms_since(start));

    {
      auto guard = app.db();
      auto previous = guard->one("SELECT audio_local_path FROM assets WHERE id=?", id).opt_text(0);
      if (previous) fs::remove(*previous);
      guard->run("UPDATE assets SET audio_local_path=NULL WHERE id=?", id);
    }
    start = Clock::now();
    auto answer = app::run_command(app, shell, "media", {{"assetId", id}, {"kind", "audio"}});
    op.push_back(ms_since(start));
    if (!answer.ok) {
      std::fprintf(stderr, "media failed: %s\n", answer.message.c_str());
      return 1;
    }
  }

  const double bare_ms = median(bare), op_ms = median(op);
  std::printf("audio extraction, 300 s clip, median of %d\n", kRounds);
  std::printf("  bare ffmpeg command line  %8.1f ms\n", bare_ms);
  std::printf("  operation media (audio)   %8.1f ms\n", op_ms);
  std::printf("  ratio                     %8.3f x   (target <= 1.1)\n", op_ms / bare_ms);

  // An hour of 1080p picture, a key frame every 10 s, made here (never kept).
  const fs::path hour = dir / "hour.mp4";
  auto made = Clock::now();
  if (spawn_and_wait({ffmpeg.string(), "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                      "testsrc2=size=1920x1080:rate=5:duration=3600", "-c:v", "libx264", "-preset", "ultrafast",
                      "-g", "50", hour.string()}) != 0) {
    std::fprintf(stderr, "could not make the hour-long clip\n");
    return 1;
  }
  std::printf("hour-long 1080p clip made in %.1f s\n", ms_since(made) / 1000);
  const std::string long_id = add_video(app, media, hour, 3600000);
  // The former way: one pass that selects a frame every 450 s, decoding
  // everything up to the last one.
  const fs::path former = dir / "former";
  fs::create_directories(former);
  auto start = Clock::now();
  int former_status = spawn_and_wait(
      {ffmpeg.string(), "-nostdin", "-loglevel", "error", "-i", hour.string(), "-vf",
       "setpts=PTS-STARTPTS,select=isnan(prev_selected_t)+gte(t-prev_selected_t\\,450),"
       "scale=min(1280\\,iw):min(1280\\,ih):force_original_aspect_ratio=decrease",
       "-fps_mode", "passthrough", "-enc_time_base", "1:1000", "-frame_pts", "1", "-frames:v", "8",
       (former / "f-%d.jpg").string()});
  const double former_ms = ms_since(start);
  start = Clock::now();
  auto frames = app::run_command(app, shell, "media", {{"assetId", long_id}, {"kind", "frames"}});
  const double frames_ms = ms_since(start);
  if (!frames.ok || former_status != 0) {
    std::fprintf(stderr, "frames failed: %s\n", frames.message.c_str());
    return 1;
  }
  std::printf("frames, 60-minute 1080p clip, one run each\n");
  std::printf("  former single-pass filter %8.1f ms\n", former_ms);
  std::printf("  operation media (frames)  %8.1f ms   (%zu frames; limit 120000 ms)\n", frames_ms,
              frames.result["paths"].size());
  std::printf("  ratio                     %8.3f x\n", frames_ms / former_ms);

  started = {};
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
