#include "db/init.h"

#include <string>
#include <vector>

#include "db/assets.h"
#include "db/grams.h"
#include "db/schema.h"
#include "db/settings.h"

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

}  // namespace

void init(Conn& conn, const std::filesystem::path& default_media_dir) {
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
  backfill_search_index(conn);

  if (!setting(conn, "cache")) set_cache(conn, default_media_dir);
}

}  // namespace db
