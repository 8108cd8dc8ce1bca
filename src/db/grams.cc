#include "db/grams.h"

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/text.h"
#include "db/sqlite.h"

namespace db {
namespace {

constexpr const char* kTokenizer = "marrowlake_grams";

// One character as SQLite's LIKE reads it, so that the grams cut the text
// where the LIKE does, malformed bytes included: a lead byte takes every
// continuation byte after it, and what decodes to an ASCII value, a
// surrogate or a non-character reads as U+FFFD.
std::uint32_t read_char(const unsigned char*& z, const unsigned char* end) {
  std::uint32_t c = *z++;
  if (c >= 0xC0) {
    c = c < 0xE0 ? c & 0x1F : c < 0xF0 ? c & 0x0F : c < 0xF8 ? c & 0x07 : c < 0xFC ? c & 0x03 : c < 0xFE ? c & 0x01 : 0;
    while (z < end && (*z & 0xC0) == 0x80) c = (c << 6) + (0x3F & *z++);
    if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) c = 0xFFFD;
  }
  return c;
}

// The LIKE folds ASCII letters only. Values beyond Unicode share one token:
// a shared token only lets the LIKE see more rows.
void append_token_char(std::string& out, std::uint32_t c) {
  if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
  base::append_utf8(out, c > 0x10FFFF ? U'\uFFFD' : static_cast<char32_t>(c));
}

using TokenFn = int (*)(void*, int, const char*, int, int, int);

// A document gives each of its characters and each pair of neighbours; a
// query (one or two characters) gives itself as one token. The LIKE's text
// ends at a NUL, so the grams do too.
int tokenize(Fts5Tokenizer*, void* ctx, int flags, const char* text, int size, TokenFn token) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text);
  const auto* end = begin;
  while (end < begin + size && *end) ++end;
  if ((flags & FTS5_TOKENIZE_QUERY) != 0) {
    std::string whole;
    for (const auto* z = begin; z < end;) append_token_char(whole, read_char(z, end));
    if (whole.empty()) return SQLITE_OK;
    return token(ctx, 0, whole.data(), static_cast<int>(whole.size()), 0, static_cast<int>(end - begin));
  }
  std::string gram;
  std::string previous;
  int previous_start = 0;
  for (const auto* z = begin; z < end;) {
    const int start = static_cast<int>(z - begin);
    std::string one;
    append_token_char(one, read_char(z, end));
    const int stop = static_cast<int>(z - begin);
    int rc = token(ctx, 0, one.data(), static_cast<int>(one.size()), start, stop);
    if (rc != SQLITE_OK) return rc;
    if (!previous.empty()) {
      gram = previous + one;
      rc = token(ctx, 0, gram.data(), static_cast<int>(gram.size()), previous_start, stop);
      if (rc != SQLITE_OK) return rc;
    }
    previous = std::move(one);
    previous_start = start;
  }
  return SQLITE_OK;
}

int create(void*, const char**, int, Fts5Tokenizer** out) {
  // The tokenizer keeps no state; FTS5 only needs a pointer that is not null.
  static int instance;
  *out = reinterpret_cast<Fts5Tokenizer*>(&instance);
  return SQLITE_OK;
}

void destroy(Fts5Tokenizer*) {}

// Rows are in step when the gram table holds exactly the full-text table's
// rowids (each gram row is written from its content row in the same
// transaction).
bool in_step(Conn& conn) {
  auto stmt = conn.one(
      "SELECT (SELECT count(*) FROM assets_fts_content)=(SELECT count(*) FROM assets_fts_grams_docsize) AND "
      "(SELECT total(id) FROM assets_fts_content)=(SELECT total(id) FROM assets_fts_grams_docsize)");
  return stmt.integer(0) != 0;
}

}  // namespace

void register_gram_tokenizer(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK) base::fail(sqlite3_errmsg(db));
  sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  if (!api) base::fail("FTS5 is not available");
  static fts5_tokenizer tokenizer = {create, destroy, tokenize};
  if (api->xCreateTokenizer(api, kTokenizer, nullptr, &tokenizer, nullptr) != SQLITE_OK) {
    base::fail(sqlite3_errmsg(db));
  }
}

void drop_deleted_grams(Conn& conn) {
  if (conn.reuse("SELECT EXISTS(SELECT 1 FROM gram_deletions)").one().integer(0) == 0) return;
  // A row that was written without grams (by another program) has none to drop.
  conn.run(
      "INSERT INTO assets_fts_grams(assets_fts_grams,rowid,joined) SELECT 'delete',id,joined FROM gram_deletions "
      "WHERE id IN (SELECT id FROM assets_fts_grams_docsize)");
  conn.run("DELETE FROM gram_deletions");
}

void sync_grams(Conn& conn) {
  Tx tx(conn);
  drop_deleted_grams(conn);
  if (!in_step(conn)) {
    conn.exec("INSERT INTO assets_fts_grams(assets_fts_grams) VALUES('delete-all')");
    conn.run("INSERT INTO assets_fts_grams(rowid,joined) SELECT id," + std::string(kGramText) +
             " FROM assets_fts_content");
  }
  tx.commit();
}

void drop_grams(Conn& conn, std::string_view asset_id) {
  drop_deleted_grams(conn);
  conn.run("INSERT INTO assets_fts_grams(assets_fts_grams,rowid,joined) SELECT 'delete',id," +
               std::string(kGramText) + " FROM assets_fts_content WHERE c0=?",
           asset_id);
}

void add_grams(Conn& conn, std::string_view asset_id) {
  conn.run("INSERT INTO assets_fts_grams(rowid,joined) SELECT id," + std::string(kGramText) +
               " FROM assets_fts_content WHERE c0=?",
           asset_id);
}

std::optional<std::string> gram_phrase(std::string_view query) {
  if (query.empty() || query.find('\0') != std::string_view::npos || !base::valid_utf8(query)) return std::nullopt;
  std::string out = "\"";
  for (char c : query) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace db
