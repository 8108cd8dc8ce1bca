// The `read_media` command: the raw bytes of one managed media file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/json.h"
#include "app/app.h"

namespace app {

// The most one answer carries: 50 MiB. A file of exactly this size passes.
inline constexpr std::size_t kReadMediaLimit = 52'428'800;

// The bytes of a managed file: checked with media::safe under the lock, then
// read without it. Fails with the check's message, "File exceeds IPC limit"
// or the operating system's error.
std::string read_media(App& app, const std::filesystem::path& path);

// The whole command with its arguments {path}: never throws.
struct MediaAnswer {
  bool ok;
  std::string bytes;    // when ok
  std::string message;  // when not ok
};
MediaAnswer run_read_media(App& app, const base::Json& args);

}  // namespace app
