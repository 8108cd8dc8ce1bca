// Handler of the operation `media`.
#pragma once

#include "base/json.h"
#include "app/op_context.h"

namespace app {

// Class N: extraction locks only around its own database steps.
base::Json op_media(OpContext& ctx);

}  // namespace app
