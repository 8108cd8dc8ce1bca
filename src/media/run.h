// The one way the program runs ffmpeg: fixed safety options in front of the
// caller's arguments, at most two processes at a time program-wide, a time
// limit, and failures sorted into the few texts the interface understands.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace media {

// ffmpeg processes that may run at once in the whole program; one more
// request fails at once with "Media workers busy" (no queue).
inline constexpr int kMaxRunning = 2;

// Options put before every caller's arguments: no standard input, errors
// only, never overwrite, local files and pipes only, the listed containers
// only, and at most four hours of input.
inline const std::vector<std::string>& fixed_prefix() {
  static const std::vector<std::string> prefix{
      "-nostdin",           "-nostats",  "-loglevel", "error", "-n", "-protocol_whitelist", "file,pipe",
      "-format_whitelist",  "mov,matroska,webm,mp3,wav,mpjpeg,image2,jpeg_pipe,png_pipe,webp_pipe",
      "-t",                 "14400"};
  return prefix;
}

// Runs ffmpeg with the fixed prefix and `args`.
// Fails with "Media workers busy" when two runs are going already, the
// operating system's error when it cannot start, "ffmpeg timed out" when it
// runs past `limit` (it is killed), "NO_AUDIO_STREAM" when it ended with an
// error saying the input has no such stream, else "Media conversion failed".
void run(const std::filesystem::path& ffmpeg, const std::vector<std::string>& args,
         std::chrono::milliseconds limit);

// How many ffmpeg processes are running now.
int running();

}  // namespace media
