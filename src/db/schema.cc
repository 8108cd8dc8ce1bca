/*
 * Holds the SQL that makes the library's tables, views, triggers and indexes, and fills in the
 * parts that come from configuration or from other code. Scripts 1 and 2 are templates: names in
 * braces are replaced when a script is first asked for, and the finished text is kept for the rest
 * of the run. The order matters, as script 2 puts triggers on tables of script 1, the migration
 * rebuilds a table of script 2, and the lookup indexes need them all. Whether a script has to run
 * is left to the caller.
 */
#include "db/schema.h"

#include "base/config.h"
#include "db/grams.h"

namespace db {

namespace {

// Script 1: the asset tables and the search table.
constexpr const char* kScript1 = R"SQL(
{CONNECTION_SETUP}

CREATE TABLE IF NOT EXISTS bridge_pairings(
  extension_id TEXT PRIMARY KEY,
  bridge_token_hash TEXT NOT NULL,
  browser_label TEXT NOT NULL DEFAULT 'Chromium',
  paired_at TEXT NOT NULL,
  last_used_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS rule_cache(
  rule_version TEXT PRIMARY KEY,
  envelope_json TEXT NOT NULL,
  is_active INTEGER NOT NULL DEFAULT 0 CHECK (is_active IN (0, 1)),
  empty_rate REAL NOT NULL DEFAULT 0,
  installed_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS collections(
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  platform TEXT,
  source_scene TEXT,
  creator_id TEXT,
  is_tracked INTEGER NOT NULL DEFAULT 0 CHECK (is_tracked IN (0, 1)),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS assets(
  id TEXT PRIMARY KEY,
  collection_id TEXT NOT NULL REFERENCES collections(id) ON DELETE CASCADE,
  platform TEXT NOT NULL,
  work_id TEXT NOT NULL,
  is_public_work INTEGER NOT NULL DEFAULT 1 CHECK (is_public_work IN (0, 1)),
  content_type TEXT NOT NULL CHECK (content_type IN ('video', 'image_note', 'audio')),
  source_scene TEXT NOT NULL,
  capture_layer TEXT NOT NULL,
  url TEXT NOT NULL,
  author_id TEXT,
  author_name TEXT,
  author_fans INTEGER,
  title TEXT NOT NULL DEFAULT '',
  desc_text TEXT NOT NULL DEFAULT '',
  tags_json TEXT NOT NULL DEFAULT '[]',
  cover_url TEXT,
  published_at TEXT,
  duration_ms INTEGER,
  likes INTEGER,
  comments_count INTEGER,
  collects INTEGER,
  shares INTEGER,
  like_to_fans_ratio REAL,
  collect_to_like_ratio REAL,
  media_candidates_json TEXT NOT NULL DEFAULT '[]',
  content_hash TEXT,
  media_local_path TEXT,
  audio_local_path TEXT,
  status TEXT NOT NULL DEFAULT 'queued',
  error_code TEXT,
  error_message TEXT,
  attempts INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (collection_id, platform, work_id)
);

CREATE INDEX IF NOT EXISTS idx_assets_platform_work ON assets(platform, work_id);
CREATE INDEX IF NOT EXISTS idx_assets_content_hash ON assets(content_hash);
CREATE INDEX IF NOT EXISTS idx_assets_status ON assets(status);
CREATE INDEX IF NOT EXISTS idx_assets_viral ON assets(like_to_fans_ratio DESC, collect_to_like_ratio DESC);

CREATE TABLE IF NOT EXISTS transcript_cache(
  cache_key TEXT PRIMARY KEY,
  audio_sha256 TEXT NOT NULL,
  engine_name TEXT NOT NULL,
  full_text TEXT NOT NULL,
  segments_json TEXT NOT NULL,
  created_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS transcript_versions(
  id TEXT PRIMARY KEY,
  asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  version_no INTEGER NOT NULL,
  parent_version_id TEXT REFERENCES transcript_versions(id),
  kind TEXT NOT NULL CHECK (kind IN ('machine_raw', 'ai_polished', 'manual_edit')),
  engine_name TEXT NOT NULL,
  full_text TEXT NOT NULL,
  created_at TEXT NOT NULL,
  UNIQUE (asset_id, version_no)
);

CREATE TABLE IF NOT EXISTS asset_segments(
  id TEXT PRIMARY KEY,
  version_id TEXT NOT NULL REFERENCES transcript_versions(id) ON DELETE CASCADE,
  asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  start_ms INTEGER NOT NULL CHECK (start_ms >= 0),
  end_ms INTEGER NOT NULL CHECK (end_ms >= start_ms),
  speaker TEXT,
  text TEXT NOT NULL,
  UNIQUE (version_id, seq)
);

CREATE TABLE IF NOT EXISTS asset_ocr_blocks(
  id TEXT PRIMARY KEY,
  asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  frame_index INTEGER NOT NULL,
  timestamp_ms INTEGER,
  image_path TEXT NOT NULL,
  ocr_text TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  UNIQUE (asset_id, frame_index)
);

CREATE TABLE IF NOT EXISTS glossary_terms(
  id TEXT PRIMARY KEY,
  collection_id TEXT REFERENCES collections(id) ON DELETE CASCADE,
  wrong_variants_json TEXT NOT NULL DEFAULT '[]',
  canonical_term TEXT NOT NULL,
  created_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS jobs(
  id TEXT PRIMARY KEY,
  asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  job_type TEXT NOT NULL CHECK (job_type IN ('media_fetch', 'audio_extract', 'asr_cloud', 'ocr_cloud', 'ai_polish', 'ai_breakdown')),
  idempotency_key TEXT NOT NULL UNIQUE,
  status TEXT NOT NULL CHECK (status IN ('queued', 'running', 'completed', 'failed', 'cancelled')),
  priority INTEGER NOT NULL DEFAULT 10,
  attempts INTEGER NOT NULL DEFAULT 0,
  lease_until TEXT,
  last_error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_jobs_pending ON jobs(status, priority, created_at);

CREATE VIRTUAL TABLE IF NOT EXISTS assets_fts USING fts5(
  asset_id UNINDEXED, title, desc_text, transcript_text, ocr_text, tokenize = 'trigram'
);

-- Every one- and two-character substring of each search row's joined text,
-- for queries too short for trigrams; only row ids are kept.
CREATE VIRTUAL TABLE IF NOT EXISTS assets_fts_grams USING fts5(
  joined, content = '', detail = none, tokenize = 'marrowlake_grams'
);
)SQL";

// Script 2. The page bases are written as {DOUYIN_VIDEO}, {DOUYIN_NOTE} and
// {XHS_WORK} and filled in from the platforms' web origins; {GRAM_TEXT} is
// the joined text the gram table is cut from.
constexpr const char* kScript2 = R"SQL(
CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS cache_roots(path TEXT PRIMARY KEY);
CREATE TABLE IF NOT EXISTS captures(id TEXT PRIMARY KEY, envelope TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS capture_receipts(id TEXT PRIMARY KEY, work_ids TEXT NOT NULL);

-- Keeps the newest 1,024 receipts.
CREATE TRIGGER IF NOT EXISTS prune_capture_receipts AFTER INSERT ON capture_receipts
BEGIN
  DELETE FROM capture_receipts WHERE rowid <= NEW.rowid - 1024;
END;

CREATE TABLE IF NOT EXISTS media(
  platform TEXT,
  work_id TEXT,
  idx INTEGER,
  path TEXT NOT NULL UNIQUE,
  PRIMARY KEY (platform, work_id, idx)
);

-- The first media file of each Douyin and Xiaohongshu work, with the kind its
-- name shows.
CREATE VIEW IF NOT EXISTS browser_originals AS
SELECT m.platform AS platform, m.work_id AS work_id,
       CASE
         WHEN m.path GLOB '*.mp3' THEN 'audio'
         WHEN m.path GLOB '*.jpg' OR m.path GLOB '*.png' OR m.path GLOB '*.webp' THEN 'image_note'
         ELSE 'video'
       END AS kind
FROM media m
WHERE m.platform IN ('douyin', 'xiaohongshu')
  AND m.idx = (SELECT min(f.idx) FROM media f WHERE f.platform = m.platform AND f.work_id = m.work_id);

-- Browser originals of works that no asset claims.
CREATE VIEW IF NOT EXISTS orphan_media AS
SELECT b.platform AS platform, b.work_id AS work_id, b.kind AS kind,
       CASE WHEN b.platform = 'douyin' THEN '抖音' ELSE '小红书' END AS label,
       CASE
         WHEN b.platform = 'xiaohongshu' THEN {XHS_WORK}
         WHEN b.kind = 'image_note' THEN {DOUYIN_NOTE}
         ELSE {DOUYIN_VIDEO}
       END AS base
FROM browser_originals b
WHERE NOT EXISTS (SELECT 1 FROM assets a WHERE a.platform = b.platform AND a.work_id = b.work_id);

-- DOM cards may be saved before their original arrives: reconcile them with it.
CREATE TRIGGER IF NOT EXISTS classify_dom_media AFTER INSERT ON media
WHEN NEW.platform IN ('douyin', 'xiaohongshu')
BEGIN
  UPDATE assets
  SET content_type = b.kind,
      url = CASE WHEN b.kind = 'image_note' THEN replace(assets.url, {DOUYIN_VIDEO}, {DOUYIN_NOTE}) ELSE assets.url END
  FROM browser_originals b
  WHERE b.platform = NEW.platform AND b.work_id = NEW.work_id
    AND assets.platform = NEW.platform AND assets.work_id = NEW.work_id
    AND assets.capture_layer = 'L2_DOM_FALLBACK';
END;

CREATE TABLE IF NOT EXISTS media_placeholders(
  asset_id TEXT PRIMARY KEY REFERENCES assets(id) ON DELETE CASCADE
);

-- The first capture of a work adopts its placeholder asset, keeping its id.
CREATE TRIGGER IF NOT EXISTS adopt_media_placeholder BEFORE INSERT ON assets
WHEN EXISTS (SELECT 1 FROM assets a JOIN media_placeholders p ON p.asset_id = a.id
             WHERE a.platform = NEW.platform AND a.work_id = NEW.work_id)
BEGIN
  UPDATE assets SET collection_id = NEW.collection_id
  WHERE platform = NEW.platform AND work_id = NEW.work_id
    AND id IN (SELECT asset_id FROM media_placeholders);
  DELETE FROM media_placeholders
  WHERE asset_id IN (SELECT id FROM assets WHERE platform = NEW.platform AND work_id = NEW.work_id);
END;

CREATE TABLE IF NOT EXISTS checkpoints(
  job_id TEXT PRIMARY KEY REFERENCES jobs(id),
  data TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS rule_state(
  version TEXT PRIMARY KEY REFERENCES rule_cache(rule_version),
  rejected INTEGER NOT NULL DEFAULT 0
);

CREATE VIEW IF NOT EXISTS job_docs AS
SELECT jobs.id AS id,
       json_object('id',jobs.id,'assetId',asset_id,'type',job_type,'key',idempotency_key,'status',status,'checkpoint',json(coalesce(data,'{}'))) AS doc
FROM jobs LEFT JOIN checkpoints ON checkpoints.job_id = jobs.id;

{REQUEUE_JOBS}

DROP VIEW IF EXISTS asset_documents;
-- A stored text that is not valid JSON shows as an empty array, so one bad
-- row cannot break every reader of the view.
CREATE VIEW asset_documents AS
SELECT a.id AS id,
       json_object(
         'id', a.id,
         'collectionId', a.collection_id,
         'platform', a.platform,
         'workId', a.work_id,
         'isPublicWork', json(CASE WHEN a.is_public_work THEN 'true' ELSE 'false' END),
         'contentType', a.content_type,
         'sourceScene', a.source_scene,
         'captureLayer', a.capture_layer,
         'url', a.url,
         'authorId', a.author_id,
         'authorName', a.author_name,
         'title', a.title,
         'descText', a.desc_text,
         'tags', json(CASE WHEN json_valid(a.tags_json) THEN a.tags_json ELSE '[]' END),
         'coverUrl', a.cover_url,
         'publishedAt', a.published_at,
         'durationMs', a.duration_ms,
         'metrics', json_object(
           'likes', a.likes,
           'comments', a.comments_count,
           'collects', a.collects,
           'shares', a.shares,
           'authorFans', a.author_fans,
           'likeToFansRatio', a.like_to_fans_ratio,
           'collectToLikeRatio', a.collect_to_like_ratio),
         'originalDetached', json(CASE WHEN d.key IS NULL THEN 'false' ELSE 'true' END),
         'mediaCandidates', json(CASE WHEN json_valid(a.media_candidates_json) THEN a.media_candidates_json ELSE '[]' END),
         'contentHash', a.content_hash,
         'mediaLocalPath', CASE
           WHEN d.key IS NOT NULL THEN a.media_local_path
           ELSE coalesce((SELECT m.path FROM media m WHERE m.platform = a.platform AND m.work_id = a.work_id
                          ORDER BY m.idx LIMIT 1), a.media_local_path)
         END,
         'localImages', json(CASE
           WHEN a.content_type = 'image_note' AND d.key IS NULL THEN
             (SELECT json_group_array(p.path) FROM
               (SELECT m.path AS path FROM media m WHERE m.platform = a.platform AND m.work_id = a.work_id
                ORDER BY m.idx) p)
           ELSE '[]'
         END),
         'capturedComments', (SELECT count(*) FROM asset_comments c
                              WHERE c.platform = a.platform AND c.work_id = a.work_id),
         'audioLocalPath', a.audio_local_path,
         'status', a.status,
         'errorCode', a.error_code,
         'errorMessage', a.error_message,
         'createdAt', a.created_at,
         'updatedAt', a.updated_at) AS doc
FROM assets a
LEFT JOIN settings d ON d.key = 'detached:' || a.id;

CREATE VIEW IF NOT EXISTS version_documents AS
SELECT v.asset_id AS asset_id, v.version_no AS version_no,
       json_object(
         'id', v.id,
         'assetId', v.asset_id,
         'versionNo', v.version_no,
         'parentVersionId', v.parent_version_id,
         'kind', v.kind,
         'engineName', v.engine_name,
         'fullText', v.full_text,
         'createdAt', v.created_at,
         'segments', json((SELECT json_group_array(json_object(
                             'seq', s.seq, 'startMs', s.start_ms, 'endMs', s.end_ms,
                             'speaker', s.speaker, 'text', s.text))
                           FROM (SELECT * FROM asset_segments WHERE version_id = v.id ORDER BY seq) s))) AS doc
FROM transcript_versions v;

-- Every file an asset owns or shares; a media row of a work without an asset
-- gives one row with a NULL asset_id.
CREATE VIEW IF NOT EXISTS asset_files AS
SELECT id AS asset_id, media_local_path AS path FROM assets WHERE media_local_path IS NOT NULL
UNION ALL
SELECT id, audio_local_path FROM assets WHERE audio_local_path IS NOT NULL
UNION ALL
SELECT a.id, m.path FROM media m LEFT JOIN assets a ON a.platform = m.platform AND a.work_id = m.work_id
UNION ALL
SELECT asset_id, image_path FROM asset_ocr_blocks WHERE image_path <> ''
UNION ALL
SELECT j.asset_id, f.value
FROM jobs j
JOIN checkpoints c ON c.job_id = j.id
JOIN json_each(CASE WHEN json_valid(c.data) THEN c.data ELSE '{}' END, '$.frames') f
WHERE f.type = 'text';

CREATE TABLE IF NOT EXISTS pending_file_cleanup(path TEXT PRIMARY KEY);

-- Search rows deleted with their assets, and the text their grams were cut
-- from. Only the program can cut grams (the gram table's tokenizer is its
-- own), while any SQLite connection may delete an asset: the program removes
-- these from the gram table before it next writes there.
CREATE TABLE IF NOT EXISTS gram_deletions(id INTEGER PRIMARY KEY, joined TEXT NOT NULL);

-- Refuses a busy asset, queues its files and deletes the children that do not
-- cascade, in this order.
DROP TRIGGER IF EXISTS delete_asset_children;
CREATE TRIGGER delete_asset_children BEFORE DELETE ON assets
BEGIN
  SELECT RAISE(ABORT, '该素材仍在处理中，请等待当前任务结束')
  WHERE OLD.status IN ('running', 'fetching', 'extracting', 'polishing')
     OR EXISTS (SELECT 1 FROM jobs WHERE asset_id = OLD.id AND status = 'running');
  INSERT OR IGNORE INTO pending_file_cleanup SELECT path FROM asset_files WHERE asset_id=OLD.id;
  DELETE FROM checkpoints WHERE job_id IN (SELECT id FROM jobs WHERE asset_id = OLD.id);
  DELETE FROM jobs WHERE asset_id = OLD.id;
  DELETE FROM asset_segments WHERE asset_id = OLD.id;
  DELETE FROM transcript_versions WHERE asset_id = OLD.id;
  DELETE FROM asset_ocr_blocks WHERE asset_id = OLD.id;
  INSERT OR IGNORE INTO gram_deletions(id, joined)
    SELECT id, {GRAM_TEXT} FROM assets_fts_content WHERE c0 = OLD.id;
  DELETE FROM assets_fts WHERE rowid IN (SELECT id FROM assets_fts_content WHERE c0 = OLD.id);
  DELETE FROM media_placeholders WHERE asset_id = OLD.id;
END;

DROP TRIGGER IF EXISTS delete_unshared_media;
-- A work that another live (not detached) asset still shows keeps its media.
CREATE TRIGGER delete_unshared_media AFTER DELETE ON assets
WHEN NOT EXISTS (SELECT 1 FROM assets a
                 WHERE a.platform = OLD.platform AND a.work_id = OLD.work_id
                   AND NOT EXISTS (SELECT 1 FROM settings WHERE key = 'detached:' || a.id))
BEGIN
  DELETE FROM media WHERE platform = OLD.platform AND work_id = OLD.work_id;
END;

CREATE TABLE IF NOT EXISTS cached_covers(
  asset_id TEXT PRIMARY KEY REFERENCES assets(id) ON DELETE CASCADE,
  path TEXT NOT NULL UNIQUE
);

CREATE TRIGGER IF NOT EXISTS clean_cached_cover BEFORE DELETE ON cached_covers
BEGIN
  INSERT OR IGNORE INTO pending_file_cleanup VALUES (OLD.path);
END;

CREATE TABLE IF NOT EXISTS asset_comments(
  id TEXT PRIMARY KEY,
  platform TEXT NOT NULL,
  work_id TEXT NOT NULL,
  author_name TEXT NOT NULL DEFAULT '',
  content TEXT NOT NULL,
  likes INTEGER NOT NULL DEFAULT 0,
  created_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_comments_work ON asset_comments(platform, work_id, likes DESC);

CREATE TABLE IF NOT EXISTS brand_personas(
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  profile_json TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS asset_analyses(
  id TEXT PRIMARY KEY,
  asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('breakdown','rewrite','comment_cluster','chapters')),
  content TEXT NOT NULL,
  created_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS creator_accounts(
  id TEXT PRIMARY KEY,
  platform TEXT NOT NULL CHECK (platform IN ('douyin','xiaohongshu','wechat_channels')),
  nickname TEXT NOT NULL,
  handle TEXT NOT NULL DEFAULT '',
  avatar_url TEXT,
  updated_at TEXT NOT NULL,
  UNIQUE (platform, nickname)
);

CREATE TABLE IF NOT EXISTS hot_folder_imports(
  fingerprint TEXT PRIMARY KEY,
  imported_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS feishu_sync_log(
  sync_key TEXT PRIMARY KEY,
  table_id TEXT NOT NULL,
  record_id TEXT NOT NULL,
  synced_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS publish_drafts(
  id TEXT PRIMARY KEY,
  asset_id TEXT,
  platform TEXT NOT NULL,
  publish_type TEXT NOT NULL DEFAULT 'video',
  title TEXT NOT NULL,
  body TEXT NOT NULL,
  tags_json TEXT NOT NULL DEFAULT '[]',
  ai_declared INTEGER NOT NULL DEFAULT 1,
  status TEXT NOT NULL DEFAULT 'ready',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
)SQL";

// Replaces asset_analyses with a table that accepts the four kinds, by copying the rows into a new
// table and giving it the old name. The columns and the check are the same as in script 2, so a
// change to one has to be made in both. A row of any other kind fails the copy. Dropping the old
// table also drops its indexes. The copy gives the rows new rowids, and detail sorts analyses by
// rowid, so the order of copying decides the order they are shown in.
constexpr const char* kMigration = R"SQL(
CREATE TABLE asset_analyses_v2(
  id TEXT PRIMARY KEY,
  asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('breakdown','rewrite','comment_cluster','chapters')),
  content TEXT NOT NULL,
  created_at TEXT NOT NULL
);
INSERT INTO asset_analyses_v2 SELECT id,asset_id,kind,content,created_at FROM asset_analyses;
DROP TABLE asset_analyses;
ALTER TABLE asset_analyses_v2 RENAME TO asset_analyses;
)SQL";

// The name to replace must not be empty: an empty text is found at every position and the loop
// would not end. A name that does not occur leaves the text as it was without an error, so a
// misspelt placeholder would reach SQLite in its braces.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains the name it
  // replaces is not expanded again. Replacing "a" by "aa" in "aba" gives "aaba", continues at
  // position 2, finds the "a" at 3 and ends with "aabaa".
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

}  // namespace

// Quotes a text for direct use in a script, since SQLite allows no bound parameters inside views
// and triggers. The text it's becomes 'it''s', and an empty text becomes ''. A zero byte must not
// occur in it, because run_script hands the script over as a C string that would end there.
std::string sql_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    // Doubling the quote is all the escaping needed: in an SQLite string a backslash is an
    // ordinary character.
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// The trailing slash lets a work id be appended directly, so id 123 gives the origin followed by
// /video/123. original_page and script 2 both build on these bases, which keeps the addresses they
// make alike. After a change of origin, running script 2 again does not alter an existing
// orphan_media view or classify_dom_media trigger, as both are created only when absent.
std::string douyin_video_base() { return config::text("/platforms/douyin/webOrigin") + "/video/"; }
// When the original of a work saved from a DOM card turns out to be an image note,
// classify_dom_media swaps the video base in its address for this one. The path is thus part of a
// text replacement on stored addresses, and an address that does not contain the video base stays
// as it is.
std::string douyin_note_base() { return config::text("/platforms/douyin/webOrigin") + "/note/"; }
// One base serves both kinds of work here: orphan_media and original_page choose between video and
// note pages for Douyin only.
std::string xiaohongshu_work_base() { return config::text("/platforms/xiaohongshu/webOrigin") + "/explore/"; }

// Opens script 1, but is a function of its own because a connection needs these settings even when
// the schema scripts are skipped.
const std::string& connection_setup() {
  // WAL mode is recorded in the database file, whereas foreign_keys belongs to the connection and
  // has to be set on each one. Without it the ON DELETE CASCADE clauses do nothing, and deleting
  // an asset would leave its analyses and cached cover row behind. Both settings have to be made
  // outside a transaction: SQLite ignores a change of foreign_keys inside one and cannot switch to
  // WAL there.
  static const std::string script = "PRAGMA journal_mode = WAL;\nPRAGMA foreign_keys = ON;";
  return script;
}

// Can be run again on an existing library, as each CREATE has IF NOT EXISTS. For the same reason a
// column or check edited in the script reaches new libraries only; an existing one needs a
// migration. The gram table names the program's own tokenizer, so that has to be registered on the
// connection before this script creates the table, or SQLite rejects the statement.
const std::string& schema_script_1() {
  static const std::string script = [] {
    std::string text = kScript1;
    // The settings stand ahead of the first CREATE, so the whole script has to be started outside
    // a transaction for them to take effect.
    replace_all(text, "{CONNECTION_SETUP}", connection_setup());
    return text;
  }();
  return script;
}

// Running it again keeps the tables but drops and recreates asset_documents, delete_asset_children
// and delete_unshared_media, so edits to these three reach existing libraries. The other views and
// triggers keep the form they were first made with. It also changes data, since the embedded job
// reset puts running jobs back in the queue; it must not run while a worker is busy with one.
const std::string& schema_script_2() {
  // Built on the first call and then reused, so the configuration has to be ready by then, and a
  // later change to it is not picked up. If reading it throws, the static stays unset and the next
  // call builds the text again.
  static const std::string script = [] {
    std::string text = kScript2;
    // The bases go in as quoted literals because their placeholders stand where SQL expects an
    // expression, as in ELSE {DOUYIN_VIDEO}. That name occurs twice, in orphan_media and in
    // classify_dom_media, so all occurrences have to be replaced.
    replace_all(text, "{DOUYIN_VIDEO}", sql_literal(douyin_video_base()));
    replace_all(text, "{DOUYIN_NOTE}", sql_literal(douyin_note_base()));
    replace_all(text, "{XHS_WORK}", sql_literal(xiaohongshu_work_base()));
    // Goes in as a complete statement with its own semicolon, which is why the placeholder stands
    // alone on its line. It runs as part of the script and needs the jobs table that script 1
    // makes.
    replace_all(text, "{REQUEUE_JOBS}", interrupted_jobs_reset());
    // Inserted without quotes, unlike the page bases, because it is an expression over the columns
    // of assets_fts_content. delete_asset_children saves its value for every search row it
    // removes. The gram table keeps no content, and FTS5 can take a row out of such a table only
    // when given the same text that was indexed, so the expression used here has to match the one
    // used for indexing.
    replace_all(text, "{GRAM_TEXT}", std::string(kGramText));
    return text;
  }();
  return script;
}

// Indexes for lookups by asset or parent that the tables' own keys do not
// cover. The full-text table's asset column is unindexed (FTS5 can only scan
// it), so an asset's search row is found through its content table, whose
// first column is that asset id; searches take assets in the order of their
// quoted ids, which the second index gives without sorting. Run after the
// migration, which rebuilds asset_analyses.
constexpr const char* kLookupIndexes = R"SQL(
CREATE INDEX IF NOT EXISTS idx_assets_fts_asset ON assets_fts_content(c0);
CREATE INDEX IF NOT EXISTS idx_assets_fts_order ON assets_fts_content(json_quote(c0), c0);
CREATE INDEX IF NOT EXISTS idx_segments_asset ON asset_segments(asset_id);
CREATE INDEX IF NOT EXISTS idx_jobs_asset ON jobs(asset_id);
CREATE INDEX IF NOT EXISTS idx_versions_parent ON transcript_versions(parent_version_id);
CREATE INDEX IF NOT EXISTS idx_analyses_asset ON asset_analyses(asset_id);
)SQL";

// These indexes change speed, not results. delete_asset_children finds an asset's search rows by
// c0, and without the first index each deletion would read the whole content table. The parent
// index serves the foreign key of transcript_versions: for each deleted version SQLite looks for
// others that name it as parent. The index on json_quote(c0) helps only queries that write that
// same expression. With IF NOT EXISTS the script can be run repeatedly.
const std::string& lookup_indexes() {
  static const std::string script = kLookupIndexes;
  return script;
}

// Jobs a run left running go back to the queue: no worker holds them now.
const std::string& interrupted_jobs_reset() {
  // Clears the lease together with the status, and leaves attempts, updated_at and jobs in any
  // other state untouched. The step also matters for deletion: delete_asset_children refuses an
  // asset that has a running job, so a job cut off by a crash would otherwise keep its asset from
  // being deleted. The closing semicolon is needed because the text is also placed in the middle
  // of script 2.
  static const std::string statement = "UPDATE jobs SET status='queued',lease_until=NULL WHERE status='running';";
  return statement;
}

// The script does not test whether it is needed, so the caller has to decide. Run on a table
// already rebuilt it would copy everything once more and lose idx_analyses_asset, which is why
// lookup_indexes has to follow each run. Its first CREATE lacks IF NOT EXISTS, so a leftover
// asset_analyses_v2 makes it fail before any row is touched.
const std::string& analyses_migration() {
  static const std::string script = kMigration;
  return script;
}

// A script holds many statements and begins no transaction itself. Outside one, SQLite commits
// each statement separately, so after a failure partway the earlier statements stay in effect. For
// the migration that could mean a dropped table whose copy has not yet been renamed, so it belongs
// inside a transaction of the caller.
void run_script(Conn& conn, const std::string& script) { conn.exec(script.c_str()); }

}  // namespace db
