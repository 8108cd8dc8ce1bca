// Writing assets and their comments into the configured Feishu Base tables:
// each record is created, or updated when the sync log knows it, over
// lark-cli (mode "cli") or the open API (mode "https").
#pragma once

#include <map>
#include <string>
#include <utility>

#include "app/app.h"
#include "base/json.h"
#include "feishu/api.h"

namespace feishu {

// The syncFeishu operation: FeishuSyncResult {created, updated, comments,
// mode}. Each record's log row is written as soon as the record is, so a
// batch that stops half-way (a failure, a crash) never loses a mapping and
// the next sync updates instead of duplicating. One sync runs at a time.
base::Json sync(app::App& app, const base::Json& args);
// The same against another open-API origin (tests).
base::Json sync(app::App& app, const base::Json& args, const OpenApi& api);

// The body of a record write shortened for the command line: the longest of
// the five long-text fields cut (with "…") while the body is over 28,000
// bytes, at most 8 times. Answers the compact JSON text.
std::string shorten_for_cli(base::Json body);

}  // namespace feishu
