// The asset upsert and its merge rules, the search row, comments and the
// placeholder repair.
#include "base/error.h"
#include "db/assets.h"
#include "db/list.h"
#include "db/schema.h"
#include "db/settings.h"
#include "library.h"

namespace {

using testlib::asset_input;
using testlib::Library;
namespace fs = std::filesystem;
using base::Json;

// Runs the upsert directly on the fixture's connection, each call in a transaction of its own.
// Tests then read the result back through doc, text and count, which see the stored row and not
// the input.
class Assets : public Library {
 protected:
  // Returns the id the row is stored under. That is the input's id for a new asset, but the
  // existing row's id when the collection already holds the work.
  std::string put(const Json& input) {
    db::Tx tx(conn);
    auto id = db::asset(conn, input);
    tx.commit();
    return id;
  }
  // Returns the failure's message, or a text that matches no expected message if the upsert
  // succeeds. Neither path commits, so a refused input leaves nothing behind for the counts that
  // follow.
  std::string fails(const Json& input) {
    db::Tx tx(conn);
    try {
      db::asset(conn, input);
    } catch (const base::Failure& f) {
      return f.what();
    }
    return "(no failure)";
  }
};

TEST_F(Assets, NewAssetStartsQueuedWithTheInputValues) {
  Json in = asset_input("a1", "c1", "w1");
  in["collectionName"] = "我的收藏";
  in["title"] = "标题";
  in["tags"] = {"美食", "旅行"};
  in["metrics"] = {{"likes", 10}, {"comments", 2}, {"collects", 3}, {"shares", 4}, {"authorFans", 100},
                   {"likeToFansRatio", 0.1}, {"collectToLikeRatio", 0.3}};
  in["mediaCandidates"] = Json::array({{{"index", 0}, {"url", "https://v/1"}}});
  in["status"] = "completed";  // ignored
  in["mediaLocalPath"] = "/x.mp4";  // ignored
  EXPECT_EQ(put(in), "a1");
  auto d = doc("a1");
  EXPECT_EQ(d["status"], "queued");
  EXPECT_EQ(d["mediaLocalPath"], nullptr);
  EXPECT_EQ(d["tags"], Json({"美食", "旅行"}));
  EXPECT_EQ(d["metrics"], in["metrics"]);
  EXPECT_EQ(d["mediaCandidates"], in["mediaCandidates"]);
  // Absent url and descText read back as empty strings, whereas the optional fields in the loop
  // below read back as null. Readers of the document have to handle both forms.
  EXPECT_EQ(d["url"], "");
  EXPECT_EQ(d["descText"], "");
  EXPECT_EQ(d["originalDetached"], false);
  EXPECT_EQ(d["localImages"], Json::array());
  EXPECT_EQ(d["capturedComments"], 0);
  EXPECT_EQ(d["createdAt"], d["updatedAt"]);
  for (const char* key : {"authorId", "authorName", "coverUrl", "publishedAt", "durationMs", "contentHash",
                          "audioLocalPath", "errorCode", "errorMessage"}) {
    EXPECT_EQ(d[key], nullptr) << key;
  }
  EXPECT_EQ(text("SELECT name FROM collections WHERE id='c1'"), "我的收藏");
  // A later asset never renames the collection.
  Json again = asset_input("a2", "c1", "w2");
  again["collectionName"] = "别的名字";
  put(again);
  EXPECT_EQ(text("SELECT name FROM collections WHERE id='c1'"), "我的收藏");
  // The upsert writes the search row itself; the test makes no separate call to db::index.
  EXPECT_EQ(count("SELECT count(*) FROM assets_fts WHERE asset_id='a1' AND title='标题'"), 1);
}

TEST_F(Assets, RefusedInputs) {
  // Both helpers change a single key of an otherwise valid input, so that key is the cause of the
  // failure.
  auto without = [](const char* key) {
    Json in = asset_input("a", "c", "w");
    in.erase(key);
    return in;
  };
  auto with = [](const char* key, Json value) {
    Json in = asset_input("a", "c", "w");
    in[key] = std::move(value);
    return in;
  };
  // Wrapping an empty array once per allowed level gives one level too many. With a limit of 3, []
  // becomes [[[[]]]], which is four deep.
  Json deep = Json::array();
  for (int i = 0; i < db::kMaxStoredJsonDepth; ++i) deep = Json::array({deep});
  struct Case {
    const char* name;
    Json input;
    std::string message;  // empty: any SQLite constraint error
  } cases[] = {
      {"no collection", without("collectionId"), "Missing collectionId"},
      {"numeric collection", with("collectionId", 5), "Missing collectionId"},
      {"no platform", without("platform"), "Missing platform"},
      {"no id for a new asset", without("id"), "Missing id"},
      {"null id for a new asset", with("id", nullptr), "Missing id"},
      {"tags as text", with("tags", "美食"), "tags"},
      {"tags as object", with("tags", Json::object()), "tags"},
      {"candidates as text", with("mediaCandidates", "x"), "mediaCandidates"},
      {"too deep", with("tags", deep), "JSON nesting too deep"},
      {"no work id", without("workId"), ""},
      {"no isPublicWork", without("isPublicWork"), ""},
      {"isPublicWork as text", with("isPublicWork", "yes"), ""},
      {"no scene", without("sourceScene"), ""},
      {"no layer", without("captureLayer"), ""},
      {"unknown kind", with("contentType", "gif"), ""},
      {"not an object", Json::array(), "Missing collectionId"},
  };
  // SQLite's text goes on to name the table and column or the check, so for those cases just the
  // shared part is compared. Cases with a message of their own must match it exactly.
  for (const auto& c : cases) {
    auto message = fails(c.input);
    if (c.message.empty()) EXPECT_NE(message.find("constraint failed"), std::string::npos) << c.name << ": " << message;
    else EXPECT_EQ(message, c.message) << c.name;
  }
  // The upsert also creates the collection when it is new, so a refused asset must not leave an
  // empty collection either.
  EXPECT_EQ(count("SELECT count(*) FROM assets"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM collections"), 0);
  // tags and candidates may be absent or null.
  Json in = asset_input("a", "c", "w");
  in["tags"] = nullptr;
  in["mediaCandidates"] = nullptr;
  EXPECT_EQ(put(in), "a");
  EXPECT_EQ(doc("a")["tags"], Json::array());
}

TEST_F(Assets, ExistingAssetNeedsNoId) {
  // The id is needed to create a row, not to find one: collection and work lead to the stored
  // asset, which keeps its id and takes the new title.
  put(asset_input("a1", "c", "w"));
  Json in = asset_input("ignored", "c", "w");
  in.erase("id");
  in["title"] = "新";
  EXPECT_EQ(put(in), "a1");
  EXPECT_EQ(doc("a1")["title"], "新");
}

// The merge of a second capture into the stored one.
TEST_F(Assets, MergeRules) {
  // The two links differ in the xsec_token parameter alone. The merge ranks a link with the token
  // above one without: a stored token survives a later plain link, and a tokened link gets in even
  // from an L2 capture that may not replace the title or kind of an L1 row.
  const std::string tokened = "https://www.xiaohongshu.com/explore/1?xsec_token=abc";
  const std::string plain = "https://www.xiaohongshu.com/explore/1";
  // Both captures are overlays on a valid input for the same work, and expect lists just the keys
  // the case is about. Metrics merge one by one: stored likes 1 and shares 2 with incoming likes
  // 50 give 50 and 2, and the other five stay null. A tokened link is rebuilt for the kind that is
  // kept: for a stored image_note, an incoming /video/8 link with a token becomes /note/8 with the
  // same token.
  struct Case {
    const char* name;
    Json first, second;
    Json expect;  // keys of the stored document after both
  } cases[] = {
      {"L2 over L1 keeps text, layer and kind; takes scene and given metrics",
       {{"captureLayer", "L1_PASSIVE_INTERCEPT"}, {"title", "L1 标题"}, {"descText", "L1 描述"},
        {"contentType", "video"}, {"sourceScene", "like"}, {"metrics", {{"likes", 1}, {"shares", 2}}}},
       {{"captureLayer", "L2_DOM_FALLBACK"}, {"title", "L2"}, {"descText", "L2 d"}, {"contentType", "image_note"},
        {"sourceScene", "search"}, {"metrics", {{"likes", 50}}}},
       {{"title", "L1 标题"}, {"descText", "L1 描述"}, {"captureLayer", "L1_PASSIVE_INTERCEPT"},
        {"contentType", "video"}, {"sourceScene", "search"},
        {"metrics", {{"likes", 50}, {"shares", 2}, {"comments", nullptr}, {"collects", nullptr},
                     {"authorFans", nullptr}, {"likeToFansRatio", nullptr}, {"collectToLikeRatio", nullptr}}}}},
      {"L1 kept: the L2 URL wins only when it brings the token",
       {{"captureLayer", "L1_PASSIVE_INTERCEPT"}, {"url", plain}},
       {{"captureLayer", "L2_DOM_FALLBACK"}, {"url", tokened}},
       {{"url", tokened}}},
      {"L1 kept: a tokened L2 URL is built for the stored kind, not the guessed one",
       {{"captureLayer", "L1_PASSIVE_INTERCEPT"}, {"contentType", "video"}, {"url", "https://www.douyin.com/video/7"}},
       {{"captureLayer", "L2_DOM_FALLBACK"}, {"contentType", "image_note"},
        {"url", "https://www.douyin.com/video/7?xsec_token=t"}},
       {{"contentType", "video"}, {"url", "https://www.douyin.com/video/7?xsec_token=t"}}},
      {"L1 kept: a stored note's tokened L2 URL is a note URL",
       {{"captureLayer", "L1_PASSIVE_INTERCEPT"}, {"contentType", "image_note"},
        {"url", "https://www.douyin.com/note/8"}},
       {{"captureLayer", "L2_DOM_FALLBACK"}, {"contentType", "video"},
        {"url", "https://www.douyin.com/video/8?xsec_token=t"}},
       {{"contentType", "image_note"}, {"url", "https://www.douyin.com/note/8?xsec_token=t"}}},
      {"L1 kept: a tokened stored URL stays",
       {{"captureLayer", "L1_PASSIVE_INTERCEPT"}, {"url", tokened}},
       {{"captureLayer", "L2_DOM_FALLBACK"}, {"url", "https://other"}},
       {{"url", tokened}}},
      {"L1 kept: without tokens the stored URL stays",
       {{"captureLayer", "L1_PASSIVE_INTERCEPT"}, {"url", plain}},
       {{"captureLayer", "L2_DOM_FALLBACK"}, {"url", "https://other"}},
       {{"url", plain}}},
      {"a stored token is not lost to a plain URL",
       {{"url", tokened}}, {{"url", plain}}, {{"url", tokened}}},
      {"a new URL replaces, an empty one does not",
       {{"url", plain}}, {{"url", ""}}, {{"url", plain}}},
      {"L1 over L2 replaces everything given",
       {{"captureLayer", "L2_DOM_FALLBACK"}, {"title", "dom"}, {"contentType", "video"}},
       {{"captureLayer", "L1_PASSIVE_INTERCEPT"}, {"title", "api"}, {"contentType", "image_note"}},
       {{"captureLayer", "L1_PASSIVE_INTERCEPT"}, {"title", "api"}, {"contentType", "image_note"}}},
      {"an empty L1 title keeps the stored one",
       {{"title", "旧"}, {"descText", "旧描述"}}, {{"title", ""}}, {{"title", "旧"}, {"descText", "旧描述"}}},
      {"empty tags keep, new tags replace",
       {{"tags", {"a"}}, {"mediaCandidates", {{{"index", 0}}}}}, {{"tags", Json::array()}},
       {{"tags", {"a"}}, {"mediaCandidates", {{{"index", 0}}}}}},
      {"non-empty tags replace",
       {{"tags", {"a"}}}, {{"tags", {"b", "c"}}}, {{"tags", {"b", "c"}}}},
      {"optional texts: given replaces, absent keeps",
       {{"authorName", "甲"}, {"authorId", "1"}, {"coverUrl", "c1"}, {"durationMs", 1000}, {"publishedAt", "p"}},
       {{"authorName", "乙"}},
       {{"authorName", "乙"}, {"authorId", "1"}, {"coverUrl", "c1"}, {"durationMs", 1000}, {"publishedAt", "p"}}},
      {"status and isPublicWork stay",
       {{"isPublicWork", true}}, {{"isPublicWork", false}, {"status", "completed"}},
       {{"isPublicWork", true}, {"status", "queued"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh work id per case keeps the cases apart although they share one collection. The first
    // case stores work w1 as asset aw1.
    std::string work = "w" + std::to_string(++n);
    Json first = asset_input("a" + work, "c", work);
    first.update(c.first);
    // The second input brings another id on purpose. The upsert must return the first one, which
    // proves a merge instead of a second row.
    Json second = asset_input("other", "c", work);
    second.update(c.second);
    put(first);
    EXPECT_EQ(put(second), "a" + work) << c.name;
    auto d = doc("a" + work);
    for (const auto& [key, value] : c.expect.items()) EXPECT_EQ(d[key], value) << c.name << ": " << key;
  }
}

TEST_F(Assets, DomCaptureOfAnImageWorkBecomesAnImageNote) {
  conn.run("INSERT INTO collections(id,name,created_at,updated_at) VALUES('seed','s','t','t')");
  {
    // The work has an L1 asset elsewhere so the media row is no orphan.
    put(asset_input("seed-asset", "seed", "w1"));
    // The picture file is what contradicts the DOM capture below, which calls the same work a
    // video.
    conn.run("INSERT INTO media VALUES('douyin','w1',0,'/m/x.jpg')");
  }
  Json in = asset_input("a1", "c", "w1", "L2_DOM_FALLBACK");
  in["contentType"] = "video";
  // The video base occurs twice so that the test can tell a full replacement from one at the
  // front: after the upsert both places hold the note base.
  in["url"] = db::douyin_video_base() + "w1?from=" + db::douyin_video_base();
  put(in);
  auto d = doc("a1");
  EXPECT_EQ(d["contentType"], "image_note");
  EXPECT_EQ(d["url"], db::douyin_note_base() + "w1?from=" + db::douyin_note_base());
  // Local files belong to the work, not to one asset, so a new asset shows the files already
  // stored for its work.
  EXPECT_EQ(d["localImages"], Json({"/m/x.jpg"}));
  // An L1 capture keeps what it says.
  Json l1 = asset_input("b1", "c2", "w1");
  // The same picture is on disk for this work, yet neither kind nor URL changes: the correction
  // applies to L2 captures, whose kind is a guess.
  l1["url"] = db::douyin_video_base() + "w1";
  put(l1);
  EXPECT_EQ(doc("b1")["contentType"], "video");
  EXPECT_EQ(doc("b1")["url"], db::douyin_video_base() + "w1");
}

TEST_F(Assets, L1WithCandidatesRemovesEmptyDomStubsAndDetachMarker) {
  Json candidates = Json::array({{{"index", 0}, {"url", "https://v/1"}}});
  // Stubs of the same work in other collections.
  for (const char* id : {"empty", "versioned", "jobbed", "ocr", "analysed", "with-candidates", "l1"}) {
    // Each stub needs its own collection, because a second put of work "w" into the same one would
    // merge into the first row.
    Json stub = asset_input(id, std::string("col-") + id, "w", "L2_DOM_FALLBACK");
    // The ids name the reason a stub is kept. Two get theirs here, candidates or the L1 layer, and
    // four get a dependent row below; "empty" has none and is the one that may go.
    if (std::string(id) == "with-candidates") stub["mediaCandidates"] = candidates;
    if (std::string(id) == "l1") stub["captureLayer"] = "L1_PASSIVE_INTERCEPT";
    put(stub);
  }
  conn.run("INSERT INTO transcript_versions VALUES('v','versioned',1,NULL,'machine_raw','e','t','t')");
  // A failed job is enough to keep its stub; the job does not have to be active or successful.
  conn.run("INSERT INTO jobs(id,asset_id,job_type,idempotency_key,status,created_at,updated_at) "
           "VALUES('j','jobbed','asr_cloud','k','failed','t','t')");
  conn.run("INSERT INTO asset_ocr_blocks VALUES('o','ocr',0,0,'','字','t')");
  conn.run("INSERT INTO asset_analyses VALUES('n','analysed','rewrite','x','t')");

  put(asset_input("main", "likes", "w"));
  // The marker is set after the first put, so that the later puts of "main" show which scene
  // clears it.
  db::set(conn, db::detached_key("main"), "1");

  // Scene "like": the marker stays; no candidates yet: no stub goes.
  Json like = asset_input("main", "likes", "w");
  put(like);
  // Seven stubs and "main" make eight. This put had no candidates, so nothing was removed.
  EXPECT_EQ(count("SELECT count(*) FROM assets"), 8);
  // Candidates are what sets off the clean-up. Of the eight assets "empty" goes and seven remain,
  // even though the stubs lie in other collections than "main".
  like["mediaCandidates"] = candidates;
  put(like);
  EXPECT_EQ(db::setting(conn, db::detached_key("main")), "1");
  EXPECT_EQ(db::list(conn, "SELECT json_group_array(id) FROM (SELECT id FROM assets ORDER BY id)")[0],
            Json({"analysed", "jobbed", "l1", "main", "ocr", "versioned", "with-candidates"}));

  // Scene "single" clears the marker.
  Json single = asset_input("main", "likes", "w");
  single["sourceScene"] = "single";
  single["mediaCandidates"] = candidates;
  put(single);
  EXPECT_EQ(db::setting(conn, db::detached_key("main")), std::nullopt);
}

TEST_F(Assets, BusyDomStubFailsTheUpsert) {
  put(asset_input("stub", "c1", "w", "L2_DOM_FALLBACK"));
  // The stub would otherwise qualify for removal, as in the test above, but work on it is still
  // under way and its row must not vanish from under that work.
  conn.run("UPDATE assets SET status='extracting' WHERE id='stub'");
  Json in = asset_input("main", "c2", "w");
  // Without candidates no stub would be touched and the upsert would not meet the busy one.
  in["mediaCandidates"] = Json::array({{{"index", 0}}});
  EXPECT_EQ(fails(in), "该素材仍在处理中，请等待当前任务结束");
  // The refusal covers the whole upsert: the new asset is not stored beside the stub that could
  // not be removed.
  EXPECT_EQ(count("SELECT count(*) FROM assets WHERE id='main'"), 0);
}

TEST_F(Assets, IndexHoldsTranscriptsAndOcr) {
  put(asset_input("a", "c", "w"));
  // These rows are inserted directly, past the code that would refresh the search row, so the
  // index knows nothing of them until db::index runs.
  conn.run("INSERT INTO transcript_versions VALUES('v1','a',1,NULL,'machine_raw','e','第一版','t'),"
           "('v2','a',2,'v1','manual_edit','e','第二版','t')");
  conn.run("INSERT INTO asset_ocr_blocks VALUES('o1','a',0,0,'','屏幕文字','t'),('o2','a',1,0,'','更多','t')");
  db::index(conn, "a");
  // The second call must replace the asset's row. An appended one would make the asset turn up
  // twice in a search, hence the count of 1.
  db::index(conn, "a");
  EXPECT_EQ(count("SELECT count(*) FROM assets_fts"), 1);
  // The versions are joined with commas, so text from the machine's version stays searchable after
  // a manual edit.
  EXPECT_EQ(text("SELECT transcript_text FROM assets_fts"), "第一版,第二版");
  EXPECT_EQ(text("SELECT ocr_text FROM assets_fts"), "屏幕文字,更多");
  EXPECT_EQ(text("SELECT asset_id FROM assets_fts WHERE assets_fts MATCH '第二版'"), "a");
  // An unknown id is no error and must not add an empty search row.
  db::index(conn, "missing");
  EXPECT_EQ(count("SELECT count(*) FROM assets_fts"), 1);
}

TEST_F(Assets, Comments) {
  // Each call commits by itself, so a later list meets the stored rows of an earlier one and goes
  // through the merge.
  auto store = [&](const Json& list) {
    db::Tx tx(conn);
    db::comments(conn, "douyin", list);
    tx.commit();
  };
  // Just c1 is complete; the others show the fallbacks. Likes count only as a whole, non-negative
  // number that fits: -3, 2.5, "7" and 18446744073709551615, which is above SQLite's largest
  // integer 9223372036854775807, all become 0. A missing author becomes 匿名用户, and a numeric
  // createdAt becomes null.
  store(Json::parse(R"([{"id":"c1","workId":"w","content":"好","authorName":"甲","likes":10,"createdAt":"t1"},
                        {"id":"c2","workId":"w","content":"x"},
                        {"id":"c3","workId":"w","content":"x","likes":-3},
                        {"id":"c4","workId":"w","content":"x","likes":2.5},
                        {"id":"c5","workId":"w","content":"x","likes":18446744073709551615},
                        {"id":"c6","workId":"w","content":"x","likes":"7","createdAt":5}])"));
  // The same comment arrives again, claiming another work. Content is replaced, but the work stays
  // "w", the empty name keeps 甲, the creation time stays t1, and likes stay at 10 because 7 is
  // lower.
  store(Json::parse(R"([{"id":"c1","workId":"other","content":"改","authorName":"","likes":7,"createdAt":"t2"}])"));
  auto rows = db::list(conn,
                       "SELECT json_array(id,platform,work_id,author_name,content,likes,created_at) FROM "
                       "asset_comments ORDER BY id");
  EXPECT_EQ(rows, Json::parse(R"([["c1","douyin","w","甲","改",10,"t1"],
                                  ["c2","douyin","w","匿名用户","x",0,null],
                                  ["c3","douyin","w","匿名用户","x",0,null],
                                  ["c4","douyin","w","匿名用户","x",0,null],
                                  ["c5","douyin","w","匿名用户","x",0,null],
                                  ["c6","douyin","w","匿名用户","x",0,null]])"));
  // Now the name is not empty and 12 is above 10, so both replace the stored values. The query
  // joins them into one text, giving 乙12.
  store(Json::parse(R"([{"id":"c1","workId":"w","content":"改","authorName":"乙","likes":12}])"));
  EXPECT_EQ(text("SELECT author_name || likes FROM asset_comments WHERE id='c1'"), "乙12");

  // In the last case the first entry is valid and the second is not, which shows that a failure
  // can come after part of the list has been handled.
  struct Case {
    const char* json;
    const char* message;
  } cases[] = {
      {R"([{"workId":"w","content":"x"}])", "Missing id"},
      {R"([{"id":"n1","content":"x"}])", "Missing workId"},
      {R"([{"id":"n1","workId":"w"}])", "Missing content"},
      {R"([{"id":"n1","workId":"w","content":"x"},{"id":"n2","workId":"w","content":1}])", "Missing content"},
  };
  for (const auto& c : cases) {
    // The transaction lives for one round of the loop and is left uncommitted, so an entry handled
    // before the failing one, such as n1 in the last case, does not stay.
    db::Tx tx(conn);
    try {
      db::comments(conn, "douyin", Json::parse(c.json));
      ADD_FAILURE() << c.json;
    } catch (const base::Failure& f) {
      EXPECT_STREQ(f.what(), c.message);
    }
  }
  EXPECT_EQ(count("SELECT count(*) FROM asset_comments WHERE id LIKE 'n%'"), 0);
  // The count shows in every asset of the work.
  put(asset_input("a", "c", "w"));
  // All six comments count, c1 included, because its work id was not changed by the second list.
  EXPECT_EQ(doc("a")["capturedComments"], 6);
}

TEST_F(Assets, RepairMediaMakesPlaceholdersForOrphansOnly) {
  // Nine media rows, of which five must be passed over: two on platforms that get no placeholder,
  // two without a work id, and one whose work has an asset. The remaining four belong to three
  // works, since "a b/1" has two files.
  conn.run("INSERT INTO media VALUES('douyin','a b/1',0,'/m/1.jpg'),('douyin','a b/1',1,'/m/2.jpg'),"
           "('xiaohongshu','x1',3,'/m/3.mp4'),('douyin','audio',0,'/m/4.mp3'),"
           "('wechat_channels','c1',0,'/m/5.mp4'),('local','l1',0,'/m/6.mp4'),"
           "('douyin',NULL,0,'/m/7.mp4'),('xiaohongshu',NULL,1,'/m/8.mp4'),('douyin','claimed',0,'/m/9.mp4')");
  put(asset_input("claimed-asset", "c", "claimed"));
  {
    db::Tx tx(conn);
    db::repair_media(conn);
    tx.commit();
  }
  // The join with media_placeholders also checks that each created asset is marked as a
  // placeholder; an unmarked one would be missing from the result.
  auto rows = db::list(conn,
                       "SELECT json_array(a.platform,a.work_id,a.collection_id,a.content_type,a.url,a.title) FROM "
                       "assets a JOIN media_placeholders p ON p.asset_id=a.id ORDER BY a.work_id");
  // The stored files decide the kind: .jpg gives image_note, .mp3 audio and .mp4 video. On douyin
  // an image note gets the note address, audio the video address. The work id is percent-encoded
  // in the URL, "a b/1" becoming a%20b%2F1, but stands unchanged in the title. Work x1 shows that
  // a work needs no file with index 0.
  Json expected = {
      {"douyin", "a b/1", "douyin-single", "image_note", db::douyin_note_base() + "a%20b%2F1", "抖音作品 a b/1"},
      {"douyin", "audio", "douyin-single", "audio", db::douyin_video_base() + "audio", "抖音作品 audio"},
      {"xiaohongshu", "x1", "xiaohongshu-single", "video", db::xiaohongshu_work_base() + "x1", "小红书作品 x1"},
  };
  EXPECT_EQ(rows, expected);
  EXPECT_EQ(text("SELECT name FROM collections WHERE id='xiaohongshu-single'"), "小红书 · 单篇作品");

  // With a work filter and a title, only that work is repaired.
  conn.run("INSERT INTO media VALUES('douyin','t1',0,'/m/10.mp4'),('douyin','t2',0,'/m/11.mp4')");
  db::Tx tx(conn);
  // Both new works are orphans, so the filter is what keeps t2 out. The given title takes the
  // place of the one otherwise built from platform and work id.
  db::repair_media(conn, db::Work{"douyin", "t1"}, "作品标题");
  tx.commit();
  EXPECT_EQ(text("SELECT title FROM assets WHERE work_id='t1'"), "作品标题");
  EXPECT_EQ(count("SELECT count(*) FROM assets WHERE work_id='t2'"), 0);
}

TEST_F(Assets, MediaRowWithoutWorkIdDoesNotStopTheStart) {
  // Neither row can be tied to an asset, and the second lacks its index as well. Opening the
  // library must pass over them, because a failure there would shut the user out of everything
  // else in it.
  conn.run("INSERT INTO media VALUES('douyin',NULL,0,'/m/a.mp4'),('douyin',NULL,NULL,'/m/b.jpg')");
  EXPECT_NO_THROW(reopen());
  EXPECT_EQ(count("SELECT count(*) FROM assets"), 0);
}

TEST_F(Assets, StoredBadTextDoesNotBreakTheDocuments) {
  // Written by an older version that accepted anything.
  put(asset_input("a", "c", "w"));
  // The first value is plain text and the second a JSON object cut short, so neither can be
  // parsed. Each reads back as an empty array, and the rest of the document stays usable.
  conn.run("UPDATE assets SET tags_json='美食', media_candidates_json='{' WHERE id='a'");
  auto d = doc("a");
  EXPECT_EQ(d["tags"], Json::array());
  EXPECT_EQ(d["mediaCandidates"], Json::array());
  // Reading the whole view matters as much as reading one asset: a parse error in a single row
  // would end the query and hide the good assets too.
  EXPECT_NO_THROW(db::list(conn, "SELECT doc FROM asset_documents"));
}

}  // namespace
