// The routes that hand over to other modules: rules, staged drafts, creator
// profiles; and the operation `pair`.
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/error.h"
#include "bridge_fixture.h"
#include "creator/drafts.h"
#include "main/execute.h"
#include "app/shell.h"
#include "platform/dialogs.h"
#include "platform/opener.h"
#include "trust/rules.h"

namespace {

using bridgetest::Bridge;
using bridgetest::Json;
using bridgetest::kExtension;

TEST_F(Bridge, RulesAreTheManifestInForce) {
  auto answer = call("GET", "/bridge/v1/rules");
  ASSERT_EQ(answer.status, 200);
  // This compares parsed values and so ignores layout; the next check compares the bytes.
  EXPECT_EQ(answer.json(), trust::builtin_manifest());
  EXPECT_EQ(answer.body, base::dump_json(trust::builtin_manifest()));  // compact, keys sorted
}

Json draft_args(const std::string& title) {
  // The tag goes in with a leading # and is expected back without it.
  return {{"platform", "douyin"}, {"title", title}, {"body", "正文"}, {"tags", {"#话题"}}, {"aiDeclared", true}};
}

TEST_F(Bridge, AStagedDraftIsClaimedOnce) {
  with_db([](db::Conn& c) { creator::stage(c, draft_args("staged")); });
  auto claim = call("GET", "/bridge/v1/draft/pending", {{"X-Platform", "douyin"}});
  ASSERT_EQ(claim.status, 200);
  Json draft = claim.json()["draft"];
  EXPECT_EQ(draft["title"], "staged");
  EXPECT_EQ(draft["tags"], Json::array({"话题"}));
  EXPECT_FALSE(draft.contains("expiresAt"));
  // Nothing left to claim is a normal answer with a null draft, not a refusal.
  EXPECT_EQ(call("GET", "/bridge/v1/draft/pending", {{"X-Platform", "douyin"}}).body, R"({"draft":null})");
  // The platform must be given exactly once and be a known one. Repeating it is refused even when
  // both values agree.
  EXPECT_TRUE(call("GET", "/bridge/v1/draft/pending").refused());
  EXPECT_TRUE(call("GET", "/bridge/v1/draft/pending", {{"X-Platform", "douyin"}, {"X-Platform", "douyin"}}).refused());
  EXPECT_TRUE(call("GET", "/bridge/v1/draft/pending", {{"X-Platform", "weibo"}}).refused());
}

TEST_F(Bridge, OnlyOneExactManualHeaderFallsBackToTheNewestReadyDraft) {
  with_db([](db::Conn& c) {
    db::Tx tx(c);
    creator::save_draft(c, draft_args("ready"));
    tx.commit();
  });
  auto claim = [&](bridgetest::Headers extra) {
    extra.push_back({"X-Platform", "douyin"});
    auto answer = call("GET", "/bridge/v1/draft/pending", extra);
    // Each claim here must succeed, so a wrong manual header only switches off the fallback and
    // never turns the request into a refusal.
    EXPECT_EQ(answer.status, 200);
    return answer.json()["draft"];
  };
  EXPECT_EQ(claim({{"X-Draft-Manual", "1"}})["title"], "ready");
  EXPECT_EQ(claim({}), nullptr);
  // A doubled manual header counts as none, whereas a doubled X-Platform is refused.
  EXPECT_EQ(claim({{"X-Draft-Manual", "1"}, {"X-Draft-Manual", "1"}}), nullptr);
  EXPECT_EQ(claim({{"X-Draft-Manual", "true"}}), nullptr);
  // The same draft comes back a second time, so a manual claim of a ready draft does not use it up
  // as a staged one is.
  EXPECT_EQ(claim({{"x-draft-manual", "1"}})["title"], "ready");
}

TEST_F(Bridge, CreatorProfilesUpToSixteenKibibytes) {
  Json profile = {{"platform", "douyin"},
                  {"pageUrl", "https://creator.douyin.com/creator-micro/home"},
                  {"nickname", "小岚"},
                  {"handle", "lan_2026"}};
  std::string body = base::dump_json(profile);
  // JSON allows trailing spaces, so the padded body still parses at exactly 16384 bytes. The extra
  // space added below can then fail only for its size.
  std::string exact = body + std::string(16384 - body.size(), ' ');
  auto bound = call("POST", "/bridge/v1/creator/bind", {}, exact);
  ASSERT_EQ(bound.status, 200);
  std::string id = bound.json()["id"];
  EXPECT_EQ(bound.body, R"({"bound":true,"id":")" + id + R"("})");
  EXPECT_TRUE(call("POST", "/bridge/v1/creator/bind", {}, exact + " ").refused());
  EXPECT_TRUE(call("POST", "/bridge/v1/creator/bind", {}, "{").refused());
  // This body is far below the size limit and well formed, so the refusal is about what the
  // nickname contains.
  profile["nickname"] = "张三13812345678";
  EXPECT_TRUE(call("POST", "/bridge/v1/creator/bind", {}, base::dump_json(profile)).refused());
  // Only the first request left a row; the three refused ones stored nothing.
  EXPECT_EQ(count("SELECT count(*) FROM creator_accounts"), 1);
}

TEST_F(Bridge, PairingThroughTheOperationTable) {
  platform::ScriptedDialogs dialogs(std::nullopt);
  platform::RecordingOpener opener;
  app::HeadlessShell shell(dialogs, opener, scratch() / "resources", scratch() / "app-data");
  Json token = app::execute(app(), shell, "pair", {{"extensionId", kExtension}});
  ASSERT_TRUE(token.is_string());
  std::string t = token;
  EXPECT_EQ(t.size(), 64u);
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The stored hash is taken over the 64 characters of the token as returned, not over the 32
  // bytes they spell. The token itself is given out only in the answer.
  EXPECT_EQ(text("SELECT bridge_token_hash FROM bridge_pairings"), base::sha256_hex(t));
  EXPECT_EQ(text("SELECT browser_label FROM bridge_pairings"), kExtension);
  EXPECT_EQ(count("SELECT count(*) FROM bridge_pairings WHERE paired_at<=last_used_at"), 1)
      << text("SELECT paired_at||' '||last_used_at FROM bridge_pairings");
  // The fixture takes over the new token before the next request, which shows that a token from
  // the operation opens the routes.
  token_ = t;
  EXPECT_EQ(call("GET", "/bridge/v1/rules").status, 200);

  // A Chromium extension ID is 32 letters from a to p. These break the rule by upper case, by one
  // letter too many, and by a letter past p.
  for (Json args : {Json{{"extensionId", "ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP"}},
                    Json{{"extensionId", std::string(kExtension) + "a"}}, Json{{"extensionId", "qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq"}}}) {
    EXPECT_EQ(app::run_command(app(), shell, "pair", args).message, "Invalid Chromium extension ID") << args;
  }
  // An absent ID has its own message, so it is told apart from a malformed one.
  EXPECT_EQ(app::run_command(app(), shell, "pair", Json::object()).message, "Missing extensionId");
}

}  // namespace
