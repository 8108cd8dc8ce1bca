#include "db/search.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/text.h"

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
// and the ids come from the content rows without FTS5 loading every column
// of every match; the short-query scan skips the virtual-table layer.
constexpr std::string_view kPreselectMatch =
    "SELECT c0 FROM assets_fts_content WHERE id IN (SELECT rowid FROM assets_fts WHERE assets_fts MATCH ?1) "
    "ORDER BY json_quote(c0)";
constexpr std::string_view kPreselectLike =
    "SELECT c0 FROM assets_fts_content WHERE (coalesce(c1,'')||coalesce(c2,'')||coalesce(c3,'')||coalesce(c4,'')) "
    "LIKE ?1 ESCAPE '~' ORDER BY json_quote(c0)";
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
std::string json_texts(const std::vector<std::string>& texts, std::size_t from, std::size_t to) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += ',';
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

std::vector<std::string> preselect(Conn& conn, std::string_view query) {
  const bool like = short_query(query);
  Stmt stmt = conn.prepare(like ? kPreselectLike : kPreselectMatch);
  stmt.bind(1, like ? like_pattern(query) : phrase(query));
  std::vector<std::string> ids;
  while (stmt.step()) {
    auto id = stmt.text(0);
    if (ids.empty() || ids.back() != id) ids.push_back(std::move(id));
  }
  return ids;
}

}  // namespace

SearchStatement search_statement(std::string_view query) {
  const bool like = short_query(query);
  std::string sql = "WITH hits AS (SELECT asset_id FROM assets_fts WHERE " +
                    std::string(like ? kLikeFilter : kMatchFilter) + "),\n" + std::string(kLines);
  return {std::move(sql), like ? like_pattern(query) : phrase(query)};
}

base::Json search(Conn& conn, std::string_view query) {
  base::Json hits = base::Json::array();
  if (base::blank(query)) return hits;

  const auto ids = preselect(conn, query);
  Stmt lines = conn.prepare(std::string(kChunkHits) + std::string(kLines));
  std::size_t next = 0, chunk = kFirstChunk;
  while (next < ids.size() && hits.size() < static_cast<std::size_t>(kMaxSearchHits)) {
    const std::size_t end = std::min(ids.size(), next + chunk);
    lines.reset();
    lines.bind(1, json_texts(ids, next, end));
    next = end;
    lines.bind(2, query);
    while (lines.step() && hits.size() < static_cast<std::size_t>(kMaxSearchHits)) hits.push_back(lines.json(0));
    chunk = std::min(chunk * 2, kMaxChunk);
  }
  return hits;
}

}  // namespace db
