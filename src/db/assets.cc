#include "db/assets.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "base/error.h"
#include "base/time.h"
#include "db/grams.h"
#include "base/uuid.h"
#include "db/list.h"
#include "db/schema.h"
#include "db/settings.h"

namespace db {

namespace {

// Has to match the literal spelled out in the upsert statement.
constexpr const char* kL1 = "L1_PASSIVE_INTERCEPT";

// A value of the wrong type is reported like a missing one.
std::string required_text(const base::Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) base::fail(std::string("Missing ") + key);
  return it->get<std::string>();
}

// tags and mediaCandidates are stored as JSON text and embedded as JSON by
// the asset documents: anything but an array (or nothing) is refused here.
void require_array_or_absent(const base::Json& doc, const char* key) {
  // The failure text is just the key.
  auto it = doc.find(key);
  if (it != doc.end() && !it->is_null() && !it->is_array()) base::fail(key);
}

// The upsert is assembled once and reused. Its "incoming" step picks the content type: for an L2
// document, a kind recorded in browser_originals for the same platform and work wins over the
// document's own contentType. "WHERE true" is there for SQLite's parser, which could otherwise
// take ON CONFLICT for a join condition of the SELECT.
const std::string& upsert_sql() {
  // ?1 is the input document as JSON text, ?2 the current time. "L1 kept":
  // a stored L1 capture is never downgraded by an L2 capture of the work.
  static const std::string sql = [] {
    // For an image note the video address base inside the URL is replaced by the note base. The
    // statement has no parameters for them, so both are spliced into the text as SQL literals.
    std::string video = sql_literal(douyin_video_base());
    std::string note = sql_literal(douyin_note_base());
    // On a conflict the row keeps its id, status and created_at. Metrics, author, cover and dates
    // change only when the new value is not null, so a capture lacking likes keeps the stored
    // count, while a count of 0 replaces it. Empty titles, descriptions and arrays do not erase
    // stored ones. An address with xsec_token is not replaced by one without: if a stored L1 row
    // has no token and an L2 capture brings one, the new address is taken, in the form for the
    // stored content type.
    return std::string(R"SQL(
WITH incoming AS (
  SELECT coalesce(
           (SELECT b.kind FROM browser_originals b
            WHERE ?1->>'$.captureLayer' = 'L2_DOM_FALLBACK'
              AND b.platform = ?1->>'$.platform' AND b.work_id = ?1->>'$.workId'),
           ?1->>'$.contentType') AS kind
)
INSERT INTO assets(id, collection_id, platform, work_id, is_public_work, content_type, source_scene,
                   capture_layer, url, author_id, author_name, author_fans, title, desc_text, tags_json,
                   cover_url, published_at, duration_ms, likes, comments_count, collects, shares,
                   like_to_fans_ratio, collect_to_like_ratio, media_candidates_json, status,
                   created_at, updated_at)
SELECT ?1->>'$.id', ?1->>'$.collectionId', ?1->>'$.platform', ?1->>'$.workId', ?1->>'$.isPublicWork',
       kind, ?1->>'$.sourceScene', ?1->>'$.captureLayer',
       CASE WHEN kind = 'image_note' THEN replace(coalesce(?1->>'$.url', ''), )SQL" + video + ", " + note +
                       R"SQL()
            ELSE coalesce(?1->>'$.url', '') END,
       ?1->>'$.authorId', ?1->>'$.authorName', ?1->>'$.metrics.authorFans',
       coalesce(?1->>'$.title', ''), coalesce(?1->>'$.descText', ''), coalesce(?1->>'$.tags', '[]'),
       ?1->>'$.coverUrl', ?1->>'$.publishedAt', ?1->>'$.durationMs',
       ?1->>'$.metrics.likes', ?1->>'$.metrics.comments', ?1->>'$.metrics.collects', ?1->>'$.metrics.shares',
       ?1->>'$.metrics.likeToFansRatio', ?1->>'$.metrics.collectToLikeRatio',
       coalesce(?1->>'$.mediaCandidates', '[]'), 'queued', ?2, ?2
FROM incoming WHERE true
ON CONFLICT(collection_id, platform, work_id) DO UPDATE SET
  content_type = CASE WHEN assets.capture_layer = 'L1_PASSIVE_INTERCEPT' AND excluded.capture_layer = 'L2_DOM_FALLBACK'
                      THEN assets.content_type ELSE excluded.content_type END,
  source_scene = excluded.source_scene,
  capture_layer = CASE WHEN assets.capture_layer = 'L1_PASSIVE_INTERCEPT' AND excluded.capture_layer = 'L2_DOM_FALLBACK'
                       THEN assets.capture_layer ELSE excluded.capture_layer END,
  url = CASE
          WHEN assets.capture_layer = 'L1_PASSIVE_INTERCEPT' AND excluded.capture_layer = 'L2_DOM_FALLBACK' THEN
            -- The L1 kind stays, so the page address is built for that kind,
            -- not for the kind the fallback guessed.
            CASE WHEN instr(assets.url, 'xsec_token=') = 0 AND instr(excluded.url, 'xsec_token=') > 0
                 THEN CASE WHEN assets.content_type = 'image_note'
                           THEN replace(coalesce(?1->>'$.url', ''), )SQL" + video + ", " + note + R"SQL()
                           ELSE coalesce(?1->>'$.url', '') END
                 ELSE assets.url END
          WHEN instr(assets.url, 'xsec_token=') > 0 AND instr(excluded.url, 'xsec_token=') = 0 THEN assets.url
          WHEN excluded.url <> '' THEN excluded.url
          ELSE assets.url
        END,
  title = CASE WHEN (assets.capture_layer = 'L1_PASSIVE_INTERCEPT' AND excluded.capture_layer = 'L2_DOM_FALLBACK')
                    OR excluded.title = '' THEN assets.title ELSE excluded.title END,
  desc_text = CASE WHEN (assets.capture_layer = 'L1_PASSIVE_INTERCEPT' AND excluded.capture_layer = 'L2_DOM_FALLBACK')
                        OR excluded.desc_text = '' THEN assets.desc_text ELSE excluded.desc_text END,
  author_name = coalesce(excluded.author_name, assets.author_name),
  author_id = coalesce(excluded.author_id, assets.author_id),
  published_at = coalesce(excluded.published_at, assets.published_at),
  duration_ms = coalesce(excluded.duration_ms, assets.duration_ms),
  cover_url = coalesce(excluded.cover_url, assets.cover_url),
  likes = coalesce(excluded.likes, assets.likes),
  collects = coalesce(excluded.collects, assets.collects),
  comments_count = coalesce(excluded.comments_count, assets.comments_count),
  shares = coalesce(excluded.shares, assets.shares),
  author_fans = coalesce(excluded.author_fans, assets.author_fans),
  like_to_fans_ratio = coalesce(excluded.like_to_fans_ratio, assets.like_to_fans_ratio),
  collect_to_like_ratio = coalesce(excluded.collect_to_like_ratio, assets.collect_to_like_ratio),
  tags_json = CASE WHEN excluded.tags_json = '[]' THEN assets.tags_json ELSE excluded.tags_json END,
  media_candidates_json = CASE WHEN excluded.media_candidates_json = '[]'
                               THEN assets.media_candidates_json ELSE excluded.media_candidates_json END,
  updated_at = excluded.updated_at
RETURNING id
)SQL");
  }();
  return sql;
}

// Whether the upsert will meet an existing row (directly, or a placeholder of
// the work that the insert trigger moves into the collection).
bool upsert_finds_row(Conn& conn, const std::string& doc) {
  // A key missing from the document yields NULL, which equals nothing, so the answer is then no.
  auto stmt = conn.one(
      "SELECT EXISTS(SELECT 1 FROM assets WHERE collection_id=?1->>'$.collectionId' "
      "AND platform=?1->>'$.platform' AND work_id=?1->>'$.workId') "
      "OR EXISTS(SELECT 1 FROM assets a JOIN media_placeholders p ON p.asset_id=a.id "
      "WHERE a.platform=?1->>'$.platform' AND a.work_id=?1->>'$.workId')",
      doc);
  return stmt.integer(0) != 0;
}

// DOM-fallback stubs of the work in other collections, when nothing was done
// with them yet: no transcript, job, on-screen text or analysis.
constexpr const char* kDeleteDomStubs =
    "DELETE FROM assets WHERE id<>? AND platform=? AND work_id=? AND capture_layer='L2_DOM_FALLBACK' "
    "AND media_candidates_json='[]' "
    "AND NOT EXISTS(SELECT 1 FROM transcript_versions v WHERE v.asset_id=assets.id) "
    "AND NOT EXISTS(SELECT 1 FROM jobs j WHERE j.asset_id=assets.id) "
    "AND NOT EXISTS(SELECT 1 FROM asset_ocr_blocks o WHERE o.asset_id=assets.id) "
    "AND NOT EXISTS(SELECT 1 FROM asset_analyses n WHERE n.asset_id=assets.id)";

// Whatever cannot be a count becomes 0: a missing value, text, a fraction such as 3.5, a negative
// number, and an unsigned number beyond int64, which is not clamped to the maximum.
std::int64_t comment_likes(const base::Json& comment) {
  auto it = comment.find("likes");
  if (it == comment.end()) return 0;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0
                                                                                    : static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return std::max<std::int64_t>(0, it->get<std::int64_t>());
  return 0;
}

// Encodes each byte other than an ASCII letter or digit, even characters that URLs allow: "a-b"
// becomes "a%2Db", since "-" is 0x2D and its halves 2 and 13 select "2" and "D". A work id can
// therefore not add a path segment or query to the address it is appended to.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: UTF-8 bytes above 0x7F could otherwise be negative, and so would
  // the table index.
  for (unsigned char c : text) {
    bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

std::string asset(Conn& conn, const base::Json& input) {
  if (!input.is_object()) base::fail("Missing collectionId");
  std::string collection_id = required_text(input, "collectionId");
  // Without a name the collection is shown under its id.
  std::string collection_name = base::opt_string(input, "collectionName").value_or(collection_id);
  std::string platform = required_text(input, "platform");
  require_array_or_absent(input, "tags");
  require_array_or_absent(input, "mediaCandidates");
  // This text is parameter ?1 of the upsert and of upsert_finds_row, which both pick their fields
  // out of it by JSON path.
  std::string doc = json_text(input);
  std::string now = base::now();

  // An existing collection is left untouched, so a different name in the document does not rename
  // it.
  conn.run("INSERT OR IGNORE INTO collections(id,name,platform,created_at,updated_at) VALUES(?,?,?,?,?)",
           collection_id, collection_name, platform, now, now);

  // The id column accepts NULL, so a missing id has to be refused here.
  auto id_it = input.find("id");
  // A document may omit its id when the work is already stored, because the upsert then keeps the
  // stored row's id.
  bool has_id = id_it != input.end() && !id_it->is_null();
  if (!has_id && !upsert_finds_row(conn, doc)) base::fail("Missing id");

  std::string id;
  {
    auto stmt = conn.prepare(upsert_sql());
    stmt.bind_all(doc, now);
    if (!stmt.step() || stmt.is_null(0)) base::fail("Missing id");
    // On a conflict this is the stored row's id, not the one in the document, so the steps below
    // and the caller must use it.
    id = stmt.text(0);
    // Stepping to the end completes the statement; outside a transaction SQLite commits the write
    // only then. The enclosing block releases the statement before the next writes.
    while (stmt.step()) {
    }
  }

  auto candidates = input.find("mediaCandidates");
  // The null default makes a missing captureLayer compare unequal instead of throwing.
  bool l1_with_candidates = input.value("captureLayer", base::Json()) == kL1 && candidates != input.end() &&
                            candidates->is_array() && !candidates->empty();
  if (l1_with_candidates) {
    // A work captured by itself also loses the setting stored under its detached key.
    if (input.value("sourceScene", base::Json()) == "single") {
      conn.run("DELETE FROM settings WHERE key=?", detached_key(id));
    }
    std::string work_id = required_text(input, "workId");
    // The id just saved is excluded. Stubs that already have a transcript, job, on-screen text or
    // analysis stay, so no work done on them is lost.
    conn.run(kDeleteDomStubs, id, required_text(input, "platform"), work_id);
  }

  // Last, so that the index copies the merged texts rather than the incoming ones.
  index(conn, id);
  return id;
}

// Removes the old grams and search row before adding new ones, so calling it again replaces the
// entry instead of doubling it. For an id with no assets row the insert selects nothing and the
// old entry is simply gone.
void index(Conn& conn, std::string_view asset_id) {
  drop_grams(conn, asset_id);
  // The FTS content table holds the indexed columns as c0, c1 and so on; c0 is the asset id, the
  // first column inserted below.
  conn.run("DELETE FROM assets_fts WHERE rowid IN (SELECT id FROM assets_fts_content WHERE c0=?)", asset_id);
  // All transcript versions and all on-screen text blocks are joined into one column each. These
  // are copies taken at this moment: text that changes later is searchable only after another
  // call.
  conn.run(
      "INSERT INTO assets_fts SELECT id,title,desc_text,(SELECT group_concat(full_text) FROM transcript_versions "
      "WHERE asset_id=a.id),(SELECT group_concat(ocr_text) FROM asset_ocr_blocks WHERE asset_id=a.id) FROM assets "
      "a WHERE id=?",
      asset_id);
  add_grams(conn, asset_id);
}

void comments(Conn& conn, std::string_view platform, const base::Json& list) {
  // Anything that is not a list is ignored without an error, like an empty list.
  if (!list.is_array() || list.empty()) return;
  // For a known comment the like count can only grow: 12 stored and 9 incoming stays 12. The
  // content is replaced, while created_at keeps its first value.
  auto stmt = conn.prepare(
      "INSERT INTO asset_comments(id,platform,work_id,author_name,content,likes,created_at) VALUES(?,?,?,?,?,?,?) "
      "ON CONFLICT(id) DO UPDATE SET likes=max(asset_comments.likes,excluded.likes),content=excluded.content,"
      "author_name=CASE WHEN excluded.author_name='' THEN asset_comments.author_name ELSE excluded.author_name END");
  for (const auto& comment : list) {
    // A bad entry stops the loop; entries before it have already been written, and undoing them is
    // left to the caller's transaction.
    if (!comment.is_object()) base::fail("Missing id");
    std::string id = required_text(comment, "id");
    std::string work_id = required_text(comment, "workId");
    std::string content = required_text(comment, "content");
    std::string author = base::opt_string(comment, "authorName").value_or("匿名用户");
    // SQLite refuses new bindings on a statement that has run and was not reset.
    stmt.reset();
    stmt.bind_all(id, platform, work_id, author, content, comment_likes(comment),
                  base::opt_string(comment, "createdAt"));
    while (stmt.step()) {
    }
  }
}

void repair_media(Conn& conn, const std::optional<Work>& only, const std::optional<std::string>& title) {
  constexpr const char* kOrphans = "SELECT json_array(platform,work_id,kind,label,base) FROM orphan_media";
  // The rows are collected completely before the loop writes, because each repair changes the
  // assets table while the list is being worked through.
  base::Json orphans;
  if (only) {
    // Restricts the repair to one work; without `only`, all orphans are handled.
    auto stmt = conn.prepare(std::string(kOrphans) + " WHERE platform=? AND work_id=?");
    stmt.bind_all(only->platform, only->work_id);
    orphans = base::Json::array();
    while (stmt.step()) orphans.push_back(stmt.json(0));
  } else {
    orphans = list(conn, kOrphans);
  }

  for (const auto& row : orphans) {
    // A media row without a work id names no work: there is nothing to stand
    // in for, and it must not stop the start.
    if (row.is_array() && row.size() == 5 && row[1].is_null()) continue;
    // Checked before reading, since each get<std::string>() below would throw a less telling error
    // on a wrong type.
    bool five_texts = row.is_array() && row.size() == 5 &&
                      std::all_of(row.begin(), row.end(), [](const base::Json& v) { return v.is_string(); });
    if (!five_texts) base::fail("Invalid orphan media row: expected five texts");
    const auto platform = row[0].get<std::string>();
    const auto work_id = row[1].get<std::string>();
    const auto kind = row[2].get<std::string>();
    const auto label = row[3].get<std::string>();
    const auto base_url = row[4].get<std::string>();

    base::Json doc = {
        {"id", base::uid()},
        {"platform", platform},
        {"workId", work_id},
        {"url", base_url + percent_encode(work_id)},
        {"contentType", kind},
        {"isPublicWork", true},
        {"sourceScene", "single"},
        {"captureLayer", "L2_DOM_FALLBACK"},
        {"collectionId", platform + "-single"},
        {"collectionName", label + " · 单篇作品"},
        {"title", title ? *title : label + "作品 " + work_id},
    };
    std::string id = asset(conn, doc);
    // upsert_finds_row looks in this table, so a later capture of the work into another collection
    // is accepted without an id of its own.
    conn.run("INSERT INTO media_placeholders VALUES(?)", id);
  }
}

}  // namespace db
