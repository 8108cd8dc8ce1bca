// The one application state shared by the operations, the bridge workers,
// the hot-folder watcher and the downloads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/poison_lock.h"
#include "db/sqlite.h"

namespace app {

using DbLock = base::PoisonLock<db::Conn>;
using DbGuard = DbLock::Guard;

struct App {
  App(std::filesystem::path ffmpeg, db::Conn connection, std::uint16_t port)
      : ffmpeg_path(std::move(ffmpeg)), conn(std::move(connection), "Database unavailable"), bridge_port(port) {}

  std::filesystem::path ffmpeg_path;
  DbLock conn;
  std::uint16_t bridge_port;

  // The database lock; fails with "Database unavailable" once poisoned.
  DbGuard db() { return conn.lock(); }
  // The media folder (settings value "cache"); fails with "Cache unavailable"
  // when unset. Takes the lock itself: the caller must not hold it.
  std::filesystem::path cache();
};

// A required text argument: fails with "Missing " + key unless args is an
// object holding a JSON string under key. The text is returned as sent.
std::string val(const base::Json& args, std::string_view key);

// The library's data folder for a bundle identifier: "Marrowlake" in the
// user's application-data folder for exactly "com.marrowlake.desktop", else
// the shell's local data folder for that identifier.
std::filesystem::path choose_data_dir(std::string_view bundle_identifier);

// The library database file of a data folder: "marrowlake.sqlite3" in it.
std::filesystem::path library_file(const std::filesystem::path& data_dir);

// Creates the data folder with its parents.
void create_data_dir(const std::filesystem::path& data_dir);

// Creates the data folder and opens its library file with the program's
// connection settings (the schema is db::init's).
db::Conn open_library_file(const std::filesystem::path& data_dir);

// The executable "ffmpeg" beside the running program.
std::filesystem::path ffmpeg_beside_executable();

}  // namespace app
