// Handlers of the library operations: the snapshot, cloud jobs, transcript
// versions, the detail, search, the two settings-like switches, removal of
// an original or an asset, and local-file import.
#pragma once

#include "base/json.h"
#include "main/execute.h"

namespace app {

// Class T: run on ctx.conn inside execute's transaction.
base::Json op_snapshot(OpContext& ctx);
base::Json op_job(OpContext& ctx);
base::Json op_search(OpContext& ctx);
base::Json op_detail(OpContext& ctx);
base::Json op_auto_delete(OpContext& ctx);
base::Json op_save_version(OpContext& ctx);
base::Json op_remove_original(OpContext& ctx);

// Class L: takes the lock itself and holds it through the deletion.
base::Json op_delete_asset(OpContext& ctx);

// Class N: dialog first, copy without the lock, then its own transaction.
base::Json op_import(OpContext& ctx);

}  // namespace app
