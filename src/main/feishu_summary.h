// The Feishu synchronisation as the snapshot reports it.
#pragma once

#include "base/json.h"
#include "db/sqlite.h"

namespace app {

// FeishuSummary {mode, baseToken, assetTableId, commentTableId, appId,
// hasSecret, autoSync, cliAvailable}.
base::Json feishu_summary(db::Conn& conn, bool cli_available);

}  // namespace app
