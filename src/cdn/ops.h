// Handlers of the operations ensureOriginal and cacheCover.
#pragma once

#include "base/json.h"
#include "app/op_context.h"

namespace app {

// Class N: the download locks only around its own database steps.
base::Json op_ensure_original(OpContext& ctx);
// Class N: also allows the cover's file in the asset-protocol scope.
base::Json op_cache_cover(OpContext& ctx);

}  // namespace app
