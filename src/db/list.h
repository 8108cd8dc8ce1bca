// List queries whose rows are JSON values.
#pragma once

#include <string_view>

#include "base/json.h"
#include "db/sqlite.h"

namespace db {

// Runs a query that takes no parameters and returns column 0 of every row, in
// row order, as a JSON array: TEXT and BLOB values are parsed as JSON (text
// that is not valid JSON fails the whole call), INTEGER and REAL become
// numbers, NULL becomes null. A query with parameters fails.
base::Json list(Conn& conn, std::string_view query);

// The same with exactly one text parameter bound to the first "?".
base::Json list(Conn& conn, std::string_view query, std::string_view param);

}  // namespace db
