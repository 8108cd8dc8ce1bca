#include "db/init.h"

#include <dirent.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "base/uuid.h"
#include "db/assets.h"
#include "db/grams.h"
#include "db/schema.h"
#include "db/settings.h"
#include "media/managed.h"

namespace db {

namespace {

bool analyses_know_chapters(Conn& conn) {
  auto stmt = conn.one("SELECT sql FROM sqlite_master WHERE type='table' AND name='asset_analyses'");
  return stmt.text(0).find("'chapters'") != std::string::npos;
}

// Rebuilds the search row of every asset that has none. One transaction for
// the whole backfill: after an upgrade that can be thousands of rows.
void backfill_search_index(Conn& conn) {
  std::vector<std::string> missing;
  {
    auto stmt = conn.prepare("SELECT id FROM assets EXCEPT SELECT c0 FROM assets_fts_content");
    while (stmt.step()) missing.push_back(stmt.text(0));
  }
  if (missing.empty()) return;
  Tx tx(conn);
  for (const auto& id : missing) index(conn, id);
  tx.commit();
}

std::string library_file(Conn& conn) {
  const char* name = sqlite3_db_filename(conn.handle(), "main");
  return name && *name ? name : "(memory)";
}

// SQLite's quick check, before anything is written: a damaged file must not
// take in more data, nor be "repaired" by the start-up steps below.
void check_intact(Conn& conn) {
  std::string problem;
  try {
    auto stmt = conn.prepare("PRAGMA quick_check(1)");
    if (stmt.step() && stmt.text(0) != "ok") problem = stmt.text(0);
  } catch (const base::Failure& f) {
    problem = f.what();
  }
  if (!problem.empty()) {
    base::fail("资料库文件已损坏，程序未启动，也未改动其中任何内容：" + library_file(conn) + "（" + problem +
               "）。请从备份恢复该文件后再启动。");
  }
}

// Whether the folder holds a file named like a managed media file.
bool holds_managed_files(const std::filesystem::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return false;
  bool found = false;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    auto dot = name.find('.');
    if (dot == std::string_view::npos) continue;
    auto stem = name.substr(0, dot);
    if (base::read_uuid(stem) == stem && media::extension_ok(name.substr(dot + 1))) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// A library with no tables is new. When its media folder already holds media,
// the library was lost (emptied or replaced) rather than never made: starting
// would bury that media under a fresh, empty library.
void check_not_lost(Conn& conn, const std::filesystem::path& default_media_dir) {
  if (conn.one("SELECT count(*) FROM sqlite_schema").integer(0) != 0) return;
  if (!holds_managed_files(default_media_dir)) return;
  base::fail("资料库文件是空的，但媒体文件夹里已有媒体文件，程序未启动：" + library_file(conn) + "，" +
             default_media_dir.string() + "。请从备份恢复资料库文件后再启动。");
}

}  // namespace

void init(Conn& conn, const std::filesystem::path& default_media_dir) {
  check_intact(conn);
  check_not_lost(conn, default_media_dir);
  run_script(conn, schema_script_1());
  run_script(conn, schema_script_2());

  if (!analyses_know_chapters(conn)) {
    Tx tx(conn);
    run_script(conn, analyses_migration());
    tx.commit();
  }
  run_script(conn, lookup_indexes());
  sync_grams(conn);

  {
    Tx tx(conn);
    repair_media(conn);
    tx.commit();
  }

  clean_files(conn);
  {
    std::vector<std::string> roots;
    auto stmt = conn.prepare("SELECT path FROM cache_roots");
    while (stmt.step()) roots.push_back(stmt.text(0));
    for (const auto& root : roots) media::remove_leftovers(root);
  }
  backfill_search_index(conn);

  if (!setting(conn, "cache")) set_cache(conn, default_media_dir);
}

}  // namespace db
