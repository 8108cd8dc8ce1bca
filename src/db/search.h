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
// ordered by asset id and then snippet. The query is used as given (not
// trimmed); a blank query answers [] without touching the database.
base::Json search(Conn& conn, std::string_view query);

// The statement a non-blank query runs and its first parameter (the FTS5
// phrase or the LIKE pattern); the second parameter is the query itself.
struct SearchStatement {
  const std::string& sql;
  std::string pattern;
};
SearchStatement search_statement(std::string_view query);

}  // namespace db
