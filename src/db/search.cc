#include "db/search.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <string>
#include <vector>

#include "base/text.h"
#include "db/grams.h"

namespace db {
namespace {

// The full-text table preselects assets; a second pass over the single
// lines of those assets picks the lines that hold the query and cuts the
// snippets. Every branch starts from the preselected assets (CROSS JOIN
// fixes SQLite's join order): left to itself the planner scans every
// segment of the library.
constexpr std::string_view kLines =
    "lines AS (SELECT a.id,a.title,a.title||' '||a.desc_text text,0 ms FROM hits h CROSS JOIN assets a ON "
    "a.id=h.asset_id\n"
    "UNION ALL SELECT v.asset_id,a.title,s.text,s.start_ms FROM hits h CROSS JOIN transcript_versions v ON "
    "v.asset_id=h.asset_id CROSS JOIN asset_segments s ON s.version_id=v.id CROSS JOIN assets a ON a.id=v.asset_id\n"
    "UNION ALL SELECT v.asset_id,a.title,v.full_text,0 FROM hits h CROSS JOIN transcript_versions v ON "
    "v.asset_id=h.asset_id CROSS JOIN assets a ON a.id=v.asset_id WHERE NOT EXISTS (SELECT 1 FROM asset_segments s "
    "WHERE s.version_id=v.id AND instr(lower(s.text),lower(?2))>0)\n"
    "UNION ALL SELECT b.asset_id,a.title,b.ocr_text,coalesce(b.timestamp_ms,0) FROM hits h CROSS JOIN "
    "asset_ocr_blocks b ON b.asset_id=h.asset_id CROSS JOIN assets a ON a.id=b.asset_id)\n"
    "SELECT DISTINCT json_object('assetId',id,'title',title,'text',substr(text,max(1,instr(lower(text),lower(?2))-20),"
    "120),'startMs',ms)\n"
    "FROM lines WHERE instr(lower(text),lower(?2))>0 ORDER BY 1 LIMIT 100\n";

// Three characters or more: the trigram index, the query as one FTS5 string.
constexpr std::string_view kMatchFilter = "assets_fts MATCH ?1";

// One or two characters are shorter than a trigram. The LIKE must stay on
// this joined expression: a LIKE on a bare column of the trigram table is
// handed to FTS5, which (in the SQLite shipped here) finds nothing for short
// non-ASCII patterns.
constexpr std::string_view kLikeFilter =
    "(coalesce(title,'')||coalesce(desc_text,'')||coalesce(transcript_text,'')||coalesce(ocr_text,'')) LIKE ?1 "
    "ESCAPE '~'";

// A hit object's text begins with {"assetId": and the quoted id, and a
// quoted JSON string is never the prefix of another; so every hit of an
// asset sorts before every hit of an asset whose quoted id sorts after it.
// Assets are therefore taken in that order, a few at a time, until 100 hits
// are certain.
//
// The preselection reads the full-text table's content table directly
// (c0 is asset_id, c1..c4 the indexed columns): a match gives only rowids,
// and the ids come from the content rows. An index on the quoted ids walks
// the rows in hit order, so a query that matches much of the library stops
// after its first few assets; a query that matches few rows sorts just
// those.
constexpr std::string_view kMatchRows = "SELECT rowid FROM assets_fts WHERE assets_fts MATCH ?1";
constexpr std::string_view kGramRows = "SELECT rowid FROM assets_fts_grams WHERE assets_fts_grams MATCH ?1";
const std::string kLikeRow = "(" + std::string(kGramText) + ") LIKE ?2 ESCAPE '~'";
constexpr std::string_view kPickRows =
    "SELECT json_quote(c0),c0,id FROM assets_fts_content WHERE id IN (SELECT value FROM json_each(?1))";
constexpr std::string_view kWalk =
    "SELECT id,c0 FROM assets_fts_content INDEXED BY idx_assets_fts_order";
constexpr std::string_view kWalkOrder = " ORDER BY json_quote(c0)";
constexpr std::string_view kConfirm = "SELECT 1 FROM assets_fts_content WHERE id=?1 AND ";
// Up to this many matching rows are sorted; beyond it the ordered walk
// reaches enough of them sooner.
constexpr std::size_t kSortLimit = 2048;
constexpr std::string_view kChunkHits = "WITH hits AS (SELECT value AS asset_id FROM json_each(?1)),\n";
constexpr std::size_t kFirstChunk = 64;
constexpr std::size_t kMaxChunk = 1024;

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    auto hit = text.find(from, pos);
    out.append(text.substr(pos, hit - pos));
    if (hit == std::string_view::npos) break;
    out.append(to);
    pos = hit + from.size();
  }
  return out;
}

std::string phrase(std::string_view query) { return "\"" + replace_all(query, "\"", "\"\"") + "\""; }

std::string like_pattern(std::string_view query) {
  std::string escaped = replace_all(query, "~", "~~");
  escaped = replace_all(escaped, "%", "~%");
  escaped = replace_all(escaped, "_", "~_");
  return "%" + escaped + "%";
}

// A JSON array of texts, written byte for byte (base::dump_json would
// replace bytes that are not UTF-8, and such an id would then match nothing).
std::string json_texts(const std::vector<std::string>& texts) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (unsigned char c : texts[i]) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20) {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      } else {
        out += static_cast<char>(c);
      }
    }
    out += '"';
  }
  return out + "]";
}

