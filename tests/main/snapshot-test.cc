// The interface snapshot: its lists, its settings and the asset scope.
#include <functional>

#include "db/settings.h"
#include "library_fixture.h"
#include "main/snapshot.h"

namespace {

using testlib::Json;
using testlib::Library;
namespace fs = std::filesystem;

using Snapshot = Library;

// Each list must be there and empty: a key missing from the answer would read as null, which does
// not equal an empty array.
TEST_F(Snapshot, AnEmptyLibrary) {
  auto s = run("snapshot");
  for (const char* list : {"assets", "collections", "glossary", "creatorAccounts", "publishDrafts", "pairings",
                           "captures", "personas", "jobs"}) {
    EXPECT_EQ(s[list], Json::array()) << list;
  }
  // The whole object is compared, so a setting added to or dropped from the answer fails here, and
  // an unset hot folder must come out as null, not as an empty string.
  EXPECT_EQ(s["settings"], (Json{{"cache", media_dir().string()}, {"autoDelete", false}, {"hotFolder", nullptr}}));
  EXPECT_EQ(s["appVersion"], "1.5.3");
  EXPECT_EQ(s["port"], app().bridge_port);
  EXPECT_EQ(s["rules"]["ruleVersion"], "2026.12.11.1");
  // Equality over the whole object also guards what is left out: the secret shows only as the flag
  // hasSecret, and any further key would break the match.
  EXPECT_EQ(s["feishu"], (Json{{"mode", "cli"},
                               {"baseToken", ""},
                               {"assetTableId", ""},
                               {"commentTableId", ""},
                               {"appId", ""},
                               {"hasSecret", false},
                               {"autoSync", false},
                               {"cliAvailable", false}}));
  EXPECT_EQ(shell().scope().size(), 0u);
}

TEST_F(Snapshot, AutoDeleteIsTrueOnlyForTheExactText) {
  for (const auto& [stored, shown] : std::vector<std::pair<const char*, bool>>{
           {"true", true}, {"TRUE", false}, {"1", false}, {"true ", false}, {"false", false}}) {
    // The init-capture copies the pointer because C++17 does not let a lambda capture a structured
    // binding by name. Each pass overwrites the same setting, and since "true" comes first, the
    // later values must really replace it to read as false.
    with_db([&, stored = stored](db::Conn& c) { db::set(c, "autoDelete", stored); });
    EXPECT_EQ(run("snapshot")["settings"]["autoDelete"], shown) << stored;
  }
}

TEST_F(Snapshot, CapturesAreTheTwentyOldest) {
  with_db([](db::Conn& c) {
    for (int i = 0; i < 25; ++i) {
      // Counting from 100 keeps every id at three digits, so text order and insertion order agree,
      // from cap100 to cap124.
      c.run("INSERT INTO captures VALUES(?,?)", "cap" + std::to_string(100 + i),
            R"({"platform":"douyin","n":)" + std::to_string(i) + "}");
    }
  });
  auto captures = run("snapshot")["captures"];
  ASSERT_EQ(captures.size(), 20u);
  EXPECT_EQ(captures[0], (Json{{"id", "cap100"}, {"envelope", {{"platform", "douyin"}, {"n", 0}}}}));
  // Index 19 is the twentieth row, 100 + 19; cap120 to cap124 wait beyond the limit.
  EXPECT_EQ(captures[19]["id"], "cap119");

  // The subquery picks the rows because SQLite takes LIMIT directly on a DELETE only when built
  // with that option. Removing twenty of the 25 leaves five, and the next snapshot moves on to
  // cap120.
  with_db([](db::Conn& c) { c.run("DELETE FROM captures WHERE rowid IN (SELECT rowid FROM captures LIMIT 20)"); });
  captures = run("snapshot")["captures"];
  ASSERT_EQ(captures.size(), 5u);
  EXPECT_EQ(captures[0]["id"], "cap120");
}

TEST_F(Snapshot, AStoredEnvelopeThatIsNotJsonFailsTheWholeSnapshot) {
  try {
    with_db([](db::Conn& c) { c.run("INSERT INTO captures VALUES('bad','{not json')"); });
  } catch (const base::Failure&) {
    // The skip returns from the test body, so the check below runs only when the malformed row was
    // really stored.
    GTEST_SKIP() << "the schema refuses such a row";
  }
  EXPECT_NE(failure("snapshot"), "");
}

TEST_F(Snapshot, ListsComeFromTheirTablesInTheirOrder) {
  auto older = add_asset({{"collectionId", "a-coll"}, {"collectionName", "乙组"}});
  auto newer = add_asset({{"collectionId", "b-coll"}, {"collectionName", "甲组"}});
  with_db([&](db::Conn& c) {
    // Both assets were added moments apart, so one is dated back to make updated_at decide the
    // order without a tie.
    c.run("UPDATE assets SET updated_at='2020-01-01T00:00:00+00:00' WHERE id=?", older);
    c.exec(
        "INSERT INTO glossary_terms VALUES('g1',NULL,'[\"错词\",\"x\"]','正词','t'),('g2',NULL,'[]','空','t');"
        "INSERT INTO creator_accounts VALUES('c1','douyin','甲','h',NULL,'2021'),('c2','xiaohongshu','乙','','u','2023');"
        "INSERT INTO bridge_pairings VALUES('ext-a','hash','Chromium','t','t');"
        "INSERT INTO brand_personas VALUES('p1','一','{\"name\":\"一\"}','2020'),('p2','二','{\"name\":\"二\"}','2024');");
    for (int i = 0; i < 205; ++i) {
      // The first three drafts are dated 2025 and the other 202 are dated 2024, so both the date
      // order and the order among equal dates show. Odd numbers carry the AI flag.
      c.run("INSERT INTO publish_drafts VALUES(?,NULL,'douyin','video','t','b','[\"标签\"]',?,'ready','c',?)",
            "d" + std::to_string(i), i % 2, i < 3 ? "2025" : "2024");
    }
  });
  auto s = run("snapshot");
  EXPECT_EQ(s["assets"][0]["id"], newer);
  EXPECT_EQ(s["assets"][1]["id"], older);
  // By name (乙 sorts before 甲), not by id.
  EXPECT_EQ(s["collections"], (Json::array({{{"id", "a-coll"}, {"name", "乙组"}}, {{"id", "b-coll"}, {"name", "甲组"}}})));
  // Only the first entry of the stored list is given as the wrong word: "x" is dropped from g1,
  // and the empty list of g2 becomes null.
  EXPECT_EQ(s["glossary"],
            (Json::array({{{"wrong", "错词"}, {"right", "正词"}}, {{"wrong", nullptr}, {"right", "空"}}})));
  // c2 leads because 2023 is later than 2021. Its empty handle stays an empty string, while the
  // NULL avatar of c1 becomes null.
  EXPECT_EQ(s["creatorAccounts"][0], (Json{{"id", "c2"},
                                           {"platform", "xiaohongshu"},
                                           {"nickname", "乙"},
                                           {"handle", ""},
                                           {"avatarUrl", "u"},
                                           {"updatedAt", "2023"}}));
  EXPECT_EQ(s["creatorAccounts"][1]["avatarUrl"], nullptr);
  // Only the id of a pairing is listed; its stored hash stays out of the answer.
  EXPECT_EQ(s["pairings"], Json::array({"ext-a"}));
  EXPECT_EQ(s["personas"][0], (Json{{"id", "p2"}, {"profile", {{"name", "二"}}}}));

  // Newest first, ties newest stored first, at most 200.
  auto drafts = s["publishDrafts"];
  ASSERT_EQ(drafts.size(), 200u);
  EXPECT_EQ(drafts[0]["id"], "d2");
  EXPECT_EQ(drafts[2]["id"], "d0");
  // After d2, d1 and d0 come the 2024 drafts from d204 downwards. 197 of them fit within the 200,
  // so the list ends at d8, and d3 to d7 are cut off.
  EXPECT_EQ(drafts[3]["id"], "d204");
  EXPECT_EQ(drafts[0], (Json{{"id", "d2"},
                             {"assetId", nullptr},
                             {"platform", "douyin"},
                             {"publishType", "video"},
                             {"title", "t"},
                             {"body", "b"},
                             {"tags", Json::array({"标签"})},
                             {"aiDeclared", false},
                             {"status", "ready"},
                             {"createdAt", "c"},
                             {"updatedAt", "2025"}}));
  EXPECT_EQ(drafts[1]["aiDeclared"], true);
}

TEST_F(Snapshot, JobsAreTheirDocuments) {
  auto asset = add_asset();
  auto job = run("job", {{"assetId", asset}, {"type", "ocr_cloud"}, {"key", "k"}, {"status", "queued"},
                         {"checkpoint", {{"frames", Json::array()}}}});
  // The job operation's own answer serves as the expected element, so fields it fills in itself
  // are compared too.
  EXPECT_EQ(run("snapshot")["jobs"], Json::array({job}));
}

TEST_F(Snapshot, AllowsTheAssetsManagedFilesThatPassTheCheck) {
  auto work = base::uid();
  auto images = std::vector{managed_file("jpg"), managed_file("png"), managed_file("webp")};
  // The three files share one work id and differ in position, so a single asset has to bring all
  // of them into the scope.
  for (int i = 0; i < 3; ++i) add_media("douyin", work, i, images[i]);
  add_asset({{"workId", work}, {"contentType", "image_note"}});

  auto gone = managed_file("mp4");
  auto gone_work = base::uid();
  add_media("douyin", gone_work, 0, gone);
  add_asset({{"workId", gone_work}});
  // The file goes only after its rows are written, so the library still names a path that no
  // longer exists.
  fs::remove(gone);

  auto audio_outside = scratch() / (base::uid() + ".mp3");
  // The temporary stream closes at the end of the statement, so this file exists on disk: its
  // place, not its absence, must keep it out.
  std::ofstream(audio_outside) << "x";
  auto outside = add_asset();
  with_db([&](db::Conn& c) { c.run("UPDATE assets SET audio_local_path=? WHERE id=?", audio_outside.string(), outside); });

  // The page's form (documents as written text, files checked while they
  // are rewritten) and the in-process form allow the same files.
  for (const Json& args : {Json{{"since", ""}}, Json::object()}) {
    auto s = run("snapshot", args);
    // Assets whose files are refused are still listed; only the scope leaves their files out.
    EXPECT_EQ(s["assets"].size(), 3u);
    for (const auto& image : images) EXPECT_TRUE(shell().scope().allowed(image)) << image;
    EXPECT_FALSE(shell().scope().allowed(gone));
    EXPECT_FALSE(shell().scope().allowed(audio_outside));
    EXPECT_EQ(shell().scope().size(), 3u);
  }
}

// A library large enough that its documents are rewritten on several
// threads and its media folder is listed rather than looked up file by file:
// every present file is allowed, and only those.
TEST_F(Snapshot, ManyAssetsAllowExactlyTheirPresentFiles) {
  std::vector<fs::path> present, missing;
  with_db([&](db::Conn& c) {
    // One transaction holds all 1,400 or more writes, sparing a commit for each; the rows count
    // for the snapshot only once it is committed.
    db::Tx tx(c);
    for (int i = 0; i < 700; ++i) {
      auto work = base::uid();
      auto file = managed_file("mp4");
      c.run("INSERT INTO media VALUES('douyin',?,0,?)", work, file.string());
      db::asset(c, {{"id", base::uid()}, {"collectionId", "like-douyin"}, {"platform", "douyin"}, {"workId", work},
                    {"isPublicWork", true}, {"contentType", "video"}, {"sourceScene", "like"},
                    {"captureLayer", "L1_PASSIVE_INTERCEPT"}, {"title", "标题"}});
      (i % 50 == 7 ? missing : present).push_back(file);
    }
    tx.commit();
  });
  // One file in fifty is removed, at i = 7, 57 and so on to 657: 14 missing and 686 present. This
  // must come before the first snapshot, since a path once allowed stays allowed.
  for (const auto& file : missing) fs::remove(file);
  EXPECT_EQ(run("snapshot", {{"since", ""}})["assets"].size(), 700u);
  for (const auto& file : present) EXPECT_TRUE(shell().scope().allowed(file)) << file;
  for (const auto& file : missing) EXPECT_FALSE(shell().scope().allowed(file)) << file;
  // The size catches an extra path that neither loop above would ask about.
  EXPECT_EQ(shell().scope().size(), present.size());
}

// A scope that counts what it is asked to allow.
class CountingScope : public app::RememberingScope {
 public:
  // Counts requests, not distinct files, so asking again for a path already held would show.
  int calls = 0;
  void allow_file(const fs::path& file) override {
    ++calls;
    // Passing the call on lets the scope remember the file; without it the second round would find
    // nothing allowed and ask again.
    RememberingScope::allow_file(file);
  }
};

TEST_F(Snapshot, PathsAlreadyAllowedAreNotCheckedAgain) {
  auto work = base::uid();
  auto file = managed_file("mp4");
  add_media("douyin", work, 0, file);
  add_asset({{"workId", work}});

  CountingScope scope;
  auto assets = run("snapshot")["assets"];
  // The snapshot fills the shell's scope, so the counting scope is filled by this direct call,
  // from the same asset documents.
  with_db([&](db::Conn& c) { app::allow_asset_files(c, scope, assets); });
  EXPECT_EQ(scope.calls, 1);
  with_db([&](db::Conn& c) { app::allow_asset_files(c, scope, assets); });
  EXPECT_EQ(scope.calls, 1);

  // The scope only grows: a file removed from disk stays allowed.
  fs::remove(file);
  run("snapshot");
  // The asset list taken before the removal is used again, so it still names the deleted file.
  with_db([&](db::Conn& c) { app::allow_asset_files(c, scope, assets); });
  EXPECT_TRUE(scope.allowed(file));
}

// The capture tick names the state it applied last; the core answers
// "unchanged" until something is written, and without the argument the
// answer is the plain snapshot.
TEST_F(Snapshot, AnUnchangedLibraryIsAnsweredWithoutItsDocuments) {
  add_asset({{"workId", "w1"}});
  auto plain = run("snapshot");
  EXPECT_FALSE(plain.contains("version"));
  EXPECT_FALSE(plain.contains("unchanged"));

  auto first = run("snapshot", {{"since", ""}});
  ASSERT_TRUE(first["version"].is_string());
  auto without_mark = first;
  without_mark.erase("version");
  // The page's answer carries the documents as written text: the same bytes.
  EXPECT_EQ(base::dump_json(without_mark), base::dump_json(plain));

  const Json unchanged = {{"unchanged", true}, {"version", first["version"]}};
  EXPECT_EQ(run("snapshot", {{"since", first["version"]}}), unchanged);
  // Asked twice, because answering must not itself move the mark.
  EXPECT_EQ(run("snapshot", {{"since", first["version"]}}), unchanged);

  // Any write moves the mark: an operation, or a bridge-style write.
  for (auto write : std::vector<std::function<void()>>{
           [&] { run("savePersona", {{"persona", {{"name", "甲"}}}}); },
           [&] { with_db([](db::Conn& c) { c.run("INSERT INTO captures VALUES('c1','{}')"); }); },
           [&] { with_db([](db::Conn& c) { c.run("DELETE FROM captures"); }); },
       }) {
    // A fresh mark is taken before each write, so every write has to move it alone. The order of
    // the writes matters: the delete needs the row that the insert before it left.
    auto before = run("snapshot", {{"since", ""}})["version"];
    write();
    auto after = run("snapshot", {{"since", before}});
    EXPECT_FALSE(after.contains("unchanged"));
    EXPECT_NE(after["version"], before);
    EXPECT_TRUE(after["assets"].is_array());
  }
  // A mark from another run of the program never matches.
  EXPECT_FALSE(run("snapshot", {{"since", "0:0:0:0"}}).contains("unchanged"));
}

}  // namespace
