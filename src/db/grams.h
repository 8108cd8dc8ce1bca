// A derived index for one- and two-character searches: every one- and
// two-character substring of each search row, as it stands in the joined
// text that the short-query LIKE reads. It only narrows the rows that the
// LIKE then confirms, so it may hold more than the LIKE finds, never less.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>

namespace db {

class Conn;

// The tokenizer that cuts the grams, registered on a connection; every
// connection that writes search rows needs it.
void register_gram_tokenizer(sqlite3* db);

// The joined text of a content row of the full-text table, exactly as the
// short-query LIKE joins it (c1..c4 are title, description, transcript and
// frame text).
inline constexpr std::string_view kGramText =
    "coalesce(c1,'')||coalesce(c2,'')||coalesce(c3,'')||coalesce(c4,'')";

// Drops the grams of deleted rows, then rebuilds the gram table when it is
// still out of step with the full-text table's rows (a new table, or rows
// written without it).
void sync_grams(Conn& conn);

// Drops the grams of the search rows that the asset-deletion trigger
// recorded, and the record. The trigger runs on any SQLite connection, also
// one without this tokenizer, so it only records; the program calls this in
// its own deletions and before it writes to the gram table.
void drop_deleted_grams(Conn& conn);

// Drops and adds the gram rows of one asset's search rows; the first goes
// before its search rows are deleted, the second after they are written.
void drop_grams(Conn& conn, std::string_view asset_id);
void add_grams(Conn& conn, std::string_view asset_id);

// The MATCH argument that finds the rows holding a query of one or two
// characters; none when the index cannot answer it (text that is not UTF-8,
// or a NUL, which ends the LIKE's text).
std::optional<std::string> gram_phrase(std::string_view query);

}  // namespace db
