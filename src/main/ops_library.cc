#include "main/ops_library.h"

#include "db/jobs.h"
#include "db/search.h"
#include "db/settings.h"
#include "main/import.h"
#include "main/snapshot.h"
#include "media/managed.h"

namespace app {
namespace {

std::int64_t queued_files(db::Conn& conn) {
  return conn.one("SELECT count(*) FROM pending_file_cleanup").integer(0);
}

}  // namespace

base::Json op_snapshot(OpContext& ctx) {
  auto since = base::opt_string(ctx.args, "since");
  if (!since) return snapshot(*ctx.conn, ctx.app, ctx.shell, ctx.cli_available);
  // The page names the state it last applied: an unchanged library costs a
  // comparison instead of every document.
  std::string mark = change_mark(*ctx.conn, ctx.cli_available);
  if (*since == mark) return {{"unchanged", true}, {"version", mark}};
  base::Json out = snapshot(*ctx.conn, ctx.app, ctx.shell, ctx.cli_available, SnapshotForm::Written);
  out["version"] = std::move(mark);
  return out;
}

base::Json op_job(OpContext& ctx) { return db::job(*ctx.conn, ctx.args); }

base::Json op_search(OpContext& ctx) { return db::search(*ctx.conn, val(ctx.args, "query")); }

base::Json op_detail(OpContext& ctx) { return db::detail(*ctx.conn, val(ctx.args, "assetId")); }

base::Json op_save_version(OpContext& ctx) { return db::version(*ctx.conn, ctx.args); }

base::Json op_auto_delete(OpContext& ctx) {
  bool enabled = base::req_bool(ctx.args, "enabled");
  db::set(*ctx.conn, "autoDelete", enabled ? "true" : "false");
  return nullptr;
}

base::Json op_remove_original(OpContext& ctx) {
  auto asset_id = val(ctx.args, "assetId");
  bool force = base::opt_true(ctx.args, "force");
  auto queued_before = force ? 0 : queued_files(*ctx.conn);
  media::discard_original(*ctx.conn, asset_id, force);
  // Files are only queued inside the transaction and deleted after the
  // commit: always after a forced removal, and after an automatic one when
  // it queued the original.
  ctx.clean_files_after_commit = force || queued_files(*ctx.conn) > queued_before;
  return nullptr;
}

base::Json op_delete_asset(OpContext& ctx) {
  auto guard = ctx.app.db();
  auto asset_id = val(ctx.args, "assetId");
  db::delete_asset(*guard, asset_id);
  return nullptr;
}

base::Json op_import(OpContext& ctx) { return import_file(ctx.app, ctx.shell.dialogs()); }

}  // namespace app
