// The dispatcher: operation lookup, argument rules, the transaction around
// class T operations, and the sequencing execute does itself.
#include <set>

#include "db/settings.h"
#include "library_fixture.h"

namespace {

using testlib::Json;
using testlib::Library;
namespace fs = std::filesystem;

TEST(OperationTable, HoldsEachOperationOnceWithItsLockClass) {
  // These are the operations that execute wraps in a transaction. A new class T operation has to
  // be added here as well as to the count below.
  const std::set<std::string_view> in_transaction = {
      "snapshot",         "job",           "pair",         "search",          "detail",
      "glossary",         "autoDelete",    "savePersona",  "saveVersion",     "acceptRules",
      "saveAnalysis",     "applyCapture",  "deletePersona", "hotFolderClear", "removeOriginal",
      "savePublishDraft", "saveFeishuConfig", "deletePublishDraft", "unbindCreatorAccount",
      "markPublishDraftStatus"};
  std::set<std::string_view> names;
  for (const auto& op : app::operations()) {
    // insert reports false for a name already present, so a duplicate entry in the table is caught
    // here.
    EXPECT_TRUE(names.insert(op.name).second) << op.name;
    // Comparing the two booleans checks both directions: a listed operation with another lock
    // class fails, and so does an unlisted one with class T.
    EXPECT_EQ(op.lock == app::LockClass::T, in_transaction.count(op.name) == 1) << op.name;
  }
  EXPECT_EQ(names.size(), 47u);
}

using Execute = Library;

TEST_F(Execute, UnknownNamesAreRefusedAndChangeNothing) {
  // Near misses in case, trailing space and suffix, plus the empty name, show that lookup needs an
  // exact match.
  for (const char* name : {"nope", "Snapshot", "SNAPSHOT", "snapshot ", "", "import2"}) {
    EXPECT_EQ(failure(name), "Unknown desktop command") << name;
  }
  EXPECT_FALSE(with_db([](db::Conn& c) { return c.in_transaction(); }));
}

TEST_F(Execute, AutoDeleteTakesOnlyAJsonBoolean) {
  // The cases are a missing field, a string, a number, null, and arguments that are not an object
  // at all. None is converted to a boolean, and each failure message is just the field name.
  for (const Json& bad : {Json::object(), Json{{"enabled", "true"}}, Json{{"enabled", 1}}, Json{{"enabled", nullptr}},
                          Json::array()}) {
    EXPECT_EQ(failure("autoDelete", bad), "enabled") << bad;
  }
  auto stored = [&] { return with_db([](db::Conn& c) { return db::setting(c, "autoDelete"); }); };
  // No value, as opposed to "false", shows that the refused calls wrote no setting.
  EXPECT_EQ(stored(), std::nullopt);

  // Turning it off first shows that an explicit false is stored as a value and not treated like a
  // missing setting. The setting is kept as text, while snapshot returns a real boolean.
  EXPECT_EQ(run("autoDelete", {{"enabled", false}}), nullptr);
  EXPECT_EQ(stored(), "false");
  EXPECT_EQ(run("snapshot")["settings"]["autoDelete"], false);

  run("autoDelete", {{"enabled", true}});
  EXPECT_EQ(stored(), "true");
  EXPECT_EQ(run("snapshot")["settings"]["autoDelete"], true);
}

TEST_F(Execute, AFailingTransactionLeavesNoRowBehind) {
  auto asset = add_asset();
  run("job", {{"assetId", asset}, {"type", "asr_cloud"}, {"key", "k1"}, {"status", "running"}});

  // The job is completed and the version row written before the bad
  // segment fails; all of it goes.
  Json save = {{"assetId", asset},
               {"kind", "machine_raw"},
               {"engineName", "e"},
               {"fullText", "全文"},
               {"jobKey", "k1"},
               {"ocr", Json::array({{{"frameIndex", 0}, {"text", "字"}}})},
               {"segments", Json::array({{{"seq", 1}, {"startMs", 0}, {"endMs", 10}, {"text", "一"}},
                                         {{"seq", 2}, {"startMs", 20}, {"endMs", 10}, {"text", "二"}}})}};
  // Segment 2 starts at 20 and ends at 10, which makes it the bad one. Segment 1 is valid, so
  // finding no segments below means earlier work was undone too.
  EXPECT_NE(failure("saveVersion", save), "");
  EXPECT_EQ(count("SELECT count(*) FROM transcript_versions"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM asset_segments"), 0);
  // The job named by jobKey is back to running, so its completion was rolled back together with
  // the inserts.
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE status='running'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM assets WHERE status='queued'"), 1);
  EXPECT_FALSE(with_db([](db::Conn& c) { return c.in_transaction(); }));
}

TEST_F(Execute, AFailedCommitRollsBackAndReportsTheCommitFailure) {
  // With foreign keys deferred the insert passes and the commit refuses it,
  // leaving SQLite inside the transaction until execute rolls it back.
  with_db([](db::Conn& c) { c.exec("PRAGMA defer_foreign_keys=ON"); });
  // No asset has this id. With immediate checking the insert itself would fail and the commit path
  // would not be reached. SQLite switches the deferral off again at the rollback, so it does not
  // affect later calls.
  auto message = failure("job", {{"assetId", "no-such-asset"}, {"type", "asr_cloud"}, {"key", "k"}, {"status", "queued"}});
  EXPECT_EQ(message, "FOREIGN KEY constraint failed");
  // SQLite keeps a transaction open when a deferred constraint makes COMMIT fail, and the next
  // BEGIN would then be an error.
  EXPECT_FALSE(with_db([](db::Conn& c) { return c.in_transaction(); }));
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), 0);
  // The connection is usable afterwards.
  EXPECT_TRUE(run("snapshot").is_object());
}

TEST_F(Execute, APoisonedLockFailsEveryDatabaseOperation) {
  poison();
  // snapshot is a class T operation and deleteAsset is not, so the pair covers the lock both with
  // and without the surrounding transaction.
  EXPECT_EQ(failure("snapshot"), "Database unavailable");
  EXPECT_EQ(failure("deleteAsset", {{"assetId", "x"}}), "Database unavailable");
  // An unknown name needs the lock before it is looked up among class T.
  EXPECT_EQ(failure("nope"), "Database unavailable");
}

TEST_F(Execute, DeleteAssetRemovesTheAssetAndItsUnsharedFiles) {
  auto work = base::uid();
  auto asset = add_asset({{"workId", work}});
  auto file = managed_file("mp4");
  // The media row is tied to the asset through the work id, not the asset id, which is why the
  // asset was created with the same one.
  add_media("douyin", work, 0, file);
  with_db([&](db::Conn& c) { db::set(c, db::detached_key("other"), "1"); });

  EXPECT_EQ(failure("deleteAsset"), "Missing assetId");
  EXPECT_EQ(run("deleteAsset", {{"assetId", asset}}), nullptr);
  EXPECT_EQ(count("SELECT count(*) FROM assets"), 0);
  EXPECT_FALSE(fs::exists(file));
  // An unknown id deletes nothing and still succeeds.
  EXPECT_EQ(run("deleteAsset", {{"assetId", asset}}), nullptr);
}

TEST_F(Execute, DeleteAssetRefusesABusyAsset) {
  auto asset = add_asset();
  run("job", {{"assetId", asset}, {"type", "asr_cloud"}, {"key", "k"}, {"status", "running"}});
  // The running job is what makes the asset busy. The refusal comes before the asset row is
  // touched.
  EXPECT_EQ(failure("deleteAsset", {{"assetId", asset}}), "该素材仍在处理中，请等待当前任务结束");
  EXPECT_EQ(count("SELECT count(*) FROM assets"), 1);
}

// The stray file acts as a marker: it disappears when the clean-up runs, and stays when removal is
// refused or does nothing.
struct RemoveOriginal : Library {
  // An asset with a local original, plus an unreferenced file already queued
  // for deletion, so a clean-up after the commit shows.
  void SetUp() override {
    // The base set-up has to run first, because the helpers called after it work on the library it
    // prepares.
    Library::SetUp();
    work = base::uid();
    asset = add_asset({{"workId", work}});
    original = managed_file("mp4");
    add_media("douyin", work, 0, original);
    stray = managed_file("jpg");
    with_db([&](db::Conn& c) { c.run("INSERT INTO pending_file_cleanup VALUES(?)", stray.string()); });
  }
  std::string work, asset;
  fs::path original, stray;
};

TEST_F(RemoveOriginal, ForceDetachesAndCleansUpAfterTheCommit) {
  EXPECT_EQ(run("removeOriginal", {{"assetId", asset}, {"force", true}}), nullptr);
  EXPECT_FALSE(fs::exists(original));
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_EQ(count("SELECT count(*) FROM pending_file_cleanup"), 0);
  auto doc = run("snapshot")["assets"][0];
  // A forced removal keeps the asset itself and marks it as detached, with no local media path
  // left in the snapshot.
  EXPECT_EQ(doc["originalDetached"], true);
  EXPECT_EQ(doc["mediaLocalPath"], nullptr);
}

TEST_F(RemoveOriginal, ForceThatIsNotJsonTrueIsTheAutomaticRemoval) {
  // autoDelete is off, so the automatic removal does nothing, and no
  // clean-up runs after the commit.
  for (const Json& force : {Json(1), Json("true"), Json(false), Json(nullptr)}) {
    // Unlike the autoDelete argument, a force value of the wrong type is not an error. 1 and
    // "true" simply count as not forced, and the call succeeds.
    EXPECT_EQ(run("removeOriginal", {{"assetId", asset}, {"force", force}}), nullptr) << force;
    EXPECT_TRUE(fs::exists(original));
    EXPECT_TRUE(fs::exists(stray));
    EXPECT_EQ(count("SELECT count(*) FROM pending_file_cleanup"), 1);
    EXPECT_EQ(run("snapshot")["assets"][0]["originalDetached"], false);
  }
}

TEST_F(RemoveOriginal, AutomaticRemovalDeletesTheOriginalAfterTheCommit) {
  auto audio = managed_file("mp3");
  with_db([&](db::Conn& c) {
    // The asset is completed and has its own audio file, and autoDelete is switched on next, so
    // this time the unforced call does remove the original.
    c.run("UPDATE assets SET status='completed',audio_local_path=? WHERE id=?", audio.string(), asset);
  });
  run("autoDelete", {{"enabled", true}});
  EXPECT_EQ(run("removeOriginal", {{"assetId", asset}}), nullptr);
  EXPECT_FALSE(fs::exists(original));
  // Only the original video goes; the extracted audio stays on disk.
  EXPECT_TRUE(fs::exists(audio));
  EXPECT_EQ(count("SELECT count(*) FROM media"), 0);
  // The automatic path drops the media row but leaves this flag false, unlike the forced one.
  EXPECT_EQ(run("snapshot")["assets"][0]["originalDetached"], false);
}

TEST_F(RemoveOriginal, ABusyAssetKeepsEverything) {
  run("job", {{"assetId", asset}, {"type", "asr_cloud"}, {"key", "k"}, {"status", "running"}});
  // Even force does not override a running job. The surviving stray file shows that a refused call
  // starts no clean-up either.
  EXPECT_EQ(failure("removeOriginal", {{"assetId", asset}, {"force", true}}), "该素材仍在处理中，请等待当前任务结束");
  EXPECT_TRUE(fs::exists(original));
  EXPECT_TRUE(fs::exists(stray));
  EXPECT_EQ(count("SELECT count(*) FROM media"), 1);
}

}  // namespace
