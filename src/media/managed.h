// Managed media files: UUID-named files lying directly in a registered media
// folder, and the one check through which any such path is accepted back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "db/sqlite.h"

namespace media {

// The 12 allowed extensions, without the dot, case-sensitive.
bool extension_ok(std::string_view ext);

// A new managed file name in the folder (canonical form); creates nothing.
// Fails "Unsupported file type" for an extension not on the list.
std::filesystem::path target(const std::filesystem::path& folder, std::string_view ext);

// The canonical path of an existing managed file in a registered media
// folder, or a failure. Needs the database lock (reads cache_roots). Read or
// delete the file only through the path it returns (see open_checked and
// remove_checked), never through the path that was given.
std::filesystem::path safe(db::Conn& conn, const std::filesystem::path& path);

// Checks many paths with safe()'s answer, learning once per folder what
// safe() learns from each file's path: whether the folder is its own real
// path and a registered media folder. Each file then costs its name checks
// and one lstat instead of resolving every component of its path. For the
// checks of one snapshot: a folder's answer is kept for the checker's life.
class SafeChecker {
 public:
  explicit SafeChecker(db::Conn& conn) : conn_(conn) {}
  // The canonical path safe() would return, or nothing where it would fail.
  std::optional<std::filesystem::path> check(const std::filesystem::path& path);

 private:
  db::Conn& conn_;
  std::unordered_map<std::string, bool> folders_;
};

// Opens a path returned by safe() for reading without following a symbolic
// link in its last component, and only when it is a regular file. Returns an
// owned descriptor (close it); fails with the operating system's error.
int open_checked(const std::filesystem::path& canonical);

// Deletes a path returned by safe() when it is still a regular file (a
// symbolic link put in its place is left alone). Fails with the operating
// system's error.
void remove_checked(const std::filesystem::path& canonical);

// The canonical path of an asset's local original, or element `index` of its
// localImages, accepted by safe().
std::filesystem::path original(db::Conn& conn, std::string_view asset_id,
                               std::optional<std::uint64_t> index = std::nullopt);

// The operation removeOriginal, inside the operation's transaction. With
// force it detaches the asset's original and queues its files; without force
// it is the automatic removal after a transcription. Either way files are
// only queued: the caller runs db::clean_files after the commit.
void discard_original(db::Conn& conn, std::string_view asset_id, bool force);

}  // namespace media
