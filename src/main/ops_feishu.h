// Handlers of the Feishu operations: configuration, sign-in, Base set-up and
// record sync.
#pragma once

#include "app/op_context.h"
#include "base/json.h"

namespace app {

// Class T: validates and stores the configuration (the secret in the
// credential store).
base::Json op_save_feishu_config(OpContext& ctx);
// Class N: each of these runs lark-cli or the open API without the lock.
base::Json op_sync_feishu(OpContext& ctx);
base::Json op_feishu_cli_status(OpContext& ctx);
base::Json op_feishu_cli_login_start(OpContext& ctx);
base::Json op_feishu_cli_login_finish(OpContext& ctx);
base::Json op_feishu_cli_bootstrap(OpContext& ctx);
base::Json op_feishu_cli_resolve_url(OpContext& ctx);

}  // namespace app
