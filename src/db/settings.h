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

// Deletes the queued files that nothing references any longer, when no
// other process has the library open (SoleUse, db/library_lock.h);
// otherwise they stay queued for a later clean-up. Entries that are
// referenced or name no managed file are dropped either way. Runs its own "BEGIN IMMEDIATE" transaction: never
// call it inside another one.
void clean_files(Conn& conn);

// The operation deleteAsset: deletes the asset in its own transaction, then
// runs the clean-up of queued files.
void delete_asset(Conn& conn, std::string_view asset_id);

// The detach-marker key of an asset: "detached:" followed by its id.
std::string detached_key(std::string_view asset_id);

}  // namespace db
