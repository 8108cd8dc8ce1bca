// Cloud jobs, transcript versions and the asset detail through execute.
#include "library_fixture.h"

namespace {

using testlib::Json;
using testlib::Library;

struct Jobs : Library {
  void SetUp() override {
    Library::SetUp();
    asset = add_asset();
  }
  // Sends a complete valid job request. Entries of extra are set last, so they can add an argument
  // or override a default; a nested value such as a checkpoint is replaced whole, not merged.
  Json job(std::string_view key, std::string_view status, const Json& extra = Json::object()) {
    Json args = {{"assetId", asset}, {"type", "asr_cloud"}, {"key", key}, {"status", status}};
    for (const auto& [k, v] : extra.items()) args[k] = v;
    return run("job", args);
  }
  // The defaults carry no jobKey and no parent, so a plain save() is a new version on each call.
  // Extra works as in job().
  Json save(const Json& extra = Json::object()) {
    Json args = {{"assetId", asset}, {"kind", "machine_raw"}, {"engineName", "asr"}, {"fullText", "全文"},
                 {"segments", Json::array()}};
    for (const auto& [k, v] : extra.items()) args[k] = v;
    return run("saveVersion", args);
  }
  std::string asset;
};

// Adds one argument at a time, and the failure names the next one that is absent: key, assetId,
// type, status. The number 5 as assetId counts as missing, not as text to convert.
TEST_F(Jobs, MissingOrNonTextArgumentsAreNamedInOrder) {
  EXPECT_EQ(failure("job", Json::object()), "Missing key");
  EXPECT_EQ(failure("job", {{"key", "k"}, {"assetId", 5}}), "Missing assetId");
  EXPECT_EQ(failure("job", {{"key", "k"}, {"assetId", asset}}), "Missing type");
  EXPECT_EQ(failure("job", {{"key", "k"}, {"assetId", asset}, {"type", "asr_cloud"}}), "Missing status");
  // Lists of the schema.
  EXPECT_NE(failure("job", {{"key", "k"}, {"assetId", asset}, {"type", "asr"}, {"status", "queued"}}), "");
  EXPECT_NE(failure("job", {{"key", "k"}, {"assetId", asset}, {"type", "asr_cloud"}, {"status", "done"}}), "");
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), 0);
}

TEST_F(Jobs, TheSameKeyUpdatesOneRow) {
  auto first = job("k", "running", {{"checkpoint", {{"step", 1}}}});
  EXPECT_EQ(first["status"], "running");
  EXPECT_EQ(first["checkpoint"], (Json{{"step", 1}}));
  // The creation time is kept for comparison: an update must change the existing row, and deleting
  // and inserting it again would give a new time.
  auto created = with_db([](db::Conn& c) { return c.one("SELECT created_at FROM jobs").text(0); });

  auto second = job("k", "failed");
  EXPECT_EQ(second["id"], first["id"]);
  EXPECT_EQ(second["status"], "failed");
  // No checkpoint given: the stored one stays.
  EXPECT_EQ(second["checkpoint"], (Json{{"step", 1}}));
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), 1);
  EXPECT_EQ(with_db([](db::Conn& c) { return c.one("SELECT created_at FROM jobs").text(0); }), created);
  // The comparison is strict, so two calls in quick succession still need different timestamps.
  // SQLite answers 1 for true.
  EXPECT_EQ(count("SELECT updated_at>created_at FROM jobs"), 1);

  // A null checkpoint also leaves it; a new one replaces it whole.
  EXPECT_EQ(job("k", "queued", {{"checkpoint", nullptr}})["checkpoint"], (Json{{"step", 1}}));
  // The new checkpoint has no "step" any more, which shows that it is not merged with the stored
  // one.
  EXPECT_EQ(job("k", "queued", {{"checkpoint", {{"frames", Json::array({"a"})}}}})["checkpoint"], (Json{{"frames", Json::array({"a"})}}));
}

