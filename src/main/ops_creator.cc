/*
 * Connects the publishing operations to the creator module and the desktop's opener. The draft
 * handlers work on the connection execute gives them, while preparing a draft takes the database
 * itself, stages the draft, opens the publish page and may then show the media file.
 */
#include "main/ops_creator.h"

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"
#include "creator/accounts.h"
#include "creator/drafts.h"
#include "main/open_local.h"
#include "main/open_url.h"
#include "media/managed.h"

namespace app {
namespace {

void open_page(OpContext& ctx, const std::string& url) { open_url(ctx.shell.opener(), url); }

// Shows a file in its folder; whether that worked.
bool reveal(OpContext& ctx, const std::filesystem::path& file) {
  try {
    // The qualifier is needed: a plain reveal would find only the function being defined here.
    app::reveal(ctx.shell.opener(), file);
    return true;
  } catch (const base::Failure&) {
    return false;
  }
}

}  // namespace

base::Json op_save_publish_draft(OpContext& ctx) { return creator::save_draft(*ctx.conn, ctx.args); }

base::Json op_delete_publish_draft(OpContext& ctx) {
  creator::delete_draft(*ctx.conn, val(ctx.args, "id"));
  return nullptr;
}

base::Json op_mark_publish_draft_status(OpContext& ctx) {
  std::string id = val(ctx.args, "id");
  creator::mark_draft_status(*ctx.conn, id, val(ctx.args, "status"));
  return nullptr;
}

base::Json op_prepare_creator_draft(OpContext& ctx) {
  std::string platform = val(ctx.args, "platform");
  auto type = base::opt_string(ctx.args, "publishType");
  // Worked out before the database is taken, so a failure here leaves no draft staged.
  std::string url = creator::publish_url(platform, type ? std::optional<std::string_view>(*type) : std::nullopt);
  bool reveal_media = base::req_bool(ctx.args, "revealMedia");

  std::optional<std::filesystem::path> original;
  {
    auto guard = ctx.app.db();
    db::Conn& conn = *guard;
    // Staged before the page opens, so the draft is already there when the page loads.
    creator::stage(conn, ctx.args);
    try {
      open_page(ctx, url);
    } catch (const base::Failure&) {
      // Nothing waits for the draft on a page that never opened.
      conn.run("DELETE FROM settings WHERE key=?", creator::pending_key(platform));
      throw;
    }
    if (auto asset = base::opt_string(ctx.args, "assetId"); reveal_media && asset) {
      try {
        original = media::original(conn, *asset);
      } catch (const base::Failure&) {
      }
    }
  }
  // The database is released by now, so a slow file manager holds nobody up. The answer is false
  // when no reveal was asked for, no asset was named, no original was found or showing it failed;
  // none of these fails the operation.
  return {{"revealed", original ? reveal(ctx, *original) : false}};
}

base::Json op_open_creator_center(OpContext& ctx) {
  open_page(ctx, creator::urls(val(ctx.args, "platform")));
  return nullptr;
}

}  // namespace app
