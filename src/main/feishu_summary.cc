/*
 * Passes the connection and the availability flag on to feishu::summary.
 */
#include "main/feishu_summary.h"

#include "feishu/config.h"

namespace app {

base::Json feishu_summary(db::Conn& conn, bool cli_available) { return feishu::summary(conn, cli_available); }

}  // namespace app