TEST_F(Jobs, ANewJobWithoutCheckpointShowsAnEmptyObject) {
  auto doc = job("k", "queued");
  // The id is generated, so it is taken from the answer itself. Comparing the whole object also
  // fixes the set of fields: an extra one would fail the test.
  EXPECT_EQ(doc, (Json{{"id", doc["id"]},
                       {"assetId", asset},
                       {"type", "asr_cloud"},
                       {"key", "k"},
                       {"status", "queued"},
                       {"checkpoint", Json::object()}}));
}

TEST_F(Jobs, ACompletedJobNoLongerChanges) {
  job("k", "running", {{"checkpoint", {{"v", 1}}}});
  job("k", "completed");
  // A late update of a finished job is not an error. It is ignored, and the answer shows the
  // stored row, so both the status and the checkpoint are the old ones.
  auto again = job("k", "running", {{"checkpoint", {{"v", 2}}}});
  EXPECT_EQ(again["status"], "completed");
  EXPECT_EQ(again["checkpoint"], (Json{{"v", 1}}));
}

TEST_F(Jobs, AKeyOfAnotherAssetOrTypeFailsAndChangesNothing) {
  auto first = job("k", "running");
  auto other = add_asset();
  // A key belongs to one asset and one type. Reusing it with either changed neither creates a
  // second job nor touches the first.
  EXPECT_EQ(failure("job", {{"assetId", other}, {"type", "asr_cloud"}, {"key", "k"}, {"status", "failed"}}),
            "Query returned no rows");
  EXPECT_EQ(failure("job", {{"assetId", asset}, {"type", "ocr_cloud"}, {"key", "k"}, {"status", "failed"}}),
            "Query returned no rows");
  // The same request as at the start must give the same document. Had one of the refused calls got
  // through, its "failed" status would have been a change, but "running" sent again would hide
  // that; the equal id and checkpoint are what count here.
  EXPECT_EQ(job("k", "running"), first);
}

TEST_F(Jobs, VersionsAreNumberedAndParented) {
  auto d1 = save();
  ASSERT_EQ(d1["versions"].size(), 1u);
  auto v1 = d1["versions"][0];
  EXPECT_EQ(v1["versionNo"], 1);
  EXPECT_EQ(v1["parentVersionId"], nullptr);
  EXPECT_EQ(v1["segments"], Json::array());
  EXPECT_EQ(v1["kind"], "machine_raw");
  EXPECT_EQ(v1["fullText"], "全文");

  // No parent is given, so the existing version becomes the parent. Versions are listed by
  // ascending number, which is why the new one is at index 1.
  auto v2 = save({{"kind", "ai_polished"}})["versions"][1];
  EXPECT_EQ(v2["versionNo"], 2);
  EXPECT_EQ(v2["parentVersionId"], v1["id"]);

  // The parent named by the caller wins, although version 2 is newer than version 1.
  auto v3 = save({{"kind", "manual_edit"}, {"parentVersionId", v1["id"]}})["versions"][2];
  EXPECT_EQ(v3["versionNo"], 3);
  EXPECT_EQ(v3["parentVersionId"], v1["id"]);

  auto asset_doc = run("snapshot")["assets"][0];
  EXPECT_EQ(asset_doc["status"], "completed");
}

TEST_F(Jobs, SavingWithAJobKeyCompletesItOnceAndReplaysAfterwards) {
  job("k", "running");
  Json args = {{"jobKey", "k"},
               {"segments", Json::array({{{"seq", 1}, {"startMs", 0}, {"endMs", 900}, {"speaker", "A"}, {"text", "一"}},
                                         {{"seq", 2}, {"startMs", 900}, {"endMs", 1800}, {"text", "二"}}})}};
  auto first = save(args);
  // Asking for "running" serves as a way to read the state: a completed job ignores the update and
  // answers its stored status.
  EXPECT_EQ(job("k", "running")["status"], "completed");
  // The job is already completed, so the save is taken as a repeat: it answers the same detail and
  // stores no second version. This lets a caller send the request again when it does not know
  // whether the first one arrived.
  auto replay = save(args);
  EXPECT_EQ(replay, first);
  EXPECT_EQ(count("SELECT count(*) FROM transcript_versions"), 1);
  auto segments = first["versions"][0]["segments"];
  EXPECT_EQ(segments[0], (Json{{"seq", 1}, {"startMs", 0}, {"endMs", 900}, {"speaker", "A"}, {"text", "一"}}));
  EXPECT_EQ(segments[1]["speaker"], nullptr);
}

