// Handlers of the publishing operations: the draft box, staging a draft for
// the browser extension, and opening creator centres.
#pragma once

#include "base/json.h"
#include "main/execute.h"

namespace app {

// Class T.
base::Json op_save_publish_draft(OpContext& ctx);
base::Json op_delete_publish_draft(OpContext& ctx);
base::Json op_mark_publish_draft_status(OpContext& ctx);

// Class L: holds the lock through staging and opening the publish page.
base::Json op_prepare_creator_draft(OpContext& ctx);

// Class N: touches no database.
base::Json op_open_creator_center(OpContext& ctx);

}  // namespace app
