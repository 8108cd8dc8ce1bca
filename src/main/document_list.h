// Long lists of JSON documents read from the library, with the JSON parsing
// spread over worker threads while SQLite steps through the rows.
#pragma once

#include <string_view>

#include "base/json.h"
#include "db/sqlite.h"

namespace app {

// The same answer as db::list(conn, query): column 0 of every row, TEXT
// parsed as JSON, numbers as numbers, NULL as null; the first failing row
// ends the call with its failure. Only the calling thread touches the
// connection.
base::Json document_list(db::Conn& conn, std::string_view query);

}  // namespace app