TEST_F(Jobs, SaveFailuresStoreNothing) {
  struct Case {
    const char* name;
    Json args;
    std::string message;  // empty: the database's own message
  };
  // Builds a list with one segment. The times are Json values and not integers, so a case can pass
  // a fraction or a number beyond the signed range.
  auto seg = [](Json start, Json end) {
    return Json::array({{{"seq", 1}, {"startMs", start}, {"endMs", end}, {"text", "x"}}});
  };
  job("k", "running");
  // A value of the wrong type counts as missing, as with kind 3. The large start is 2^64-1, above
  // the signed 64-bit maximum of 9223372036854775807 that an SQLite integer can hold. In the cases
  // with bad OCR or a repeated seq the other parts are valid, so they show that the parts are
  // stored together or not at all.
  std::vector<Case> cases = {
      {"no asset id", {{"assetId", nullptr}}, "Missing assetId"},
      {"unknown job key", {{"jobKey", "nope"}}, "Query returned no rows"},
      {"parent of no version", {{"parentVersionId", "nope"}}, "Query returned no rows"},
      {"kind missing", {{"kind", 3}}, "Missing kind"},
      {"engine missing", {{"engineName", nullptr}}, "Missing engineName"},
      {"full text missing", {{"fullText", Json::array()}}, "Missing fullText"},
      {"segments not a list", {{"segments", Json::object()}}, "segments"},
      {"segment text missing", {{"segments", Json::array({{{"seq", 1}, {"startMs", 0}, {"endMs", 1}}})}},
       "Missing text"},
      {"ocr text missing", {{"ocr", Json::array({{{"frameIndex", 0}}})}}, "Missing text"},
      {"unknown kind", {{"kind", "draft"}}, ""},
      {"fractional start", {{"segments", seg(1200.5, 1300)}}, ""},
      {"end before start", {{"segments", seg(100, 99)}}, ""},
      {"negative start", {{"segments", seg(-1, 5)}}, ""},
      {"start too large", {{"segments", seg(Json(18446744073709551615ull), 5)}}, ""},
      {"repeated seq",
       {{"segments", Json::array({{{"seq", 1}, {"startMs", 0}, {"endMs", 1}, {"text", "a"}},
                                  {{"seq", 1}, {"startMs", 1}, {"endMs", 2}, {"text", "b"}}})}},
       ""},
  };
  for (const auto& c : cases) {
    // Valid arguments that each case spoils in one place. They carry the key of the running job,
    // so a save that failed too late would be seen as a completed job.
    Json args = {{"assetId", asset}, {"kind", "machine_raw"}, {"engineName", "asr"}, {"fullText", "全文"},
                 {"segments", Json::array()}, {"jobKey", "k"}};
    for (const auto& [k, v] : c.args.items()) args[k] = v;
    auto message = failure("saveVersion", args);
    // Where no message is given, the wording is left open and the three row counts below carry the
    // check.
    if (!c.message.empty()) {
      EXPECT_EQ(message, c.message) << c.name;
    }
    EXPECT_EQ(count("SELECT count(*) FROM transcript_versions"), 0) << c.name;
    EXPECT_EQ(count("SELECT count(*) FROM asset_ocr_blocks"), 0) << c.name;
    EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE status='completed'"), 0) << c.name;
  }
  // Saving for an asset that does not exist is refused by the schema.
  EXPECT_NE(failure("saveVersion", {{"assetId", "nope"}, {"kind", "machine_raw"}, {"engineName", "e"},
                                    {"fullText", "t"}, {"segments", Json::array()}}),
            "");
}