bool short_query(std::string_view query) { return base::count_code_points(query) < 3; }

// The preselected assets in hit order, handed out a few at a time.
class Preselection {
 public:
  Preselection(Conn& conn, std::string_view query) : conn_(conn) {
    if (!short_query(query)) {
      rows_ = rowids(kMatchRows, phrase(query));
    } else if (auto grams = gram_phrase(query)) {
      rows_ = rowids(kGramRows, *grams);
      like_ = like_pattern(query);
    } else {
      // Text the gram index cannot cut the way the LIKE reads it: every row
      // in hit order, each tested.
      walk_.emplace(conn_.prepare(std::string(kWalk) + " WHERE " + kLikeRow + std::string(kWalkOrder)));
      walk_->bind(2, like_pattern(query));
      all_rows_ = true;
      return;
    }
    // The LIKE reads a row's whole text, so only the rows handed out are
    // confirmed.
    if (!like_.empty()) confirm_.emplace(conn_.prepare(std::string(kConfirm) + kLikeRow));
    if (rows_.size() <= kSortLimit) {
      sort_rows();
    } else {
      std::sort(rows_.begin(), rows_.end());
      walk_.emplace(conn_.prepare(std::string(kWalk) + std::string(kWalkOrder)));
    }
  }

  // Up to n more asset ids; fewer only when none are left.
  std::vector<std::string> next(std::size_t n) {
    std::vector<std::string> ids;
    std::string id;
    while (ids.size() < n && next_id(id)) {
      if (any_ && id == last_) continue;  // two rows of one asset are neighbours
      last_ = id;
      any_ = true;
      ids.push_back(id);
    }
    return ids;
  }

 private:
  std::vector<std::int64_t> rowids(std::string_view sql, const std::string& argument) {
    Stmt stmt = conn_.prepare(sql);
    stmt.bind(1, argument);
    std::vector<std::int64_t> rows;
    while (stmt.step()) rows.push_back(stmt.integer(0));
    return rows;
  }

  void sort_rows() {
    std::string list = "[";
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      if (i) list += ',';
      list += std::to_string(rows_[i]);
    }
    list += ']';
    Stmt stmt = conn_.prepare(kPickRows);
    stmt.bind(1, list);
    std::vector<std::tuple<std::string, std::string, std::int64_t>> keyed;
    while (stmt.step()) keyed.emplace_back(stmt.text(0), stmt.text(1), stmt.integer(2));
    std::sort(keyed.begin(), keyed.end());
    for (auto& [key, id, row] : keyed) sorted_.emplace_back(std::move(id), row);
  }

  bool confirmed(std::int64_t row) {
    if (!confirm_) return true;
    confirm_->reset();
    confirm_->bind(1, row);  // reset() clears the bindings
    confirm_->bind(2, like_);
    return confirm_->step();
  }

  bool next_id(std::string& id) {
    if (!walk_) {
      while (pos_ < sorted_.size()) {
        auto& [next, row] = sorted_[pos_++];
        if (!confirmed(row)) continue;
        id = std::move(next);
        return true;
      }
      return false;
    }
    while (walk_->step()) {
      const auto row = walk_->integer(0);
      if (!all_rows_ && (!std::binary_search(rows_.begin(), rows_.end(), row) || !confirmed(row))) continue;
      id = walk_->text(1);
      return true;
    }
    return false;
  }

  Conn& conn_;
  std::vector<std::int64_t> rows_;
  std::string like_;
  std::vector<std::pair<std::string, std::int64_t>> sorted_;
  std::size_t pos_ = 0;
  std::optional<Stmt> walk_;
  std::optional<Stmt> confirm_;
  bool all_rows_ = false;
  std::string last_;
  bool any_ = false;
};

}  // namespace

SearchStatement search_statement(std::string_view query) {
  const bool like = short_query(query);
  std::string sql = "WITH hits AS (SELECT asset_id FROM assets_fts WHERE " +
                    std::string(like ? kLikeFilter : kMatchFilter) + "),\n" + std::string(kLines);
  return {std::move(sql), like ? like_pattern(query) : phrase(query)};
}

base::Json search(Conn& conn, std::string_view query) {
  base::Json hits = base::Json::array();
  // A NUL ends the text that the LIKE and the FTS5 string read, so the query
  // could not be searched as given.
  if (base::blank(query) || query.find('\0') != std::string_view::npos) return hits;

  Preselection preselection(conn, query);
  Stmt lines = conn.prepare(std::string(kChunkHits) + std::string(kLines));
  std::size_t chunk = kFirstChunk;
  while (hits.size() < static_cast<std::size_t>(kMaxSearchHits)) {
    const auto ids = preselection.next(chunk);
    if (ids.empty()) break;
    lines.reset();
    lines.bind(1, json_texts(ids));
    lines.bind(2, query);
    while (lines.step() && hits.size() < static_cast<std::size_t>(kMaxSearchHits)) hits.push_back(lines.json(0));
    chunk = std::min(chunk * 2, kMaxChunk);
  }
  return hits;
}

}  // namespace db
