// Real ffmpeg and small clips made with its lavfi sources, plus fake ffmpeg
// scripts for the cases a real run cannot show on demand.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/process.h"
#include "base/uuid.h"

namespace testclips {

namespace fs = std::filesystem;

// The ffmpeg the build links beside its programs, else the system's.
inline fs::path ffmpeg() {
  fs::path beside = fs::path(MARROWLAKE_BINARY_DIR) / "ffmpeg";
  return fs::exists(beside) ? beside : fs::path("/usr/bin/ffmpeg");
}

inline fs::path ffprobe() { return "/usr/bin/ffprobe"; }

// A clip made once per build tree: ctest runs each case in its own process,
// so the clips are kept beside the test programs and reused.
inline fs::path clip(const std::string& name, const std::vector<std::string>& args) {
  fs::path dir = fs::path(MARROWLAKE_BINARY_DIR) / "test-media-clips";
  fs::create_directories(dir);
  fs::path out = dir / name;
  if (fs::exists(out)) return out;
  fs::path part = dir / (base::uid() + "-" + name);
  base::ProcessSpec command;
  command.program = ffmpeg();
  command.args = {"-nostdin", "-loglevel", "error", "-y"};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.args.push_back(part.native());
  command.timeout = std::chrono::minutes(2);
  command.max_stderr = 4096;
  auto result = base::run_process(command);
  if (!result.exited_ok()) throw std::runtime_error("clip " + name + ": " + result.err);
  fs::rename(part, out);
  return out;
}

// 40 s of a test picture with a tone.
inline fs::path video_with_audio_40s() {
  return clip("av40.mp4", {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=40", "-f", "lavfi", "-i",
                           "sine=frequency=440:sample_rate=22050:duration=40", "-c:v", "libx264", "-preset",
                           "ultrafast", "-c:a", "aac", "-ac", "2", "-shortest"});
}

// 3 s of picture without sound.
inline fs::path silent_video_3s() {
  return clip("silent3.mp4",
              {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=3", "-c:v", "libx264", "-preset", "ultrafast"});
}

// 120 s of picture without sound.
inline fs::path silent_video_120s() {
  return clip("silent120.mp4",
              {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=2:duration=120", "-c:v", "libx264", "-preset", "ultrafast"});
}

// 40 s of picture at 0.3 frames a second (a frame every 3,333 ms), no sound.
inline fs::path slow_video_40s() {
  return clip("slow40.mp4", {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=0.3:duration=40", "-c:v", "libx264",
                             "-preset", "ultrafast"});
}

// 40 s of picture at 0.1 frames a second (a frame every 10 s), no sound.
inline fs::path sparse_video_40s() {
  return clip("sparse40.mp4", {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=0.1:duration=40", "-c:v", "libx264",
                               "-preset", "ultrafast"});
}

// One still picture, 640 x 480, as PNG ("png") or JPEG ("jpg").
inline fs::path still(const std::string& ext) {
  return clip("still." + ext, {"-f", "lavfi", "-i", "testsrc=size=640x480", "-frames:v", "1"});
}

// 5 s of sound without a picture.
inline fs::path audio_only_5s() {
  return clip("audio5.mp4", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=22050:duration=5", "-c:a", "aac"});
}

// Writes an executable shell script.
inline fs::path script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// Waits until a file exists (a fake ffmpeg announcing itself). Gives up
// after a minute so a broken case fails instead of hanging.
inline bool wait_for(const fs::path& path) {
  for (int i = 0; i < 6000; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// One line of ffprobe's stream facts: codec_name, sample_rate, channels.
inline std::string probe_audio(const fs::path& file) {
  base::ProcessSpec command;
  command.program = ffprobe();
  command.args = {"-v", "error", "-select_streams", "a:0", "-show_entries", "stream=codec_name,sample_rate,channels",
               "-of", "csv=p=0", file.native()};
  command.timeout = std::chrono::seconds(30);
  command.max_stdout = 4096;
  auto result = base::run_process(command);
  std::string out = result.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace testclips
