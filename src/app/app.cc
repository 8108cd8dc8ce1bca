/*
 * Works out where the program's files lie and opens its library there. The bundle identifier
 * selects the data folder, which is created before the database in it is opened, while the cache
 * folder is read from the database settings. Failures go through base::fail.
 */
#include "app/app.h"

#include "base/error.h"
#include "db/library_lock.h"
#include "db/settings.h"
#include "platform/folders.h"

namespace app {

std::filesystem::path App::cache() {
  std::optional<std::string> value;
  {
    // The inner block releases the guard before the missing value is reported.
    auto guard = db();
    value = db::setting(*guard, "cache");
  }
  if (!value) base::fail("Cache unavailable");
  return std::filesystem::path(*value);
}

std::string val(const base::Json& args, std::string_view key) {
  // A value that is absent or not a string gives the same "Missing" error.
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end() && it->is_string()) return it->get<std::string>();
  }
  base::fail("Missing " + std::string(key));
}

std::filesystem::path choose_data_dir(std::string_view bundle_identifier) {
  if (bundle_identifier == "com.marrowlake.desktop") return platform::user_data_dir() / "Marrowlake";
  return platform::app_local_data_dir(bundle_identifier);
}

std::filesystem::path library_file(const std::filesystem::path& data_dir) { return data_dir / "marrowlake.sqlite3"; }

void create_data_dir(const std::filesystem::path& data_dir) {
  std::error_code ec;
  // An existing folder is no error, so this can run at every start.
  std::filesystem::create_directories(data_dir, ec);
  if (ec) base::fail(ec.message());
}

db::Conn open_library_file(const std::filesystem::path& data_dir) {
  create_data_dir(data_dir);
  db::Conn conn = db::Conn::open(library_file(data_dir).string());
  db::share_library(conn);
  return conn;
}

std::filesystem::path ffmpeg_beside_executable() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) base::fail(ec.message());
  return self.parent_path() / "ffmpeg";
}

}  // namespace app
