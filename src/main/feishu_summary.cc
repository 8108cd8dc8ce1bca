// TEMPORARY: the Feishu configuration cannot be saved yet, so the summary is
// always that of a library without one. Replace the body with the Feishu
// module's summary (stored configuration and secret) when it exists.
#include "main/feishu_summary.h"

namespace app {

base::Json feishu_summary(db::Conn&, bool cli_available) {
  return {
      {"mode", "cli"},
      {"baseToken", ""},
      {"assetTableId", ""},
      {"commentTableId", ""},
      {"appId", ""},
      {"hasSecret", false},
      {"autoSync", false},
      {"cliAvailable", cli_available},
  };
}

}  // namespace app
