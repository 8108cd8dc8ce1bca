/*
 * Passes each operation on to the feishu module, taking what it needs from ctx: the connection,
 * the App, the arguments or the shell. Whatever JSON the module returns is the answer, unchanged.
 */
#include "main/ops_feishu.h"

#include "feishu/config.h"
#include "feishu/login.h"
#include "feishu/setup.h"
#include "feishu/sync.h"
#include "main/open_url.h"

namespace app {

base::Json op_save_feishu_config(OpContext& ctx) { return feishu::save_config(*ctx.conn, ctx.args, ctx.cli_available); }

base::Json op_sync_feishu(OpContext& ctx) { return feishu::sync(ctx.app, ctx.args); }

base::Json op_feishu_cli_status(OpContext&) { return feishu::feishu_cli_status(); }

base::Json op_feishu_cli_login_start(OpContext& ctx) {
  // The callback lets the sign-in code open a page without knowing the shell. It borrows ctx by
  // reference.
  return feishu::feishu_cli_login_start([&](const std::string& url) { open_url(ctx.shell.opener(), url); });
}

base::Json op_feishu_cli_login_finish(OpContext&) { return feishu::feishu_cli_login_finish(); }

base::Json op_feishu_cli_bootstrap(OpContext& ctx) {
  return feishu::feishu_cli_bootstrap(ctx.app, base::opt_string(ctx.args, "baseToken"));
}

base::Json op_feishu_cli_resolve_url(OpContext& ctx) { return feishu::feishu_cli_resolve_url(val(ctx.args, "url")); }

}  // namespace app
