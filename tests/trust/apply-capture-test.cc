// Applying a capture parsed by the web interface: the rules check, the
// health report, the stored assets and comments, the receipt.
#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "db/library.h"
#include "main/ops_capture.h"
#include "signer.h"
#include "support/failure.h"

namespace {

using base::Json;
using testtrust::kBuiltinVersion;
using testtrust::manifest;

// Runs app::apply_capture on arguments shaped like the web interface's and checks what it leaves
// in the database. SetUp stores one pending douyin capture, cap-1; args() builds the call around
// it, apply() runs it in a transaction, and failure() turns a thrown base::Failure into its
// message. Tests then read the tables through the same connection, so a consumed capture, a
// receipt or a rejected rules version shows up as row counts. Rules installed by install() and the
// anchor given to apply() come from one signer, which is what makes those rules verify.
class ApplyCapture : public testlib::Library {
 protected:
  void SetUp() override {
    Library::SetUp();
    add_capture("cap-1", R"({"platform":"douyin","scene":"like","rawPayload":{}})");
  }
  void add_capture(const std::string& id, const std::string& envelope) {
    conn.run("INSERT INTO captures VALUES(?,?)", id, envelope);
  }
  // Each version carries the same publication time, later than the built-in manifest's. Equal
  // times are accepted, so successive installs each take over as the rules in force.
  void install(const std::string& version) {
    db::Tx tx(conn);
    trust::install(conn, signer.envelope(manifest(version, "2026-12-20T00:00:00Z")), signer.anchor());
    tx.commit();
  }
  // As applyCapture runs: one transaction, rolled back on failure.
  Json apply(const Json& args) {
    db::Tx tx(conn);
    Json result = app::apply_capture(conn, args, signer.anchor());
    // Reached whenever apply_capture returns, including with retry true, so a rejection written to
    // rule_state is kept. A throw skips it and nothing is stored.
    tx.commit();
    return result;
  }
  std::string failure(const Json& args) {
    return testsupport::failure_of([&] { apply(args); });
  }
  // The asset id is derived from the work id, so two calls with the same work id describe the same
  // asset.
  static Json asset(const std::string& work_id, const std::string& platform = "douyin") {
    Json a = testlib::asset_input("a-" + work_id, "like-douyin", work_id);
    a["platform"] = platform;
    return a;
  }
  // Arguments as the web interface sends them, parsed from JSON text.
  static Json args(const std::string& extra, const std::string& version = kBuiltinVersion) {
    // The extra text is spliced in right after the assets array, so it must be empty or start with
    // a comma. Parsing text keeps spellings such as 2, 2.0 and -0 distinct up to the parser.
    return base::parse_json(R"({"id":"cap-1","ruleVersion":")" + version + R"(","assets":[])" + extra + "}");
  }
  bool pending() { return count("SELECT count(*) FROM captures WHERE id='cap-1'") == 1; }

