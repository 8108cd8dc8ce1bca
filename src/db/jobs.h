// Cloud jobs, transcript versions and the asset detail: the bookkeeping of
// the interface's resumable cloud workflows. Every function runs inside the
// caller's transaction with the database lock held; none begins or commits.
#pragma once

#include <span>
#include <string_view>

#include "base/json.h"
#include "db/sqlite.h"

namespace db {

// Records a cloud job under its idempotency key {assetId, type, key, status,
// checkpoint?} and returns its JobDocument. A completed job stays as it is.
base::Json job(Conn& conn, const base::Json& args);

// Stores a transcript version {assetId, kind, engineName, fullText, segments,
// parentVersionId?, ocr?, jobKey?}, completes the named job and returns the
// AssetDetail. A save naming an already completed job writes nothing.
base::Json version(Conn& conn, const base::Json& args);

// AssetDetail {versions, ocr, analyses, comments} of one asset; an unknown id
// gives four empty arrays.
base::Json detail(Conn& conn, std::string_view asset_id);

// The detail's four queries (key, statement with one "?" for the asset id),
// in the order they run.
struct DetailQuery {
  std::string_view key;
  std::string_view sql;
};
std::span<const DetailQuery> detail_queries();

}  // namespace db
