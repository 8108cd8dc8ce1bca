// A thin RAII layer over SQLite: one connection, prepared statements with
// positional "?" parameters, and a transaction guard that rolls back on every
// exit path. SQLite's own error text becomes the Failure message unchanged.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace db {

class Stmt;

// A statement Conn::reuse keeps, with its text; `lent` while a Stmt holds
// it. One dropped by its connection while lent is finalized and freed by
// that Stmt.
struct KeptStmt {
  std::string sql;
  sqlite3_stmt* stmt = nullptr;
  bool lent = false;
  bool orphaned = false;
};

// A failure SQLite reported: its text is the message; the call's extended
// result code and the operating system's error behind it (0 when none) come
// with it, for the few callers that tell one kind of failure from another.
class Error : public base::Failure {
 public:
  Error(const std::string& message, int code, int system_error)
      : base::Failure(message), code_(code), system_error_(system_error) {}
  int code() const { return code_; }
  int system_error() const { return system_error_; }

 private:
  int code_;
  int system_error_;
};

// The failure of a single-row query that found no row.
inline constexpr const char* kNoRows = "Query returned no rows";

// Nesting allowed in a JSON document stored in the library. Views and queries
// embed stored documents a few levels deeper, and every reader parses with
// base::kMaxJsonDepth, so a stored document keeps that much headroom.
inline constexpr int kMaxStoredJsonDepth = base::kMaxJsonDepth - 32;

// The JSON text to store for a value (compact, sorted keys, invalid UTF-8
// replaced); fails with "JSON nesting too deep" beyond kMaxStoredJsonDepth.
std::string json_text(const base::Json& value);

class Conn {
 public:
  Conn() = default;
  // Read-write, create, URI names, no SQLite connection mutex, extended result
  // codes, busy time-out 5,000 ms.
  static Conn open(const std::string& path);
  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&& other) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  sqlite3* handle() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  // Closes the connection now; false (and still open, closed by the
  // destructor later) while a statement of it is unfinished.
  bool close();

  void exec(const char* sql);  // one or more statements, no parameters
  Stmt prepare(std::string_view sql);
  // The same, but prepared once per connection and kept for the next call
  // with the same text: for the statements every transaction and every
  // bridge request runs. Meant for fixed texts: past a few dozen texts, or
  // while the kept statement is still in use, this prepares as `prepare` does.
  Stmt reuse(std::string_view sql);
  bool in_transaction() const { return h_ && sqlite3_get_autocommit(h_) == 0; }
  std::int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(h_); }
  int changes() const { return sqlite3_changes(h_); }

  // Runs one statement with the given parameters; returns the number of rows changed.
  template <typename... Args>
  int run(std::string_view sql, const Args&... args);

  // Runs a single-row query and returns the statement positioned on its first
  // row; fails with kNoRows when there is none.
  template <typename... Args>
  Stmt one(std::string_view sql, const Args&... args);

  [[noreturn]] void fail_last() const;

  // Notes where the main database's data version stands (PRAGMA
  // data_version): it moves with every commit of another connection, never
  // with this one's own (except its switch to the write-ahead log). Only the
  // first call notes it, unless `again`.
  void watch_others(bool again = false);
  // Whether another connection has committed since watch_others(); true
  // when nothing was watched.
  bool others_committed();

 private:
  explicit Conn(sqlite3* h) : h_(h) {}
  void drop_kept();
  std::int64_t data_version();
  sqlite3* h_ = nullptr;
  std::vector<std::unique_ptr<KeptStmt>> kept_;
  std::optional<std::int64_t> watched_;
};

// A value bound to a parameter: NULL, integer, real or text. JSON objects and
// arrays are bound as their compact text.
struct Null {};

class Stmt {
 public:
  Stmt(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}
  Stmt(Stmt&& o) noexcept : db_(o.db_), s_(o.s_), kept_(o.kept_), done_(o.done_) {
    o.s_ = nullptr;
    o.kept_ = nullptr;
  }
  Stmt(const Stmt&) = delete;
  ~Stmt();

  Stmt& bind(int index, Null);
  Stmt& bind(int index, std::int64_t v);
  Stmt& bind(int index, int v) { return bind(index, static_cast<std::int64_t>(v)); }
  Stmt& bind(int index, double v);
  Stmt& bind(int index, bool v) { return bind(index, static_cast<std::int64_t>(v ? 1 : 0)); }
  Stmt& bind(int index, std::string_view v);
  Stmt& bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
  Stmt& bind(int index, const char* v) { return bind(index, std::string_view(v)); }
  // Scalars by type; objects and arrays as json_text (depth-checked).
  Stmt& bind(int index, const base::Json& v);
  template <typename T>
  Stmt& bind(int index, const std::optional<T>& v) {
    return v ? bind(index, *v) : bind(index, Null{});
  }

  template <typename... Args>
  Stmt& bind_all(const Args&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  // Steps once: true when a row is ready, false when done. Once done it stays
  // done until reset(): SQLite would start the statement over, and a loop
  // that steps again would see its rows (or its writes) a second time.
  // Fails with SQLite's text.
  bool step();
  // Steps to the first row; fails with kNoRows when there is none.
  Stmt& one();
  void reset();

  bool is_null(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
  std::int64_t integer(int col) const { return sqlite3_column_int64(s_, col); }
  double real(int col) const { return sqlite3_column_double(s_, col); }
  std::string text(int col) const;  // NULL gives ""
  // The same without a copy, valid until the statement steps or resets.
  std::string_view text_view(int col) const;
  std::optional<std::string> opt_text(int col) const;
  // A column holding JSON text, parsed with the depth cap; NULL gives null.
  base::Json json(int col) const;

  sqlite3_stmt* handle() const { return s_; }

 private:
  friend class Conn;
  sqlite3* db_;
  sqlite3_stmt* s_;
  // Set for a statement lent by Conn::reuse: handed back reset, not finalized.
  KeptStmt* kept_ = nullptr;
  bool done_ = false;
};

template <typename... Args>
int Conn::run(std::string_view sql, const Args&... args) {
  Stmt s = prepare(sql);
  s.bind_all(args...);
  while (s.step()) {
  }
  return changes();
}

template <typename... Args>
Stmt Conn::one(std::string_view sql, const Args&... args) {
  Stmt s = prepare(sql);
  s.bind_all(args...);
  s.one();
  return s;
}

// Fails with the connection's last error as an Error, `message` as its text.
[[noreturn]] void fail_with(sqlite3* db, const std::string& message);

// "BEGIN DEFERRED" now; "ROLLBACK" on destruction unless commit() succeeded.
// A failed commit rolls back too, so no transaction is ever left open.
class Tx {
 public:
  explicit Tx(Conn& conn, const char* begin = "BEGIN DEFERRED");
  Tx(const Tx&) = delete;
  ~Tx();
  void commit();

 private:
  Conn& conn_;
  bool done_ = false;
};

// Rolls back whatever transaction is open, ignoring failures.
void rollback_quietly(Conn& conn);

}  // namespace db
