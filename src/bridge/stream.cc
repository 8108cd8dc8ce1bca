#include "bridge/stream.h"

#include <filesystem>
#include <system_error>

#include "base/error.h"
#include "bridge/store_stream.h"
#include "db/assets.h"
#include "db/settings.h"
#include "app/app.h"
#include "media/managed.h"

namespace bridge {
namespace {

namespace fs = std::filesystem;

constexpr const char* kInsertMedia =
    "INSERT INTO media VALUES(?,?,?,?) ON CONFLICT(platform,work_id,idx) DO NOTHING";

// Whether the row for this work and index names a file that is still a
// managed file. A database error counts as unusable too.
bool existing_usable(db::Conn& conn, const StreamIdentity& id, std::string& old_path) {
  auto stmt = conn.prepare("SELECT path FROM media WHERE platform=? AND work_id=? AND idx=?");
  stmt.bind_all(id.platform, id.work_id, static_cast<int>(id.index));
  if (!stmt.step()) return true;  // no row: nothing to replace
  old_path = stmt.text(0);
  try {
    media::safe(conn, fs::path(old_path));
    return true;
  } catch (const base::Failure&) {
    return false;
  }
}

// Records the stored file as the work's media at the index, inside the
// caller's transaction. Returns whether the file is now in use; `replaced`
// tells that an unusable earlier row gave way to it.
bool record(db::Conn& conn, const StreamIdentity& id, const fs::path& stored, bool& replaced) {
  const std::string path = stored.string();
  int added = conn.run(kInsertMedia, id.platform, id.work_id, static_cast<int>(id.index), path);
  std::string old_path;
  if (added == 0 && !existing_usable(conn, id, old_path)) {
    // The first file of a work and index normally stays. One whose file is
    // gone or no longer a managed file would leave the work without its
    // original for good while the upload is thrown away, so the upload takes
    // its place and the old path goes to the clean-up queue.
    conn.run("INSERT OR IGNORE INTO pending_file_cleanup VALUES(?)", old_path);
    conn.run("DELETE FROM media WHERE platform=? AND work_id=? AND idx=?", id.platform, id.work_id,
             static_cast<int>(id.index));
    added = conn.run(kInsertMedia, id.platform, id.work_id, static_cast<int>(id.index), path);
    replaced = added == 1;
  }
  // The work has an original again: none of its assets stays detached.
  conn.run("DELETE FROM settings WHERE key IN (SELECT 'detached:'||id FROM assets WHERE platform=? AND work_id=?)",
           id.platform, id.work_id);
  db::repair_media(conn, db::Work{id.platform, id.work_id}, id.title);
  return added == 1;
}

}  // namespace

base::Json stream_route(app::App& app, Request& request) {
  StreamIdentity id = read_stream_headers(request);
  if (request.content_length && *request.content_length > kStreamLimit) base::fail("Media too large");
  fs::path folder = app.cache();
  // Written straight from the connection, without the lock.
  media::Staged staged = store_stream(request.body, folder, id.extension, kStreamLimit);
  if (request.content_length && staged.size() != *request.content_length) base::fail("Incomplete stream");

  bool kept = false;
  bool replaced = false;
  std::optional<std::string> failure;
  {
    auto db = app.db();
    fs::path stored = staged.place(*db);
    try {
      db::Tx tx(*db);
      kept = record(*db, id, stored, replaced);
      if (kept) media::claim(*db, stored);
      tx.commit();
    } catch (const base::Failure& f) {
      kept = false;
      failure = f.what();
    }
  }
  // A file not in use is still queued; the clean-up deletes it, as it does
  // the file an upload replaced. Best effort: the queue is also worked
  // through at every start.
  if (!kept || replaced) {
    try {
      auto db = app.db();
      db::clean_files(*db);
    } catch (const base::Failure&) {
    }
  }
  if (failure) base::fail(*failure);
  return {{"stored", true}};
}

}  // namespace bridge
