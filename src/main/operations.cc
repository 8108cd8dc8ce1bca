// The operation table: every operation of the `marrowlake` command, its lock
// class and its handler. A row without a handler answers "Unknown desktop
// command".
#include <array>

#include "bridge/pairing.h"
#include "cdn/ops.h"
#include "hotfolder/ops.h"
#include "main/execute.h"
#include "main/ops_capture.h"
#include "main/ops_creator.h"
#include "main/ops_library.h"
#include "media/ops.h"

namespace app {

bool cli_available_cached() { return false; }

namespace {
using enum LockClass;

constexpr std::array kOperations{
    // Run inside the transaction.
    Operation{"snapshot", T, op_snapshot},
    Operation{"job", T, op_job},
    Operation{"pair", T, bridge::op_pair},
    Operation{"search", T, op_search},
    Operation{"detail", T, op_detail},
    Operation{"glossary", T, nullptr},
    Operation{"autoDelete", T, op_auto_delete},
    Operation{"savePersona", T, nullptr},
    Operation{"saveVersion", T, op_save_version},
    Operation{"acceptRules", T, op_accept_rules},
    Operation{"saveAnalysis", T, nullptr},
    Operation{"applyCapture", T, op_apply_capture},
    Operation{"deletePersona", T, nullptr},
    Operation{"hotFolderClear", T, op_hot_folder_clear},
    Operation{"removeOriginal", T, op_remove_original},
    Operation{"savePublishDraft", T, op_save_publish_draft},
    Operation{"saveFeishuConfig", T, nullptr},
    Operation{"deletePublishDraft", T, op_delete_publish_draft},
    Operation{"unbindCreatorAccount", T, nullptr},
    Operation{"markPublishDraftStatus", T, op_mark_publish_draft_status},
    // Outside the transaction.
    Operation{"media", N, op_media},
    Operation{"import", N, op_import},
    Operation{"syncFeishu", N, nullptr},
    Operation{"cacheCover", N, op_cache_cover},
    Operation{"saveExport", N, nullptr},
    Operation{"cachePick", L, nullptr},
    Operation{"openCache", L, nullptr},
    Operation{"checkUpdate", N, nullptr},
    Operation{"deleteAsset", L, op_delete_asset},
    Operation{"saveOriginal", L, nullptr},
    Operation{"hotFolderPick", L, op_hot_folder_pick},
    Operation{"hotFolderScan", N, op_hot_folder_scan},
    Operation{"openHotFolder", L, nullptr},
    Operation{"openUpdateUrl", N, nullptr},
    Operation{"ensureOriginal", N, op_ensure_original},
    Operation{"revealOriginal", L, nullptr},
    Operation{"feishuCliStatus", N, nullptr},
    Operation{"openOriginalPage", L, nullptr},
    Operation{"openCreatorCenter", N, op_open_creator_center},
    Operation{"saveJianyingDraft", L, nullptr},
    Operation{"openCreatorProfile", N, nullptr},
    Operation{"feishuCliBootstrap", N, nullptr},
    Operation{"feishuCliLoginStart", N, nullptr},
    Operation{"feishuCliResolveUrl", N, nullptr},
    Operation{"prepareCreatorDraft", L, op_prepare_creator_draft},
    Operation{"feishuCliLoginFinish", N, nullptr},
    Operation{"openBundledExtension", N, nullptr},
};
static_assert(kOperations.size() == 47);
}  // namespace

std::span<const Operation> operations() { return kOperations; }

}  // namespace app
