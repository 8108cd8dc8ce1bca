// The schema a fresh library gets, the start-up steps, and the triggers.
#include <sqlite3.h>

#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/error.h"
#include "db/assets.h"
#include "db/grams.h"
#include "db/list.h"
#include "db/schema.h"
#include "db/search.h"
#include "db/settings.h"
#include "library.h"

namespace {

using testlib::Library;
namespace fs = std::filesystem;

// Collects the names of the declared schema objects of one type. Indexes that SQLite makes by
// itself for PRIMARY KEY and UNIQUE have a null sql and are left out. In the LIKE pattern the
// underscore stands for any one character, so helper tables such as assets_fts_grams drop out
// while assets_fts, with nothing after it, stays.
std::set<std::string> names(db::Conn& conn, const std::string& type) {
  std::set<std::string> out;
  auto stmt = conn.prepare(
      "SELECT name FROM sqlite_master WHERE type=? AND sql IS NOT NULL AND name NOT LIKE 'assets_fts_%'");
  stmt.bind(1, type);
  while (stmt.step()) out.insert(stmt.text(0));
  return out;
}

// "name TYPE" plus " NN", " PK", " =default" as the table declares them.
std::string columns(db::Conn& conn, const std::string& table) {
  std::string out;
  auto stmt = conn.prepare("SELECT name,type,\"notnull\",dflt_value,pk FROM pragma_table_info(?) ORDER BY cid");
  stmt.bind(1, table);
  while (stmt.step()) {
    if (!out.empty()) out += ", ";
    out += stmt.text(0);
    if (!stmt.text(1).empty()) out += " " + stmt.text(1);
    if (stmt.integer(2)) out += " NN";
    // pk is the column's position in the primary key, counted from 1, and 0 for other columns. A
    // key over several columns marks each one, as in media: platform TEXT PK, work_id TEXT PK, idx
    // INTEGER PK.
    if (stmt.integer(4)) out += " PK";
    // The default comes back as the SQL text of the declaration, so a string keeps its quotes, as
    // in ='queued', while a number reads =0. Without a default the column is null and nothing is
    // added.
    if (!stmt.is_null(3)) out += " =" + stmt.text(3);
  }
  return out;
}

TEST_F(Library, FreshLibraryHasExactlyTheSchema) {
  EXPECT_EQ(text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(text("PRAGMA journal_mode"), "wal");
  // SQLite sets foreign key enforcement for each connection and has it off by default; without it
  // the cascades and the refusal of an unknown collection would not work.
  EXPECT_EQ(count("PRAGMA foreign_keys"), 1);

  // The map serves twice: each column line is compared with the live table, and the keys form the
  // full set of table names. A table added to the schema but not here therefore fails as surely as
  // one that is missing.
  const std::map<std::string, std::string> tables{
      {"bridge_pairings",
       "extension_id TEXT PK, bridge_token_hash TEXT NN, browser_label TEXT NN ='Chromium', paired_at TEXT NN, "
       "last_used_at TEXT NN"},
      {"rule_cache",
       "rule_version TEXT PK, envelope_json TEXT NN, is_active INTEGER NN =0, empty_rate REAL NN =0, "
       "installed_at TEXT NN"},
      {"collections",
       "id TEXT PK, name TEXT NN, platform TEXT, source_scene TEXT, creator_id TEXT, is_tracked INTEGER NN =0, "
       "created_at TEXT NN, updated_at TEXT NN"},
      {"assets",
       "id TEXT PK, collection_id TEXT NN, platform TEXT NN, work_id TEXT NN, is_public_work INTEGER NN =1, "
       "content_type TEXT NN, source_scene TEXT NN, capture_layer TEXT NN, url TEXT NN, author_id TEXT, "
       "author_name TEXT, author_fans INTEGER, title TEXT NN ='', desc_text TEXT NN ='', tags_json TEXT NN ='[]', "
       "cover_url TEXT, published_at TEXT, duration_ms INTEGER, likes INTEGER, comments_count INTEGER, "
       "collects INTEGER, shares INTEGER, like_to_fans_ratio REAL, collect_to_like_ratio REAL, "
       "media_candidates_json TEXT NN ='[]', content_hash TEXT, media_local_path TEXT, audio_local_path TEXT, "
       "status TEXT NN ='queued', error_code TEXT, error_message TEXT, attempts INTEGER NN =0, "
       "created_at TEXT NN, updated_at TEXT NN"},
      {"transcript_cache",
       "cache_key TEXT PK, audio_sha256 TEXT NN, engine_name TEXT NN, full_text TEXT NN, segments_json TEXT NN, "
       "created_at TEXT NN"},
      {"transcript_versions",
       "id TEXT PK, asset_id TEXT NN, version_no INTEGER NN, parent_version_id TEXT, kind TEXT NN, "
       "engine_name TEXT NN, full_text TEXT NN, created_at TEXT NN"},
      {"asset_segments",
       "id TEXT PK, version_id TEXT NN, asset_id TEXT NN, seq INTEGER NN, start_ms INTEGER NN, end_ms INTEGER NN, "
       "speaker TEXT, text TEXT NN"},
      {"asset_ocr_blocks",
       "id TEXT PK, asset_id TEXT NN, frame_index INTEGER NN, timestamp_ms INTEGER, image_path TEXT NN, "
       "ocr_text TEXT NN ='', created_at TEXT NN"},
      {"glossary_terms",
       "id TEXT PK, collection_id TEXT, wrong_variants_json TEXT NN ='[]', canonical_term TEXT NN, "
       "created_at TEXT NN"},
      {"jobs",
       "id TEXT PK, asset_id TEXT NN, job_type TEXT NN, idempotency_key TEXT NN, status TEXT NN, "
       "priority INTEGER NN =10, attempts INTEGER NN =0, lease_until TEXT, last_error TEXT, created_at TEXT NN, "
       "updated_at TEXT NN"},
      {"assets_fts", "asset_id, title, desc_text, transcript_text, ocr_text"},
      {"settings", "key TEXT PK, value TEXT NN"},
      {"cache_roots", "path TEXT PK"},
      {"captures", "id TEXT PK, envelope TEXT NN"},
      {"capture_receipts", "id TEXT PK, work_ids TEXT NN"},
      {"media", "platform TEXT PK, work_id TEXT PK, idx INTEGER PK, path TEXT NN"},
      {"media_placeholders", "asset_id TEXT PK"},
      {"checkpoints", "job_id TEXT PK, data TEXT NN"},
      {"rule_state", "version TEXT PK, rejected INTEGER NN =0"},
      {"pending_file_cleanup", "path TEXT PK"},
      {"gram_deletions", "id INTEGER PK, joined TEXT NN"},
      {"cached_covers", "asset_id TEXT PK, path TEXT NN"},
      {"asset_comments",
       "id TEXT PK, platform TEXT NN, work_id TEXT NN, author_name TEXT NN ='', content TEXT NN, "
       "likes INTEGER NN =0, created_at TEXT"},
      {"brand_personas", "id TEXT PK, name TEXT NN, profile_json TEXT NN, updated_at TEXT NN"},
      {"asset_analyses", "id TEXT PK, asset_id TEXT NN, kind TEXT NN, content TEXT NN, created_at TEXT NN"},
      {"creator_accounts",
       "id TEXT PK, platform TEXT NN, nickname TEXT NN, handle TEXT NN ='', avatar_url TEXT, updated_at TEXT NN"},
      {"hot_folder_imports", "fingerprint TEXT PK, imported_at TEXT NN"},
      {"feishu_sync_log", "sync_key TEXT PK, table_id TEXT NN, record_id TEXT NN, synced_at TEXT NN"},
      {"publish_drafts",
       "id TEXT PK, asset_id TEXT, platform TEXT NN, publish_type TEXT NN ='video', title TEXT NN, body TEXT NN, "
       "tags_json TEXT NN ='[]', ai_declared INTEGER NN =1, status TEXT NN ='ready', created_at TEXT NN, "
       "updated_at TEXT NN"},
  };
  std::set<std::string> expected_tables;
  for (const auto& [name, cols] : tables) {
    expected_tables.insert(name);
    EXPECT_EQ(columns(conn, name), cols) << name;
  }
  EXPECT_EQ(names(conn, "table"), expected_tables);
  EXPECT_EQ(names(conn, "view"), (std::set<std::string>{"browser_originals", "orphan_media", "job_docs",
                                                          "asset_documents", "version_documents", "asset_files"}));
  EXPECT_EQ(names(conn, "trigger"),
            (std::set<std::string>{"prune_capture_receipts", "classify_dom_media", "adopt_media_placeholder",
                                   "delete_asset_children", "delete_unshared_media", "clean_cached_cover"}));
  EXPECT_EQ(names(conn, "index"),
            (std::set<std::string>{"idx_assets_platform_work", "idx_assets_content_hash", "idx_assets_status",
                                   "idx_assets_viral", "idx_jobs_pending", "idx_comments_work", "idx_assets_fts_asset",
                                   "idx_assets_fts_order",
                                   "idx_segments_asset", "idx_jobs_asset", "idx_versions_parent", "idx_analyses_asset"}));
  EXPECT_EQ(text("SELECT sql FROM sqlite_master WHERE name='assets_fts'").find("trigram") != std::string::npos,
            true);

  // Start-up set the default media folder.
  auto media = fs::canonical(media_dir()).string();
  EXPECT_EQ(db::setting(conn, "cache"), media);
  EXPECT_EQ(count("SELECT count(*) FROM cache_roots"), 1);
  EXPECT_EQ(text("SELECT path FROM cache_roots"), media);
}

TEST_F(Library, ConstraintsRefuseWhatTheSchemaForbids) {
  const char* now = "2026-01-01T00:00:00+00:00";
  conn.run("INSERT INTO collections(id,name,created_at,updated_at) VALUES('c','c',?,?)", now, now);
  // Uses the id as the work id too, so asset a below takes up work a in collection c, which the
  // case inserting x then repeats.
  auto insert_asset = [&](const char* id, const char* kind, int is_public) {
    conn.run(
        "INSERT INTO assets(id,collection_id,platform,work_id,is_public_work,content_type,source_scene,"
        "capture_layer,url,created_at,updated_at) VALUES(?,'c','douyin',?,?,?,'like','L1_PASSIVE_INTERCEPT','',?,?)",
        id, id, is_public, kind, now, now);
  };
  insert_asset("a", "video", 1);
  struct Case {
    const char* name;
    std::function<void()> run;
  } cases[] = {
      {"unknown content type", [&] { insert_asset("b", "gif", 1); }},
      {"is_public_work 2", [&] { insert_asset("b", "video", 2); }},
      {"same work twice in a collection", [&] {
         conn.run(
             "INSERT INTO assets(id,collection_id,platform,work_id,content_type,source_scene,capture_layer,url,"
             "created_at,updated_at) VALUES('x','c','douyin','a','video','like','L1','',?,?)",
             now, now);
       }},
      {"asset of unknown collection", [&] {
         conn.run(
             "INSERT INTO assets(id,collection_id,platform,work_id,content_type,source_scene,capture_layer,url,"
             "created_at,updated_at) VALUES('y','nope','douyin','y','video','like','L1','',?,?)",
             now, now);
       }},
      {"job type", [&] {
         conn.run("INSERT INTO jobs(id,asset_id,job_type,idempotency_key,status,created_at,updated_at) "
                  "VALUES('j','a','ftp','k','queued',?,?)", now, now);
       }},
      {"job status", [&] {
         conn.run("INSERT INTO jobs(id,asset_id,job_type,idempotency_key,status,created_at,updated_at) "
                  "VALUES('j','a','asr_cloud','k','paused',?,?)", now, now);
       }},
      {"version kind", [&] {
         conn.run("INSERT INTO transcript_versions VALUES('v','a',1,NULL,'draft','e','t',?)", now);
       }},
      {"analysis kind", [&] { conn.run("INSERT INTO asset_analyses VALUES('n','a','summary','x',?)", now); }},
      {"creator platform", [&] {
         conn.run("INSERT INTO creator_accounts(id,platform,nickname,updated_at) VALUES('p','local','n',?)", now);
       }},
      {"negative segment start", [&] {
         // The parent version goes in first, so that the segment's reference holds and the refusal
         // is due to its times.
         conn.run("INSERT INTO transcript_versions VALUES('v1','a',1,NULL,'machine_raw','e','t',?)", now);
         conn.run("INSERT INTO asset_segments VALUES('s','v1','a',0,-1,5,NULL,'x')");
       }},
      {"segment ending before its start", [&] {
         conn.run("INSERT INTO transcript_versions VALUES('v2','a',2,NULL,'machine_raw','e','t',?)", now);
         conn.run("INSERT INTO asset_segments VALUES('s','v2','a',0,10,5,NULL,'x')");
       }},
  };
  for (const auto& c : cases) {
    // The transaction is never committed, so each case is undone at the end of its round. That
    // matters for the segment cases, whose version row is inserted before the statement that
    // fails.
    db::Tx tx(conn);
    EXPECT_THROW(c.run(), base::Failure) << c.name;
  }
  // All four analysis kinds are accepted.
  for (const char* kind : {"breakdown", "rewrite", "comment_cluster", "chapters"}) {
    conn.run("INSERT INTO asset_analyses VALUES(?,'a',?,'x',?)", std::string("n-") + kind, kind, now);
  }
}

TEST_F(Library, InitIsIdempotentAndResetsRunningJobs) {
  db::Tx tx(conn);
  ASSERT_NO_THROW(db::asset(conn, testlib::asset_input("a1", "c", "w1")));
  conn.run(
      "INSERT INTO jobs(id,asset_id,job_type,idempotency_key,status,lease_until,created_at,updated_at) VALUES"
      "('j1','a1','asr_cloud','k1','running','2026-01-01T00:00:00+00:00','t','t'),"
      "('j2','a1','ocr_cloud','k2','failed','2026-01-01T00:00:00+00:00','t','t')");
  tx.commit();
  // The schema is folded into one string for comparison. The inner ORDER BY is there to give the
  // rows a steady order, and objects without sql turn the joined text into null, which
  // group_concat skips.
  std::string schema_before = text("SELECT group_concat(name || ':' || sql, ';') FROM (SELECT * FROM sqlite_master ORDER BY name)");

  // The first start takes j1 back to queued and clears its lease; the second shows that a start
  // with nothing to repair changes nothing.
  reopen();
  reopen();
  EXPECT_EQ(text("SELECT status FROM jobs WHERE id='j1'"), "queued");
  EXPECT_EQ(count("SELECT lease_until IS NULL FROM jobs WHERE id='j1'"), 1);
  // Only running jobs are touched.
  EXPECT_EQ(text("SELECT status || lease_until FROM jobs WHERE id='j2'"), "failed2026-01-01T00:00:00+00:00");
  EXPECT_EQ(text("SELECT group_concat(name || ':' || sql, ';') FROM (SELECT * FROM sqlite_master ORDER BY name)"), schema_before);
  EXPECT_EQ(count("SELECT count(*) FROM assets"), 1);
  EXPECT_EQ(text("PRAGMA integrity_check"), "ok");
}

TEST_F(Library, CacheSettingThatPointsNowhereStays) {
  // init is given the default media folder on each start, but a stored setting wins even when its
  // folder is missing. The default folder is removed first so that the last check can tell whether
  // the start made it again.
  db::set(conn, "cache", "/nonexistent/marrowlake-media");
  fs::remove_all(media_dir());
  reopen();
  EXPECT_EQ(db::setting(conn, "cache"), "/nonexistent/marrowlake-media");
  EXPECT_FALSE(fs::exists(media_dir()));
}

// An old library whose asset_analyses knows three kinds.
TEST(Migration, OldAnalysesTableIsRebuiltOnce) {
  testlib::TempDir dir;
  auto file = (dir.path() / "marrowlake.sqlite3").string();
  {
    // The inner block builds the file in its old state and closes the connection before the start
    // under test opens it.
    auto conn = db::Conn::open(file);
    // This script makes the tables that the inserts below rely on, such as collections and assets;
    // asset_analyses follows by hand with its old CHECK.
    db::run_script(conn, db::schema_script_1());
    conn.exec(R"SQL(
      CREATE TABLE asset_analyses(id TEXT PRIMARY KEY, asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
        kind TEXT NOT NULL CHECK(kind IN ('breakdown','rewrite','comment_cluster')), content TEXT NOT NULL,
        created_at TEXT NOT NULL);
      INSERT INTO collections(id,name,created_at,updated_at) VALUES('c','c','t','t');
      INSERT INTO assets(id,collection_id,platform,work_id,content_type,source_scene,capture_layer,url,created_at,
        updated_at) VALUES('a','c','douyin','w','video','like','L1_PASSIVE_INTERCEPT','','t','t');
      INSERT INTO asset_analyses VALUES('n1','a','breakdown','第一','2026-01-01T00:00:00+00:00'),
                                       ('n2','a','comment_cluster','second','2026-01-02T00:00:00+00:00');
    )SQL");
  }
  auto conn = db::Conn::open(file);
  db::init(conn, dir.path() / "media");
  auto rows = db::list(conn, "SELECT json_array(id,asset_id,kind,content,created_at) FROM asset_analyses ORDER BY id");
  EXPECT_EQ(rows, base::parse_json(R"([["n1","a","breakdown","第一","2026-01-01T00:00:00+00:00"],
                                        ["n2","a","comment_cluster","second","2026-01-02T00:00:00+00:00"]])"));
  // The old CHECK would refuse this kind, so the insert proves that the rebuilt table carries the
  // new one.
  conn.run("INSERT INTO asset_analyses VALUES('n3','a','chapters','x','t')");
  EXPECT_EQ(conn.one("SELECT count(*) FROM sqlite_master WHERE name='asset_analyses_v2'").integer(0), 0);
  std::string sql = conn.one("SELECT sql FROM sqlite_master WHERE name='asset_analyses'").text(0);
  EXPECT_NE(sql.find("'chapters'"), std::string::npos);
  // The cascade still applies after the rebuild.
  conn.run("DELETE FROM assets WHERE id='a'");
  EXPECT_EQ(conn.one("SELECT count(*) FROM asset_analyses").integer(0), 0);

  // A second start finds 'chapters' and leaves the table alone.
  conn.run("INSERT INTO assets(id,collection_id,platform,work_id,content_type,source_scene,capture_layer,url,"
           "created_at,updated_at) VALUES('b','c','douyin','w2','video','like','L1_PASSIVE_INTERCEPT','','t','t')");
  conn.run("INSERT INTO asset_analyses VALUES('n4','b','rewrite','y','t')");
  conn = db::Conn();
  conn = db::Conn::open(file);
  db::init(conn, dir.path() / "media");
  EXPECT_EQ(conn.one("SELECT sql FROM sqlite_master WHERE name='asset_analyses'").text(0), sql);
  EXPECT_EQ(conn.one("SELECT count(*) FROM asset_analyses").integer(0), 1);
  EXPECT_EQ(conn.one("PRAGMA integrity_check").text(0), "ok");
}

TEST_F(Library, ReceiptsKeepTheNewest1024) {
  db::Tx tx(conn);
  // One row over the limit. The rows get rowids 1 to 1025 in order of insertion, so r1 is dropped
  // when r1025 arrives and the lowest rowid left is 2; r1026 later moves it to 3.
  for (int i = 1; i <= 1025; ++i) conn.run("INSERT INTO capture_receipts VALUES(?, '[]')", "r" + std::to_string(i));
  tx.commit();
  EXPECT_EQ(count("SELECT count(*) FROM capture_receipts"), 1024);
  EXPECT_EQ(count("SELECT count(*) FROM capture_receipts WHERE id='r1'"), 0);
  EXPECT_EQ(count("SELECT min(rowid) FROM capture_receipts"), 2);
  conn.run("INSERT INTO capture_receipts VALUES('r1026', '[]')");
  EXPECT_EQ(count("SELECT min(rowid) FROM capture_receipts"), 3);
}

TEST_F(Library, MediaReclassifiesDomFallbackAssets) {
  // The first four fields go in; kind and url_after are what the document must show afterwards. A
  // .jpg turns a DOM-captured douyin video into an image note and moves its url from the video
  // base to the note base; .mp3 gives audio and keeps the url; .JPG changes nothing, as the
  // extension is matched in lower case.
  struct Case {
    std::string layer, platform, url, file, kind, url_after;
  } cases[] = {
      {"L2_DOM_FALLBACK", "douyin", db::douyin_video_base() + "1", ".jpg", "image_note", db::douyin_note_base() + "1"},
      {"L2_DOM_FALLBACK", "douyin", db::douyin_video_base() + "2", ".mp3", "audio", db::douyin_video_base() + "2"},
      {"L2_DOM_FALLBACK", "xiaohongshu", db::xiaohongshu_work_base() + "3", ".webp", "image_note",
       db::xiaohongshu_work_base() + "3"},
      {"L2_DOM_FALLBACK", "douyin", db::douyin_video_base() + "4", ".JPG", "video", db::douyin_video_base() + "4"},
      // Other layers and platforms are left alone.
      {"L1_PASSIVE_INTERCEPT", "douyin", db::douyin_video_base() + "5", ".jpg", "video", db::douyin_video_base() + "5"},
      {"L2_DOM_FALLBACK", "wechat_channels", "https://x/6", ".jpg", "video", "https://x/6"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string work = "w" + std::to_string(++n);
    db::Tx tx(conn);
    // asset_input starts each asset as a video, so another kind in the result comes from the media
    // insert that follows. In the first case the work is w1, the asset aw1 and the path /m/w1.jpg.
    auto input = testlib::asset_input("a" + work, "c", work, c.layer);
    input["platform"] = c.platform;
    input["url"] = c.url;
    db::asset(conn, input);
    conn.run("INSERT INTO media VALUES(?,?,0,?)", c.platform, work, "/m/" + work + c.file);
    tx.commit();
    auto d = doc("a" + work);
    EXPECT_EQ(d["contentType"], c.kind) << work;
    EXPECT_EQ(d["url"], c.url_after) << work;
  }
}

TEST_F(Library, PlaceholderIsAdoptedByTheFirstCapture) {
  // Two files of a work that has no asset. One placeholder stands for both, and its media path is
  // that of index 0.
  conn.run("INSERT INTO media VALUES('douyin','123',0,'/m/a.mp4'),('douyin','123',1,'/m/b.mp4')");
  reopen();  // the start-up repair makes the placeholder
  auto placeholder = text("SELECT asset_id FROM media_placeholders");
  auto d = doc(placeholder);
  EXPECT_EQ(d["collectionId"], "douyin-single");
  EXPECT_EQ(text("SELECT name FROM collections WHERE id='douyin-single'"), "抖音 · 单篇作品");
  EXPECT_EQ(d["captureLayer"], "L2_DOM_FALLBACK");
  EXPECT_EQ(d["sourceScene"], "single");
  EXPECT_EQ(d["isPublicWork"], true);
  EXPECT_EQ(d["title"], "抖音作品 123");
  EXPECT_EQ(d["url"], db::douyin_video_base() + "123");
  EXPECT_EQ(d["mediaLocalPath"], "/m/a.mp4");
  EXPECT_EQ(count("SELECT count(*) FROM assets_fts WHERE asset_id='" + placeholder + "'"), 1);

  db::Tx tx(conn);
  // The capture brings its own id, new-id, but the work already has a row. db::asset keeps the
  // placeholder's id and returns it, so whatever refers to that id stays attached, while
  // collection, layer and title are taken from the capture.
  auto input = testlib::asset_input("new-id", "likes", "123");
  input["title"] = "真正的标题";
  EXPECT_EQ(db::asset(conn, input), placeholder);
  tx.commit();
  d = doc(placeholder);
  EXPECT_EQ(d["collectionId"], "likes");
  EXPECT_EQ(d["captureLayer"], "L1_PASSIVE_INTERCEPT");
  EXPECT_EQ(d["title"], "真正的标题");
  EXPECT_EQ(count("SELECT count(*) FROM media_placeholders"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM assets"), 1);
  // No orphan any more: a further start makes nothing.
  reopen();
  EXPECT_EQ(count("SELECT count(*) FROM assets"), 1);
}

// a1 gets rows in the tables that hang off an asset, plus audio, frame and cover files of its own;
// a2 shares just the work w with it. The tests can thus tell what goes with a1 from what must stay
// for a2.
class Deletion : public Library {
 protected:
  void SetUp() override {
    Library::SetUp();
    db::Tx tx(conn);
    db::asset(conn, testlib::asset_input("a1", "c1", "w"));
    db::asset(conn, testlib::asset_input("a2", "c2", "w"));
    original = managed_file("mp4");
    audio = managed_file("m4a");
    frame = managed_file("jpg");
    cover = managed_file("webp");
    conn.run("INSERT INTO media VALUES('douyin','w',0,?)", original.string());
    conn.run("UPDATE assets SET audio_local_path=? WHERE id='a1'", audio.string());
    conn.run("INSERT INTO asset_ocr_blocks VALUES('o1','a1',0,0,?,'字幕','t')", frame.string());
    conn.run("INSERT INTO cached_covers VALUES('a1',?)", cover.string());
    conn.run("INSERT INTO jobs(id,asset_id,job_type,idempotency_key,status,created_at,updated_at) "
             "VALUES('j1','a1','asr_cloud','k1','completed','t','t')");
    // The frames list mixes a path with the number 7; the asset_files test below expects the path
    // and not the number.
    conn.run("INSERT INTO checkpoints VALUES('j1','{\"frames\":[\"/f/1.jpg\",7]}')");
    conn.run("INSERT INTO transcript_versions VALUES('v1','a1',1,NULL,'machine_raw','e','全文',?)", "t");
    conn.run("INSERT INTO transcript_versions VALUES('v2','a1',2,'v1','manual_edit','e','全文2',?)", "t");
    conn.run("INSERT INTO asset_segments VALUES('s1','v1','a1',0,0,10,NULL,'x')");
    conn.run("INSERT INTO asset_analyses VALUES('n1','a1','rewrite','x','t')");
    // The transcript and OCR rows above were inserted by plain SQL after db::asset had run, so the
    // search row is built again to take in their text.
    db::index(conn, "a1");
    tx.commit();
  }
  fs::path original, audio, frame, cover;
};

TEST_F(Deletion, BusyAssetIsRefusedAndNothingChanges) {
  // The word job stands for a running job with the asset's own status unchanged; the other four
  // are values of that status. Either is enough to refuse.
  for (const char* how : {"job", "running", "fetching", "extracting", "polishing"}) {
    db::Tx tx(conn);
    if (std::string(how) == "job") conn.run("UPDATE jobs SET status='running' WHERE id='j1'");
    else conn.run("UPDATE assets SET status=? WHERE id='a1'", how);
    tx.commit();
    try {
      db::delete_asset(conn, "a1");
      ADD_FAILURE() << how;
    } catch (const base::Failure& f) {
      EXPECT_STREQ(f.what(), "该素材仍在处理中，请等待当前任务结束") << how;
    }
    EXPECT_EQ(count("SELECT count(*) FROM assets WHERE id='a1'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM pending_file_cleanup"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM jobs"), 1);
    conn.run("UPDATE jobs SET status='completed'");
    conn.run("UPDATE assets SET status='queued'");
  }
  EXPECT_TRUE(fs::exists(audio));
}

TEST_F(Deletion, SharedWorkKeepsMediaLastOneTakesThem) {
  db::delete_asset(conn, "a1");
  // a2 was given no rows in these tables, so counting a whole table is enough to show that a1's
  // are gone.
  for (const char* table : {"jobs", "checkpoints", "transcript_versions", "asset_segments", "asset_ocr_blocks",
                            "asset_analyses", "cached_covers"}) {
    EXPECT_EQ(count(std::string("SELECT count(*) FROM ") + table), 0) << table;
  }
  EXPECT_EQ(count("SELECT count(*) FROM assets_fts WHERE asset_id='a1'"), 0);
  // The other collection still shows the work: its media row and file stay.
  EXPECT_EQ(count("SELECT count(*) FROM media"), 1);
  EXPECT_TRUE(fs::exists(original));
  // The asset's own files went.
  EXPECT_FALSE(fs::exists(audio));
  EXPECT_FALSE(fs::exists(frame));
  EXPECT_FALSE(fs::exists(cover));
  // Paths pass through this queue on the way to deletion; an empty queue means delete_asset has
  // worked it off by itself, without a separate clean_files.
  EXPECT_EQ(count("SELECT count(*) FROM pending_file_cleanup"), 0);

  db::delete_asset(conn, "a2");
  EXPECT_EQ(count("SELECT count(*) FROM media"), 0);
  EXPECT_FALSE(fs::exists(original));
}

TEST_F(Deletion, DetachedSurvivorDoesNotKeepMedia) {
  // a2 still exists but is marked detached, so it does not count as showing the work and the media
  // row goes with a1. a1's own mark is removed with it, while a2's stays.
  db::set(conn, db::detached_key("a2"), "1");
  db::set(conn, db::detached_key("a1"), "1");
  db::delete_asset(conn, "a1");
  EXPECT_EQ(count("SELECT count(*) FROM media"), 0);
  EXPECT_EQ(db::setting(conn, db::detached_key("a1")), std::nullopt);
  EXPECT_EQ(db::setting(conn, db::detached_key("a2")), "1");
}

TEST_F(Deletion, UnknownIdChangesNothing) {
  EXPECT_NO_THROW(db::delete_asset(conn, "nope"));
  EXPECT_EQ(count("SELECT count(*) FROM assets"), 2);
  EXPECT_TRUE(fs::exists(audio));
}

TEST_F(Deletion, AssetFilesListsEveryOwnedFile) {
  auto rows = db::list(conn, "SELECT json_array(asset_id,path) FROM asset_files ORDER BY asset_id,path");
  std::set<std::string> a1, a2;
  // Sorts the paths by owner. The original reaches both assets through the shared work, although
  // its media row names no asset. The cached cover is not among the expected paths.
  for (const auto& r : rows) (r[0] == "a1" ? a1 : a2).insert(r[1].get<std::string>());
  EXPECT_EQ(a1, (std::set<std::string>{original.string(), audio.string(), frame.string(), "/f/1.jpg"}));
  EXPECT_EQ(a2, (std::set<std::string>{original.string()}));
}

// A connection of another program (the sqlite3 shell, say): the program's
// own tokenizer is not registered on it.
class PlainConnection {
 public:
  explicit PlainConnection(const fs::path& file) {
    // Without SQLITE_OPEN_CREATE a wrong path is an error and not a new, empty database that would
    // hide the mistake.
    if (sqlite3_open_v2(file.c_str(), &h_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      throw std::runtime_error("open failed");
    }
    sqlite3_busy_timeout(h_, 5000);
  }
  PlainConnection(const PlainConnection&) = delete;
  ~PlainConnection() { sqlite3_close(h_); }
  // SQLite's error, or "" when every statement ran.
  std::string exec(const std::string& sql) {
    char* err = nullptr;
    std::string message;
    if (sqlite3_exec(h_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) message = err ? err : "failed";
    sqlite3_free(err);
    return message;
  }
  // SQLite's error, or "" when the statement compiles: compiling a write
  // compiles the triggers it would fire.
  std::string compile(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    std::string message;
    if (sqlite3_prepare_v2(h_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) message = sqlite3_errmsg(h_);
    // The statement is never stepped, so compile changes no data. After an error stmt is null,
    // which sqlite3_finalize accepts.
    sqlite3_finalize(stmt);
    return message;
  }

 private:
  sqlite3* h_ = nullptr;
};

// The library stays an ordinary SQLite file: every view reads and every
// trigger runs on a connection without the program's tokenizer.
TEST_F(Library, EveryTriggerAndViewRunsOnAnyConnection) {
  PlainConnection plain(dir.path() / "marrowlake.sqlite3");
  std::vector<std::pair<std::string, std::string>> objects;
  {
    // For a trigger the table it belongs to is kept and not its name, as it gets compiled through
    // a write to that table.
    auto stmt = conn.prepare("SELECT type,name,tbl_name FROM sqlite_master WHERE type IN ('view','trigger')");
    while (stmt.step()) objects.emplace_back(stmt.text(0), stmt.text(0) == "view" ? stmt.text(1) : stmt.text(2));
  }
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(objects.empty());
  for (const auto& [type, table] : objects) {
    if (type == "view") {
      EXPECT_EQ(plain.compile("SELECT * FROM " + table), "") << table;
      continue;
    }
    // Which event a trigger waits for is not looked up; inserts, updates and deletes are all
    // compiled, so the right one is among them. WHERE 0 matches no row.
    for (const std::string& write : {"INSERT INTO " + table + " SELECT * FROM " + table + " WHERE 0",
                                     "UPDATE " + table + " SET rowid=rowid WHERE 0",
                                     "DELETE FROM " + table + " WHERE 0"}) {
      EXPECT_EQ(plain.compile(write), "") << write;
    }
  }
}

// A work deleted by another program leaves its grams behind (only the
// program can cut them); whatever the program does next with the gram table
// drops them first: its start, its own deletion, a new search row.
TEST_F(Library, GramsOfWorksDeletedElsewhereGoAtTheProgramsNextStep) {
  const std::vector<std::pair<std::string, std::function<void()>>> next_steps = {
      {"start", [&] { reopen(); }},
      {"deletion", [&] { db::delete_asset(conn, "other"); }},
      {"search row",
       [&] {
         db::Tx tx(conn);
         db::asset(conn, testlib::asset_input("new", "c", "w-new"));
         tx.commit();
       }},
  };
  // Looks for a phrase in one row of the gram table, since other works may contain the same
  // characters. The quotes passed inside phrase make it an FTS phrase.
  auto grams_find = [&](std::int64_t row, const char* phrase) {
    return conn.one("SELECT count(*) FROM assets_fts_grams WHERE assets_fts_grams MATCH ? AND rowid=?", phrase, row)
               .integer(0) != 0;
  };
  for (const auto& [name, next_step] : next_steps) {
    auto input = testlib::asset_input("gone", "c", "w-gone");
    // 天 is in the titles of both gone and other, 好 only in the description of gone. Leftover grams
    // would thus show in two ways: a search for 好 must find nothing, and one for 天 must not lead
    // to gone.
    input["title"] = "天气";
    input["descText"] = "好";
    auto other = testlib::asset_input("other", "c", "w-other");
    other["title"] = "天气";
    {
      db::Tx tx(conn);
      db::asset(conn, input);
      db::asset(conn, other);
      tx.commit();
    }
    // Read before the deletion, because the content row that links asset id and rowid goes with
    // the asset while its grams stay. c0 holds the first column, asset_id.
    const auto row = conn.one("SELECT id FROM assets_fts_content WHERE c0='gone'").integer(0);
    ASSERT_TRUE(grams_find(row, "\"天\""));

    {
      PlainConnection plain(dir.path() / "marrowlake.sqlite3");
      ASSERT_EQ(plain.exec("DELETE FROM assets WHERE id='gone'"), "") << name;
    }
    // The outside deletion takes the asset and its search row at once; what is left are the grams,
    // which stay until the program's next step.
    EXPECT_EQ(count("SELECT count(*) FROM assets WHERE id='gone'"), 0) << name;
    EXPECT_EQ(count("SELECT count(*) FROM assets_fts WHERE asset_id='gone'"), 0) << name;

    next_step();
    EXPECT_FALSE(grams_find(row, "\"天\"")) << name;
    EXPECT_FALSE(grams_find(row, "\"好\"")) << name;
    EXPECT_EQ(count("SELECT count(*) FROM gram_deletions"), 0) << name;
    // FTS5 keeps one docsize row for each indexed text, so an id without a content row would mean
    // grams that belong to no work.
    EXPECT_EQ(count("SELECT count(*) FROM assets_fts_grams_docsize WHERE id NOT IN (SELECT id FROM assets_fts_content)"),
              0)
        << name;
    EXPECT_EQ(db::search(conn, "好"), base::Json::array()) << name;
    for (const auto& hit : db::search(conn, "天")) EXPECT_NE(hit["assetId"], "gone") << name;

    // Empties the library for the next round and cuts the grams of these deletions too, so that
    // each step starts without leftovers.
    db::Tx tx(conn);
    conn.run("DELETE FROM assets");
    db::drop_deleted_grams(conn);
    tx.commit();
  }
}

// A library an earlier build made, whose deletion trigger wrote to the gram
// table itself, gets the trigger any connection can run at its next start.
TEST_F(Library, StartReplacesAnEarlierBuildsDeletionTrigger) {
  {
    db::Tx tx(conn);
    db::asset(conn, testlib::asset_input("a1", "c", "w1"));
    tx.commit();
  }
  // This trigger writes to assets_fts_grams directly. An FTS5 delete command is given the old text
  // and has to split it into tokens again, which takes the program's tokenizer. gram_deletions is
  // dropped as well, so the start has to bring back both the table and the trigger.
  conn.exec(R"SQL(
DROP TABLE IF EXISTS gram_deletions;
DROP TRIGGER delete_asset_children;
CREATE TRIGGER delete_asset_children BEFORE DELETE ON assets
BEGIN
  INSERT INTO assets_fts_grams(assets_fts_grams, rowid, joined)
    SELECT 'delete', id, coalesce(c1,'')||coalesce(c2,'')||coalesce(c3,'')||coalesce(c4,'')
    FROM assets_fts_content WHERE c0 = OLD.id;
  DELETE FROM assets_fts WHERE rowid IN (SELECT id FROM assets_fts_content WHERE c0 = OLD.id);
END;
)SQL");
  reopen();
  PlainConnection plain(dir.path() / "marrowlake.sqlite3");
  EXPECT_EQ(plain.exec("DELETE FROM assets WHERE id='a1'"), "");
  EXPECT_EQ(count("SELECT count(*) FROM assets"), 0);
  // The new trigger leaves a note of the deleted text; the row waits here because no step of the
  // program has followed the deletion.
  EXPECT_EQ(count("SELECT count(*) FROM gram_deletions"), 1);
}

TEST_F(Library, StartRebuildsMissingSearchRows) {
  {
    db::Tx tx(conn);
    db::asset(conn, testlib::asset_input("a1", "c", "w1"));
    db::asset(conn, testlib::asset_input("a2", "c", "w2"));
    conn.run("INSERT INTO transcript_versions VALUES('v','a2',1,NULL,'machine_raw','e','口播全文','t')");
    // Clearing the table and indexing a1 again leaves a2 as the one asset without a search row.
    // The start must add that row without doubling a1's, hence the count of 2.
    conn.run("DELETE FROM assets_fts");
    db::index(conn, "a1");
    tx.commit();
  }
  reopen();
  EXPECT_EQ(count("SELECT count(*) FROM assets_fts"), 2);
  // The transcript was added by plain SQL and a2 was not indexed after that, so this text shows
  // that the start reads transcript_versions.
  EXPECT_EQ(text("SELECT transcript_text FROM assets_fts WHERE asset_id='a2'"), "口播全文");
}

TEST_F(Library, JobAndVersionDocuments) {
  db::Tx tx(conn);
  db::asset(conn, testlib::asset_input("a", "c", "w"));
  conn.run("INSERT INTO jobs(id,asset_id,job_type,idempotency_key,status,created_at,updated_at) VALUES"
           "('j1','a','asr_cloud','k1','queued','t','t'),('j2','a','ocr_cloud','k2','running','t','t')");
  // j1 has no checkpoint row and must read as an empty object, not as null.
  conn.run("INSERT INTO checkpoints VALUES('j2', ?)", base::Json{{"frames", {"x"}}, {"step", 2}});
  conn.run("INSERT INTO transcript_versions VALUES('v1','a',1,NULL,'machine_raw','asr','全文','t1'),"
           "('v2','a',2,'v1','manual_edit','me','全文2','t2')");
  // Inserted with seq 2 before seq 1, so the expected result below shows that the view sorts by
  // seq. A missing speaker stays null, and v2, which has no segments, gives an empty array.
  conn.run("INSERT INTO asset_segments VALUES('s2','v1','a',2,100,200,NULL,'二'),('s1','v1','a',1,0,100,'甲','一')");
  tx.commit();
  EXPECT_EQ(db::list(conn, "SELECT doc FROM job_docs ORDER BY id"), base::parse_json(R"([
    {"id":"j1","assetId":"a","type":"asr_cloud","key":"k1","status":"queued","checkpoint":{}},
    {"id":"j2","assetId":"a","type":"ocr_cloud","key":"k2","status":"running","checkpoint":{"frames":["x"],"step":2}}
  ])"));
  EXPECT_EQ(db::list(conn, "SELECT doc FROM version_documents WHERE asset_id=? ORDER BY version_no", "a"),
            base::parse_json(R"([
    {"id":"v1","assetId":"a","versionNo":1,"parentVersionId":null,"kind":"machine_raw","engineName":"asr",
     "fullText":"全文","createdAt":"t1","segments":[
       {"seq":1,"startMs":0,"endMs":100,"speaker":"甲","text":"一"},
       {"seq":2,"startMs":100,"endMs":200,"speaker":null,"text":"二"}]},
    {"id":"v2","assetId":"a","versionNo":2,"parentVersionId":"v1","kind":"manual_edit","engineName":"me",
     "fullText":"全文2","createdAt":"t2","segments":[]}
  ])"));
}

// The deepest document the library stores still reads back when views and
// list queries wrap it, so it cannot make every later reader fail.
TEST_F(Library, DeepestStoredDocumentStillReadsBack) {
  base::Json tags = base::Json::array();
  // The empty array is one level and the loop adds kMaxStoredJsonDepth - 2 more, so tags is one
  // short of the limit. With a limit of 5, i would run over 1, 2 and 3 and tags would be 4 deep;
  // as a value inside an object it then reaches exactly 5.
  for (int i = 1; i < db::kMaxStoredJsonDepth - 1; ++i) tags = base::Json::array({tags});
  auto input = testlib::asset_input("a", "c", "w");
  input["tags"] = tags;
  db::Tx tx(conn);
  db::asset(conn, input);
  conn.run("INSERT INTO jobs(id,asset_id,job_type,idempotency_key,status,created_at,updated_at) VALUES"
           "('j','a','asr_cloud','k','queued','t','t')");
  conn.run("INSERT INTO checkpoints VALUES('j', ?)", base::Json{{"deep", tags}});
  tx.commit();
  EXPECT_EQ(doc("a")["tags"], tags);
  EXPECT_NO_THROW(db::list(conn, "SELECT json_group_array(json(doc)) FROM asset_documents"));
  // The checkpoint is at the limit by itself, the job document puts it one level deeper, and the
  // array and the object here add two more. Reading therefore has to allow more depth than
  // storing.
  EXPECT_NO_THROW(db::list(conn, "SELECT json_object('jobs', json_group_array(json(doc))) FROM job_docs"));
  // One level more is refused before anything is written.
  base::Json deeper = base::Json{{"deep", base::Json::array({tags})}};
  EXPECT_THROW(conn.run("INSERT OR REPLACE INTO checkpoints VALUES('j', ?)", deeper), base::Failure);
}

TEST_F(Library, ListReadsEveryColumnKind) {
  // Text and blobs are parsed as JSON; numbers and null are taken over as they are.
  EXPECT_EQ(db::list(conn, "SELECT '{\"b\":1}' UNION ALL SELECT 5 UNION ALL SELECT 1.5 UNION ALL SELECT NULL "
                           "UNION ALL SELECT CAST('[1]' AS BLOB)"),
            base::parse_json(R"([{"b":1},5,1.5,null,[1]])"));
  // The bound value is a quote and an x, and the SQL appends the closing quote, so the joined text
  // is JSON for the string x.
  EXPECT_EQ(db::list(conn, "SELECT ? || '\"'", "\"x"), base::parse_json(R"(["x"])"));
  EXPECT_EQ(db::list(conn, "SELECT 1 WHERE 0"), base::Json::array());
  // The number of values must match the placeholders: both a missing and a surplus one are
  // refused.
  EXPECT_THROW(db::list(conn, "SELECT ?"), base::Failure);
  EXPECT_THROW(db::list(conn, "SELECT 1", "extra"), base::Failure);
  EXPECT_THROW(db::list(conn, "SELECT 'not json'"), base::Failure);
}

}  // namespace
