/*
 * Wraps SQLite connections, statements and transactions so that handles are released by scope and
 * failures surface as exceptions. A connection hands out statements either freshly prepared or
 * lent from a small store keyed by their SQL text; a lent one goes back to the store when its Stmt
 * ends, while a fresh one is finalized. Callers bind, step until false and read columns between
 * steps. Transactions borrow their BEGIN and COMMIT from that store and roll back on scope exit
 * unless commit() ran.
 */
#include "db/sqlite.h"

#include <utility>
#include <vector>

#include "base/error.h"
#include "db/grams.h"

namespace db {

namespace {
// Iterative, so a value built deeper than any parser allows cannot overflow
// the stack while it is being measured.
bool nested_deeper_than(const base::Json& value, int limit) {
  // Depth counts the containers around a node, and an empty one counts too: with limit 1, [1]
  // passes, but in [[]] the inner array sits at depth 1 and 1+1 exceeds the limit.
  std::vector<std::pair<const base::Json*, int>> stack{{&value, 0}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (!node->is_structured()) continue;
    if (depth + 1 > limit) return true;
    for (const auto& child : *node) stack.emplace_back(&child, depth + 1);
  }
  return false;
}
}  // namespace

std::string json_text(const base::Json& value) {
  if (nested_deeper_than(value, kMaxStoredJsonDepth)) base::fail("JSON nesting too deep");
  return base::dump_json(value);
}

Conn Conn::open(const std::string& path) {
  sqlite3* h = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &h,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite usually hands back a handle even when opening fails, so the details are read from it
  // before it is closed; without a handle only the result code is left to describe the error.
  if (rc != SQLITE_OK) {
    Error error(h ? sqlite3_errmsg(h) : sqlite3_errstr(rc), h ? sqlite3_extended_errcode(h) : rc,
                h ? sqlite3_system_errno(h) : 0);
    sqlite3_close(h);
    throw error;
  }
  sqlite3_extended_result_codes(h, 1);
  sqlite3_busy_timeout(h, 5000);
  // The Conn owns the handle before the tokenizer is registered, so an exception there still
  // closes it.
  Conn conn(h);
  register_gram_tokenizer(h);
  return conn;
}

namespace {
// Texts kept per connection at most; reuse is meant for a fixed few.
constexpr std::size_t kMostKept = 32;
}  // namespace

// Entries live on the heap, so a lent Stmt's pointer to its entry stays valid when the store
// moves. The source keeps a null handle, which its destructor can close as a no-op.
Conn::Conn(Conn&& other) noexcept
    : h_(std::exchange(other.h_, nullptr)), kept_(std::move(other.kept_)), watched_(std::exchange(other.watched_, {})) {}

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    drop_kept();
    sqlite3_close_v2(h_);
    h_ = std::exchange(other.h_, nullptr);
    kept_ = std::move(other.kept_);
    watched_ = std::exchange(other.watched_, {});
  }
  return *this;
}

Conn::~Conn() {
  drop_kept();
  sqlite3_close_v2(h_);
}

// A statement still lent out is left to its Stmt, which finalizes it when
// done: until then sqlite3_close_v2 waits for it and close() fails.
void Conn::drop_kept() {
  for (auto& entry : kept_) {
    if (entry->lent) {
      entry->orphaned = true;
      (void)entry.release();
    } else {
      sqlite3_finalize(entry->stmt);
    }
  }
  kept_.clear();
}

bool Conn::close() {
  if (!h_) return true;
  drop_kept();
  // Fails while a statement is still outstanding; the handle is then kept, so close() can be tried
  // again once that statement is gone.
  if (sqlite3_close(h_) != SQLITE_OK) return false;
  h_ = nullptr;
  return true;
}

Stmt Conn::reuse(std::string_view sql) {
  for (auto& entry : kept_) {
    if (entry->sql != sql) continue;
    // One prepared statement cannot serve two users at once, so a nested request for the same text
    // gets its own, finalized after use.
    if (entry->lent) return prepare(sql);
    entry->lent = true;
    Stmt stmt(h_, entry->stmt);
    stmt.kept_ = entry.get();
    return stmt;
  }
  if (kept_.size() >= kMostKept) return prepare(sql);
  auto entry = std::make_unique<KeptStmt>();
  entry->sql = std::string(sql);
  if (sqlite3_prepare_v3(h_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &entry->stmt,
                         nullptr) != SQLITE_OK) {
    fail_last();
  }
  entry->lent = true;
  Stmt stmt(h_, entry->stmt);
  stmt.kept_ = kept_.emplace_back(std::move(entry)).get();
  return stmt;
}

void fail_with(sqlite3* db, const std::string& message) {
  throw Error(message, sqlite3_extended_errcode(db), sqlite3_system_errno(db));
}

void Conn::fail_last() const { fail_with(h_, sqlite3_errmsg(h_)); }

