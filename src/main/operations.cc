// The operation table: every operation of the `marrowlake` command, its lock
// class and its handler. A row without a handler answers "Unknown desktop
// command".
#include <array>

#include "bridge/pairing.h"
#include "cdn/ops.h"
#include "feishu/cli.h"
#include "hotfolder/ops.h"
#include "jianying/draft.h"
#include "main/execute.h"
#include "main/ops_capture.h"
#include "main/ops_creator.h"
#include "main/ops_feishu.h"
#include "main/ops_housekeeping.h"
#include "main/ops_library.h"
#include "media/ops.h"

namespace app {

// Forwards to the Feishu module under a name in app. execute.cc declares this function by hand,
// not through a header, so a change of signature here must be repeated there.
bool cli_available_cached() { return feishu::cli_available_cached(); }

namespace {
using enum LockClass;

// The second column decides how execute runs the row. For T it holds the database, opens a
// transaction, sets ctx.conn and commits after the handler returns; "job" runs this way. For L and
// N it calls the handler directly and sets no connection, so "media" or "prepareCreatorDraft" must
// go through ctx.app.db() for one. execute itself treats L and N alike. Moving a row between T and
// the others therefore means changing its handler too. Names are searched from the top and the
// first match wins, so a repeated name would hide the later row.
constexpr std::array kOperations{
    // Run inside the transaction.
    Operation{"snapshot", T, op_snapshot},
    Operation{"job", T, op_job},
    Operation{"pair", T, bridge::op_pair},
    Operation{"search", T, op_search},
    Operation{"detail", T, op_detail},
    Operation{"glossary", T, op_glossary},
    Operation{"autoDelete", T, op_auto_delete},
    Operation{"savePersona", T, op_save_persona},
    Operation{"saveVersion", T, op_save_version},
    Operation{"acceptRules", T, op_accept_rules},
    Operation{"saveAnalysis", T, op_save_analysis},
    Operation{"applyCapture", T, op_apply_capture},
    Operation{"deletePersona", T, op_delete_persona},
    Operation{"hotFolderClear", T, op_hot_folder_clear},
    Operation{"removeOriginal", T, op_remove_original},
    Operation{"savePublishDraft", T, op_save_publish_draft},
    Operation{"saveFeishuConfig", T, op_save_feishu_config},
    Operation{"deletePublishDraft", T, op_delete_publish_draft},
    Operation{"unbindCreatorAccount", T, op_unbind_creator_account},
    Operation{"markPublishDraftStatus", T, op_mark_publish_draft_status},
    // Outside the transaction.
    Operation{"media", N, op_media},
    Operation{"import", N, op_import},
    Operation{"syncFeishu", N, op_sync_feishu},
    Operation{"cacheCover", N, op_cache_cover},
    Operation{"saveExport", N, op_save_export},
    Operation{"cachePick", L, op_cache_pick},
    Operation{"openCache", L, op_open_cache},
    Operation{"checkUpdate", N, op_check_update},
    Operation{"deleteAsset", L, op_delete_asset},
    Operation{"saveOriginal", L, op_save_original},
    Operation{"hotFolderPick", L, op_hot_folder_pick},
    Operation{"hotFolderScan", N, op_hot_folder_scan},
    Operation{"openHotFolder", L, op_open_hot_folder},
    Operation{"openUpdateUrl", N, op_open_update_url},
    Operation{"ensureOriginal", N, op_ensure_original},
    Operation{"revealOriginal", L, op_reveal_original},
    Operation{"feishuCliStatus", N, op_feishu_cli_status},
    Operation{"openOriginalPage", L, op_open_original_page},
    Operation{"openCreatorCenter", N, op_open_creator_center},
    Operation{"saveJianyingDraft", L, op_save_jianying_draft},
    Operation{"openCreatorProfile", N, op_open_creator_profile},
    Operation{"feishuCliBootstrap", N, op_feishu_cli_bootstrap},
    Operation{"feishuCliLoginStart", N, op_feishu_cli_login_start},
    Operation{"feishuCliResolveUrl", N, op_feishu_cli_resolve_url},
    Operation{"prepareCreatorDraft", L, op_prepare_creator_draft},
    Operation{"feishuCliLoginFinish", N, op_feishu_cli_login_finish},
    Operation{"openBundledExtension", N, op_open_bundled_extension},
};
// The array takes its size from the rows, so adding or removing an operation stops the build until
// this number is changed as well.
static_assert(kOperations.size() == 47);
}  // namespace

// The span points into the constant table, which lives as long as the program, so callers may keep
// pointers to its rows, as find in execute.cc does.
std::span<const Operation> operations() { return kOperations; }

}  // namespace app
