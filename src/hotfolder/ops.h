// Handlers of the hot-folder operations.
#pragma once

#include "base/json.h"
#include "app/op_context.h"

namespace app {

// Class L: the folder dialog first, the lock only while the folder is set,
// then one pass without settle time. {hotFolder, imported}; null when the
// dialog was cancelled.
base::Json op_hot_folder_pick(OpContext& ctx);
// Class N: one pass without settle time: {imported}.
base::Json op_hot_folder_scan(OpContext& ctx);
// Class T: forgets the hot folder.
base::Json op_hot_folder_clear(OpContext& ctx);

}  // namespace app
