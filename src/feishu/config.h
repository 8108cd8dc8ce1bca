// The Feishu synchronisation settings: the channel, the Base and its tables,
// the app credentials for the open API, and automatic sync. The App Secret
// lives in the platform's credential store, never in the settings row.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "db/sqlite.h"
#include "platform/secret_store.h"

namespace feishu {

struct Config {
  std::string mode = "cli";  // "cli" (through lark-cli) or "https" (open API)
  std::string base_token;
  std::string asset_table_id;
  std::string comment_table_id;  // empty: comments are not synchronised
  std::string app_id;
  std::string app_secret;
  bool auto_sync = true;
};

// The credential store holding the App Secret: the Secret Service entry of
// the program unless another store was set (tests use an in-memory one).
platform::SecretStore& secret_store();
void use_secret_store(platform::SecretStore* store);

// The stored configuration with its secret; nothing when none is stored. A
// row that is not a JSON document counts as not configured, so one bad row
// cannot break the interface; the next save replaces it.
std::optional<Config> load_config(db::Conn& conn);

// Validates the saveFeishuConfig arguments and stores them: the settings row
// first, then the secret, so a failed store ends the caller's transaction
// with the row rolled back. The caller holds the lock inside a transaction.
base::Json save_config(db::Conn& conn, const base::Json& args, bool cli_available);

// FeishuSummary {mode, baseToken, assetTableId, commentTableId, appId,
// hasSecret, autoSync, cliAvailable}. Never reads the secret itself, so it
// never waits on a keyring prompt.
base::Json summary(db::Conn& conn, bool cli_available);

}  // namespace feishu