  testtrust::Signer signer;
};

TEST_F(ApplyCapture, StoresAssetsCommentsAndReceipt) {
  Json a = args(R"(,"emptyRate":0.1,"total":10)");
  // Work 111 comes twice: three inputs leave two asset rows, and the receipt names 111 once.
  a["assets"] = {asset("111"), asset("222"), asset("111")};
  a["comments"] = {{{"id", "c1"}, {"workId", "111"}, {"authorName", "甲"}, {"content", "好"}, {"likes", 1}}};
  EXPECT_EQ(apply(a), Json({{"retry", false}}));
  EXPECT_EQ(count("SELECT count(*) FROM assets"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM asset_comments"), 1);
  EXPECT_EQ(text("SELECT work_ids FROM capture_receipts WHERE id='cap-1'"), R"(["111","222"])");
  EXPECT_FALSE(pending());
  // Applied once: the capture is gone.
  EXPECT_EQ(failure(a), "Query returned no rows");
}

TEST_F(ApplyCapture, AnEmptyResultStillWritesAReceipt) {
  EXPECT_EQ(apply(args(R"(,"emptyRate":0)")), Json({{"retry", false}}));
  EXPECT_EQ(text("SELECT work_ids FROM capture_receipts WHERE id='cap-1'"), "[]");
  EXPECT_FALSE(pending());
}

TEST_F(ApplyCapture, PoorParsesOfSmallPagesAreNotHeldAgainstTheRules) {
  struct Case {
    const char* extra;
    bool rejected;  // the health report rejected the installed version
  };
  // A rate of 0.5 is excused for an integer total of 0 or 2 but not for 3. A total that is absent,
  // text, 2.0 or -0 excuses nothing. The 0.4 case is not rejected, while 1 with a total of 50 is.
  const Case cases[] = {
      {R"(,"emptyRate":0.5,"total":2)", false},   {R"(,"emptyRate":0.5,"total":0)", false},
      {R"(,"emptyRate":0.5,"total":3)", true},    {R"(,"emptyRate":0.5,"total":2.0)", true},
      {R"(,"emptyRate":0.5)", true},              {R"(,"emptyRate":0.5,"total":"2")", true},
      {R"(,"emptyRate":0.5,"total":-0)", true},   {R"(,"emptyRate":0.4,"total":1)", false},
      {R"(,"emptyRate":1,"total":50)", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    // The cases become v0 to v8 in table order. The check after the loop reads v7, the 0.4 case,
    // so a case added before it shifts that number.
    std::string version = "v" + std::to_string(n++);
    // A new version per round is needed because a rejected one cannot be installed again, and the
    // arguments must name the version in force.
    install(version);
    // Captures, receipts and assets are emptied so each case counts its own rows. The rule tables
    // stay, since v7 is looked up at the end.
    conn.run("DELETE FROM captures");
    conn.run("DELETE FROM capture_receipts");
    conn.run("DELETE FROM assets");
    add_capture("cap-1", R"({"platform":"douyin"})");
    Json a = args(c.extra, version);
    a["assets"] = {asset("333")};

    Json result = apply(a);
    EXPECT_EQ(result, Json({{"retry", c.rejected}}));
    EXPECT_EQ(count("SELECT count(*) FROM rule_state WHERE version='" + version + "'"), c.rejected ? 1 : 0);
    // On retry nothing of the capture is stored and it stays pending.
    EXPECT_EQ(pending(), c.rejected);
    EXPECT_EQ(count("SELECT count(*) FROM assets"), c.rejected ? 0 : 1);
  }
  // The healthy report was recorded all the same.
  EXPECT_EQ(text("SELECT empty_rate FROM rule_cache WHERE rule_version='v7'"), "0.4");
}

TEST_F(ApplyCapture, RefusesResultsThatDoNotFit) {
  auto with_assets = [](Json a, Json assets) {
    a["assets"] = std::move(assets);
    return a;
  };
  const Json ok = args(R"(,"emptyRate":0)");
  struct Case {
    const char* name;
    Json args;
    std::string message;
  };
  // The unknown capture also names rules that are not in force, yet the missing row is reported,
  // so the capture is looked up before versions are compared. A rate of the wrong type is answered
  // with the field name, one outside the range with its own message. In the other-platform case
  // the first asset fits and the second does not, so an asset that is fine by itself must not stay
  // behind.
  const Case cases[] = {
      {"no id", base::parse_json(R"({"ruleVersion":"2026.12.11.1","emptyRate":0,"assets":[]})"), "Missing id"},
      {"unknown capture", base::parse_json(R"({"id":"nope","ruleVersion":"x","emptyRate":0,"assets":[]})"),
       "Query returned no rows"},
      {"no rules version", base::parse_json(R"({"id":"cap-1","emptyRate":0,"assets":[]})"), "Missing ruleVersion"},
      {"other rules", args(R"(,"emptyRate":0)", "2020.1.1.1"), "Active rules changed, retry"},
      {"rate as text", args(R"(,"emptyRate":"0.1")"), "emptyRate"},
      {"rate missing", args(""), "emptyRate"},
      {"rate above one", args(R"(,"emptyRate":1.5)"), "Invalid empty rate"},
      {"assets an object", with_assets(ok, Json::object()), "assets"},
      {"another platform", with_assets(ok, {asset("1"), asset("2", "xiaohongshu")}), "Capture mismatch"},
      {"local", with_assets(ok, {asset("1", "local")}), "Capture mismatch"},
      {"not an object", with_assets(ok, {"1"}), "Capture mismatch"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure(c.args), c.message) << c.name;
    // Rolled back whole: nothing stored, the capture still pending.
    EXPECT_EQ(count("SELECT count(*) FROM assets"), 0) << c.name;
    EXPECT_TRUE(pending()) << c.name;
  }
}

TEST_F(ApplyCapture, CommentsThatAreNoListAreIgnored) {
  // The comments value is a single object instead of an array. It is skipped without failing the
  // call, and the asset is still applied.
  Json a = args(R"(,"emptyRate":0,"comments":{"id":"c1"})");
  a["assets"] = {asset("444")};
  EXPECT_EQ(apply(a), Json({{"retry", false}}));
  EXPECT_EQ(count("SELECT count(*) FROM asset_comments"), 0);
}

TEST_F(ApplyCapture, CommentsNeedTheCapturesPlatform) {
  add_capture("cap-2", R"({"scene":"like"})");
  // Both lists are empty, yet the call fails on the missing platform: no asset or comment is
  // needed for it to matter.
  Json a = base::parse_json(R"({"id":"cap-2","ruleVersion":"2026.12.11.1","emptyRate":0,"assets":[],"comments":[]})");
  EXPECT_EQ(failure(a), "Missing platform");
  // The envelope is inserted as plain text, so broken JSON is only noticed when the capture is
  // applied.
  add_capture("cap-3", "{not json");
  a["id"] = "cap-3";
  EXPECT_TRUE(failure(a).starts_with("Invalid JSON"));
}

}  // namespace
