// Full-text search over the library: titles, descriptions, transcripts and
// on-screen text, answered as short snippets.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "db/sqlite.h"

namespace db {

inline constexpr int kMaxSearchHits = 100;

// SearchHit {assetId, title, text, startMs}: at most 100 distinct hits,
// ordered by the text of the hit object (so by asset id, then snippet). The
// query is used as given (not trimmed); a blank query, or one holding a NUL,
// answers [] without touching the database.
base::Json search(Conn& conn, std::string_view query);

// The same search as one statement over every preselected asset, with its
// two parameters: the FTS5 phrase or LIKE pattern, and the query itself.
// search() gives exactly its rows while visiting only the assets whose
// hits can still be among the first 100; this form is the yardstick that
// measurements compare it with.
struct SearchStatement {
  std::string sql;
  std::string pattern;
};
SearchStatement search_statement(std::string_view query);

}  // namespace db
