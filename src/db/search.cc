#include "db/search.h"

#include <string>

#include "base/text.h"

namespace db {
namespace {

// The full-text table preselects assets; a second pass over their single
// lines picks the lines that hold the query and cuts the snippets. Every
// branch starts from the preselected assets (CROSS JOIN fixes SQLite's
// join order): left to itself the planner scans every segment of the
// library for each search.
constexpr std::string_view kTemplate =
    "WITH hits AS (SELECT asset_id FROM assets_fts WHERE /*FILTER*/),\n"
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

std::string statement(std::string_view filter) { return replace_all(kTemplate, "/*FILTER*/", filter); }

}  // namespace

SearchStatement search_statement(std::string_view query) {
  static const std::string match_sql = statement(kMatchFilter);
  static const std::string like_sql = statement(kLikeFilter);
  if (base::count_code_points(query) < 3) return {like_sql, like_pattern(query)};
  return {match_sql, phrase(query)};
}

base::Json search(Conn& conn, std::string_view query) {
  base::Json hits = base::Json::array();
  if (base::blank(query)) return hits;

  auto statement = search_statement(query);
  Stmt stmt = conn.prepare(statement.sql);
  stmt.bind(1, statement.pattern);
  stmt.bind(2, query);
  while (stmt.step()) hits.push_back(stmt.json(0));
  return hits;
}

}  // namespace db
