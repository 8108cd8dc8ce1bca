// Long lists of JSON documents read from the library, with the JSON parsing
// spread over worker threads while SQLite steps through the rows.
#pragma once

#include <functional>
#include <string_view>

#include <vector>

#include "base/json.h"
#include "base/json_canonical.h"
#include "db/sqlite.h"

namespace app {

// The order of a list: as the query returns its rows; or by the query's
// column 1 descending, then its column 2 (the rows' rowid) descending, as
// "ORDER BY <column 1> DESC, rowid DESC" orders them. Sorting the rows here,
// where they are held anyway, spares SQLite carrying every document through
// its sorter.
enum class RowOrder { AsQueried, ByKeyDescending };

// The same answer as db::list(conn, query): column 0 of every row, TEXT
// parsed as JSON, numbers as numbers, NULL as null; the first failing row
// ends the call with its failure. Only the calling thread touches the
// connection.
base::Json document_list(db::Conn& conn, std::string_view query, RowOrder order = RowOrder::AsQueried);

// The same list for an answer on its way out: each text row stays text,
// rewritten in the writer's form (base::raw_json), never built into a tree.
// `wanted` names top-level keys whose texts the caller needs; their values
// come back per row, in row order (a row that is not text gives none).
// `on_row`, when given, is run with each text row's wanted texts as soon as
// the row is rewritten, on whichever thread rewrote it (so it must not touch
// the connection), before the list is complete.
struct RawList {
  base::Json list;
  std::vector<base::WantedTexts> wanted;
};
using RowTexts = std::function<void(const base::WantedTexts&)>;
RawList document_list_raw(db::Conn& conn, std::string_view query, const std::vector<std::string_view>& wanted = {},
                          RowOrder order = RowOrder::AsQueried, const RowTexts& on_row = {});

// The list for an answer on its way out when its texts are JSON that SQLite
// built (json_object and the like): each text row goes out as SQLite wrote
// it (base::raw_json_text), neither parsed nor rewritten, so its key order
// is SQLite's and nothing can be read from it.
base::Json document_list_as_built(db::Conn& conn, std::string_view query, RowOrder order = RowOrder::AsQueried);

}  // namespace app
