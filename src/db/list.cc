/*
 * Runs a query and gathers its first column into a JSON array, checking the parameter count before
 * the first step.
 */
#include "db/list.h"

#include "base/error.h"

namespace db {

namespace {

void check_parameter_count(const Stmt& stmt, int given) {
  // SQLite reads a parameter that was not bound as NULL, so a query given too few values would run
  // and could quietly match nothing. The count is that of the highest parameter index, so ?1
  // written twice still needs one value.
  int needed = sqlite3_bind_parameter_count(stmt.handle());
  if (needed != given) {
    base::fail("Wrong number of query parameters: given " + std::to_string(given) + ", needed " +
               std::to_string(needed));
  }
}

base::Json collect(Stmt& stmt) {
  base::Json out = base::Json::array();
  while (stmt.step()) {
    switch (sqlite3_column_type(stmt.handle(), 0)) {
      case SQLITE_NULL:
        out.push_back(nullptr);
        break;
      case SQLITE_INTEGER:
        out.push_back(stmt.integer(0));
        break;
      case SQLITE_FLOAT:
        out.push_back(stmt.real(0));
        break;
      default:  // TEXT and BLOB hold JSON text
        out.push_back(base::parse_json(stmt.text(0)));
    }
  }
  return out;
}

}  // namespace

base::Json list(Conn& conn, std::string_view query) {
  Stmt stmt = conn.prepare(query);
  check_parameter_count(stmt, 0);
  return collect(stmt);
}

base::Json list(Conn& conn, std::string_view query, std::string_view param) {
  Stmt stmt = conn.prepare(query);
  check_parameter_count(stmt, 1);
  stmt.bind(1, param);
  return collect(stmt);
}

}  // namespace db