TEST_F(Jobs, OcrBlocksAreReplacedPerFrame) {
  save({{"ocr", Json::array({{{"frameIndex", 0}, {"timestampMs", 0}, {"imagePath", "/a.jpg"}, {"text", "零"}},
                             {{"frameIndex", 1}, {"timestampMs", 500}, {"text", "一"}}})}});
  // Only frame 1 is sent, so frame 0 keeps its block. The replacement is whole: the old timestamp
  // gives way to null, and an absent imagePath is stored as an empty string.
  auto detail = save({{"ocr", Json::array({{{"frameIndex", 1}, {"timestampMs", nullptr}, {"text", "新"}}})}});
  EXPECT_EQ(detail["ocr"],
            (Json::array({{{"frameIndex", 0}, {"timestampMs", 0}, {"imagePath", "/a.jpg"}, {"text", "零"}},
                          {{"frameIndex", 1}, {"timestampMs", nullptr}, {"imagePath", ""}, {"text", "新"}}})));
  // An ocr that is not a list is skipped.
  EXPECT_EQ(save({{"ocr", "frames"}})["ocr"], detail["ocr"]);
}

TEST_F(Jobs, DetailListsCommentsAnalysesAndVersions) {
  // Comments are tied to the platform and the work id, not to the asset id, so the rows below need
  // the asset's work id.
  auto work = with_db([&](db::Conn& c) { return c.one("SELECT work_id FROM assets WHERE id=?", asset).text(0); });
  with_db([&](db::Conn& c) {
    // 250 comments: likes 0..124 twice; ties keep their capture order.
    for (int i = 0; i < 250; ++i) {
      c.run("INSERT INTO asset_comments VALUES(?,'douyin',?,'作者','内容',?,NULL)", "c" + std::to_string(i), work,
            i % 125);
    }
    // Has the same work id on another platform. With 999 likes it would come first if the query
    // matched the work id alone.
    c.run("INSERT INTO asset_comments VALUES('elsewhere','xiaohongshu',?,'','x',999,NULL)", work);
    // Both analyses have the same time, so it cannot decide the order; the one inserted later is
    // expected first.
    c.run("INSERT INTO asset_analyses VALUES('a1',?,'breakdown','旧','t')", asset);
    c.run("INSERT INTO asset_analyses VALUES('a2',?,'chapters','新','t')", asset);
  });
  auto detail = run("detail", {{"assetId", asset}});
  auto comments = detail["comments"];
  // The list stops at 200 of the 250 comments. Two comments share each number of likes, so 200
  // entries cover the 100 values from 124 down to 25, the value checked at index 199.
  ASSERT_EQ(comments.size(), 200u);
  EXPECT_EQ(comments[0], (Json{{"id", "c124"}, {"authorName", "作者"}, {"content", "内容"}, {"likes", 124},
                               {"createdAt", nullptr}}));
  // c124 and c249 both have 124 likes (249 % 125 = 124); the one captured earlier comes first.
  EXPECT_EQ(comments[1]["id"], "c249");
  EXPECT_EQ(comments[199]["likes"], 25);
  EXPECT_EQ(detail["analyses"], (Json::array({{{"id", "a2"}, {"kind", "chapters"}, {"content", "新"}},
                                              {{"id", "a1"}, {"kind", "breakdown"}, {"content", "旧"}}})));
  EXPECT_EQ(detail["versions"], Json::array());

  // An unknown asset gives four empty lists and not a failure, unlike saving or showing an
  // original.
  EXPECT_EQ(run("detail", {{"assetId", "no-such-asset"}}),
            (Json{{"versions", Json::array()}, {"ocr", Json::array()}, {"analyses", Json::array()},
                  {"comments", Json::array()}}));
  EXPECT_EQ(failure("detail", Json::object()), "Missing assetId");
}

}  // namespace
