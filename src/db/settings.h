// Settings, the media folder and the deferred deletion of files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"

namespace db {

// The settings value of a key; no row gives nullopt.
std::optional<std::string> setting(Conn& conn, std::string_view key);
// Creates or replaces a settings value.
void set(Conn& conn, std::string_view key, std::string_view value);

// Makes the folder the media folder: creates it, refuses an overlap with the
// hot folder, registers it in cache_roots and stores it as "cache".
void set_cache(Conn& conn, const std::filesystem::path& folder);

// Marks the library as open in this process for as long as the connection
// lives: a shared advisory lock on a file beside the library, which
// SoleUse needs exclusively. Waits while another process holds it so; a lock
// file that cannot be opened or locked fails as SQLite's "cannot open" does,
// naming it, with the operating system's error. A library in memory is this
// process's alone and has no lock file.
void share_library(Conn& conn);

// Whether no other process has the library open, known for as long as the
// value lives: the connection's lock file taken exclusively without waiting,
// and shared again when the value goes. Another process may have placed a
// file it has yet to record (media::Staged::place, then claim), so files that
// look unused are deleted only while alone. A connection without a lock file
// counts as alone.
class SoleUse {
 public:
  explicit SoleUse(Conn& conn);
  ~SoleUse();
  SoleUse(const SoleUse&) = delete;
  SoleUse& operator=(const SoleUse&) = delete;
  bool alone() const { return alone_; }

 private:
  const base::Fd& lock_;
  bool alone_ = true;
};

// Deletes the queued files that nothing references any longer, when no
// other process has the library open (SoleUse); otherwise they stay queued
// for a later clean-up. Entries that are referenced or name no managed file
// are dropped either way. Runs its own "BEGIN IMMEDIATE" transaction: never
// call it inside another one.
void clean_files(Conn& conn);

// The operation deleteAsset: deletes the asset in its own transaction, then
// runs the clean-up of queued files.
void delete_asset(Conn& conn, std::string_view asset_id);

// The detach-marker key of an asset: "detached:" followed by its id.
std::string detached_key(std::string_view asset_id);

}  // namespace db