void Conn::exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(h_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string message = err ? err : sqlite3_errmsg(h_);
    sqlite3_free(err);
    fail_with(h_, message);
  }
}

std::int64_t Conn::data_version() { return one("PRAGMA data_version").integer(0); }

void Conn::watch_others(bool again) {
  // The first call sets the baseline and later ones keep it unless asked to renew it.
  if (!watched_ || again) watched_ = data_version();
}

// With no baseline yet the answer is true, the cautious one. SQLite's data_version moves on
// commits by other connections, not on this connection's own.
bool Conn::others_committed() { return !watched_ || data_version() != *watched_; }

Stmt Conn::prepare(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  // Only the first statement in the text is compiled; whatever follows it is ignored.
  if (sqlite3_prepare_v2(h_, sql.data(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK) fail_last();
  return Stmt(h_, s);
}

namespace {
void check_bind(sqlite3* db, int rc) {
  if (rc != SQLITE_OK) fail_with(db, sqlite3_errmsg(db));
}
}  // namespace

Stmt& Stmt::bind(int i, Null) {
  check_bind(db_, sqlite3_bind_null(s_, i));
  return *this;
}
Stmt& Stmt::bind(int i, std::int64_t v) {
  check_bind(db_, sqlite3_bind_int64(s_, i, v));
  return *this;
}
Stmt& Stmt::bind(int i, double v) {
  check_bind(db_, sqlite3_bind_double(s_, i, v));
  return *this;
}
Stmt& Stmt::bind(int i, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text may end before the
  // statement runs.
  check_bind(db_, sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}
Stmt& Stmt::bind(int i, const base::Json& v) {
  switch (v.type()) {
    case base::Json::value_t::null:
    case base::Json::value_t::discarded:
      return bind(i, Null{});
    case base::Json::value_t::boolean:
      return bind(i, v.get<bool>());
    case base::Json::value_t::number_integer:
      return bind(i, v.get<std::int64_t>());
    case base::Json::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      // SQLite integers are signed 64-bit: 9223372036854775807 still binds as an integer,
      // 9223372036854775808 as a double, which may lose low digits for larger values.
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) return bind(i, static_cast<std::int64_t>(u));
      return bind(i, static_cast<double>(u));
    }
    case base::Json::value_t::number_float:
      return bind(i, v.get<double>());
    case base::Json::value_t::string:
      return bind(i, std::string_view(v.get_ref<const std::string&>()));
    default:
      return bind(i, json_text(v));
  }
}

bool Stmt::step() {
  // Stepping a finished statement again would make SQLite restart it, running an INSERT twice;
  // reset() lifts this stop.
  if (done_) return false;
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) {
    done_ = true;
    return false;
  }
  Error error(sqlite3_errmsg(db_), sqlite3_extended_errcode(db_), sqlite3_system_errno(db_));
  sqlite3_reset(s_);
  throw error;
}

Stmt& Stmt::one() {
  if (!step()) base::fail(kNoRows);
  return *this;
}

Stmt::~Stmt() {
  if (!kept_) {
    sqlite3_finalize(s_);
  } else if (kept_->orphaned) {
    sqlite3_finalize(s_);
    delete kept_;
  } else {
    // Resetting before the return ends any open read and drops the bound values, so the next
    // borrower starts clean.
    reset();
    kept_->lent = false;
  }
}

void Stmt::reset() {
  done_ = false;
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
}

std::string Stmt::text(int col) const { return std::string(text_view(col)); }

std::string_view Stmt::text_view(int col) const {
  // The text is fetched before its length, because fetching may convert the value and change its
  // byte count. The view lasts only until the next step, reset or finalization.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
  if (!p) return {};
  return {p, static_cast<std::size_t>(sqlite3_column_bytes(s_, col))};
}

std::optional<std::string> Stmt::opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}

base::Json Stmt::json(int col) const {
  if (is_null(col)) return nullptr;
  return base::parse_json(text(col));
}

// Every write goes through here, so the two statements are kept prepared.
Tx::Tx(Conn& conn, const char* begin) : conn_(conn) { conn_.reuse(begin).step(); }

Tx::~Tx() {
  if (!done_) rollback_quietly(conn_);
}

void Tx::commit() {
  try {
    conn_.reuse("COMMIT").step();
  } catch (...) {
    // A failed COMMIT, for example on a busy database, can leave the transaction open, so it is
    // rolled back here and the destructor has nothing left to do.
    done_ = true;
    rollback_quietly(conn_);
    throw;
  }
  done_ = true;
  if (conn_.in_transaction()) rollback_quietly(conn_);
}

void rollback_quietly(Conn& conn) {
  // SQLite ends the transaction itself on some errors, hence the check; the result is ignored so
  // that an error already under way is not replaced.
  if (conn.in_transaction()) sqlite3_exec(conn.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace db
