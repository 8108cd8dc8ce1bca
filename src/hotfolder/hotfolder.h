// The hot folder: one folder on the user's disk whose new, stable media files
// are copied into the media folder and imported as private WeChat Channels
// assets, each content at most once. The user's files are never changed.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "app/app.h"

namespace hotfolder {

// Modification times in milliseconds since 1970 (wide enough for any time_t).
using MtimeMs = unsigned __int128;

// Files larger than this are never read.
inline constexpr std::uint64_t kMaxFileBytes = 1'073'741'824;
// The watcher's settle time: a file must be this old before it is taken.
inline constexpr std::uint64_t kWatcherSettleMs = 1500;

// "video", "audio" or "image_note" for an allowed (lower-case) extension.
std::optional<std::string> media_kind(std::string_view ext);

// Whole seconds x 1000 plus the milliseconds of the nanoseconds; 0 for a
// time before 1970.
MtimeMs mtime_ms(const struct stat& info);

// SHA-256 of the whole file in lower-case hex. Fails "Empty file", "File too
// large" (past 1 GiB) or with the operating system's error.
std::string hash_file(const std::filesystem::path& path);

// Makes the folder the hot folder (caller holds the database lock) and
// returns the text stored as "hotFolder". Fails "热目录必须是常规文件夹" for
// anything but a real folder, "热目录不能与媒体缓存目录重叠" when it overlaps a
// registered media folder.
std::string set(db::Conn& conn, const std::filesystem::path& folder);

// Forgets the hot folder (caller holds the database lock).
void clear(db::Conn& conn);

// One pass over the hot folder; returns how many files it imported. Takes
// the database lock itself, in short sections: call it without the lock.
// With settle_ms 0 there is no age test at all.
std::uint64_t scan_once(app::App& app, std::uint64_t settle_ms);

// Starts the watcher thread: every 2 s one pass with the watcher's settle
// time, forever; a failed pass is dropped.
void start(std::shared_ptr<app::App> app);

}  // namespace hotfolder
