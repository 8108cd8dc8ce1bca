#include "db/init.h"

namespace db {

void init(Conn& conn, const std::filesystem::path& default_media_dir) {
  conn.exec("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;");
  conn.exec("CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY, value TEXT NOT NULL)");
}

}  // namespace db
