// Asset documents: the layer-aware upsert, the search row, captured comments
// and placeholder assets for media that arrived before any capture.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "db/sqlite.h"

namespace db {

// Stores one AssetDocument input (merging it into the asset of the same work
// in the same collection) and returns the asset id. Runs inside the caller's
// transaction; on failure the caller rolls back.
std::string asset(Conn& conn, const base::Json& input);

// Rebuilds the asset's full-text row.
void index(Conn& conn, std::string_view asset_id);

// Stores captured comments (a JSON array of CapturedComment) of one platform.
void comments(Conn& conn, std::string_view platform, const base::Json& list);

struct Work {
  std::string platform;
  std::string work_id;
};

// Gives every browser original that no asset claims a placeholder asset,
// optionally for one work only and with the work's title.
void repair_media(Conn& conn, const std::optional<Work>& only = std::nullopt,
                  const std::optional<std::string>& title = std::nullopt);

}  // namespace db
