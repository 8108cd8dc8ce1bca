// Preparing the Feishu Base the record sync writes into, through lark-cli as
// the signed-in user: creating the standard tables, and recognising them in
// a Base the user links to.
#pragma once

#include <optional>
#include <string>

#include "app/app.h"
#include "base/json.h"

namespace feishu {

// Creates a new Base with the asset table, or adds the asset table to the
// given Base; makes sure a comment table exists (a failure there only sets
// the warning); saves the configuration in command-line mode. Answers
// FeishuBootstrapResult {summary, baseUrl, warning}.
base::Json feishu_cli_bootstrap(app::App& app, const std::optional<std::string>& base_token);

// Resolves a Base link to its token and standard tables: FeishuResolvedBase
// {baseToken, tableId, assetTableId, commentTableId, compatible, tableNames}.
base::Json feishu_cli_resolve_url(const std::string& link);

}  // namespace feishu
