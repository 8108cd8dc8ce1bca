// The publishing, rules and capture operations through the dispatcher.
#include <gtest/gtest.h>

#include <string>

#include "creator/drafts.h"
#include "base/url.h"
#include "db/settings.h"
#include "main/library_fixture.h"

namespace {

using base::Json;

// Starts from a complete argument set and lays the overrides over it key by key, so each test
// spells out just the argument it varies. A discarded value erases its key, which lets a test tell
// "absent" from null: {"tags", nullptr} sends tags as null, while a discarded revealMedia sends no
// such key.
Json draft_args(const Json& overrides = Json::object()) {
  Json args = {{"platform", "xiaohongshu"}, {"title", "标题"}, {"body", "正文"},
               {"tags", Json::array()},     {"aiDeclared", true}, {"revealMedia", false}};
  for (const auto& [key, value] : overrides.items()) {
    if (value.is_discarded()) args.erase(key);
    else args[key] = value;
  }
  return args;
}

class Operations : public testlib::Library {
 protected:
  // Tests whether the platform's pending key has a setting; the value plays no part. The saved row
  // in publish_drafts is separate from this marker, and the two can differ after a failed opening.
  bool staged(const std::string& platform) {
    return with_db([&](db::Conn& c) { return db::setting(c, creator::pending_key(platform)).has_value(); });
  }
};

TEST_F(Operations, PrepareCreatorDraftStagesAndOpensThePublishPage) {
  // The publish type has to arrive in two places: the target parameter of the page and the
  // publish_type column of the saved draft.
  Json result = run("prepareCreatorDraft", draft_args({{"publishType", "image"}}));
  EXPECT_EQ(result, Json({{"revealed", false}}));
  EXPECT_EQ(opener_.opened, std::vector<std::string>{"https://creator.xiaohongshu.com/publish/publish?target=image"});
  EXPECT_TRUE(staged("xiaohongshu"));
  EXPECT_EQ(count("SELECT count(*) FROM publish_drafts WHERE publish_type='image'"), 1);
  EXPECT_TRUE(opener_.revealed.empty());
}

TEST_F(Operations, PrepareCreatorDraftChecksBeforeStoring) {
  // One argument at a time is spoiled, so the message tells which check refused it. The counts at
  // the end show that a refusal comes before the draft is saved and before a page is opened.
  EXPECT_EQ(failure("prepareCreatorDraft", draft_args({{"revealMedia", Json(Json::value_t::discarded)}})),
            "revealMedia");
  EXPECT_EQ(failure("prepareCreatorDraft", draft_args({{"revealMedia", "true"}})), "revealMedia");
  EXPECT_EQ(failure("prepareCreatorDraft", draft_args({{"publishType", "gif"}})), "不支持的发布形态");
  EXPECT_EQ(failure("prepareCreatorDraft", draft_args({{"platform", "local"}})), "不支持的创作者平台");
  EXPECT_EQ(failure("prepareCreatorDraft", draft_args({{"tags", nullptr}})), "tags");
  EXPECT_EQ(count("SELECT count(*) FROM publish_drafts"), 0);
  EXPECT_TRUE(opener_.opened.empty());
}

TEST_F(Operations, APageThatDoesNotOpenWithdrawsTheStagedDraft) {
  // The opener fails after the draft has been saved and staged. The marker must go, because no
  // page is open to take the draft, and the opener's own message reaches the caller.
  opener_.fail_with = "no browser";
  EXPECT_EQ(failure("prepareCreatorDraft", draft_args()), "no browser");
  EXPECT_FALSE(staged("xiaohongshu"));
  EXPECT_EQ(count("SELECT count(*) FROM publish_drafts"), 1);  // the saved draft stays
}

TEST_F(Operations, PrepareCreatorDraftShowsTheOriginalWhenAsked) {
  // The asset carries no file path. Its original is found through the media row that shares its
  // work id.
  std::string work = "7300000000000000001";
  std::string asset = add_asset({{"workId", work}});
  add_media("douyin", work, 0, managed_file("mp4"));
  Json args = draft_args({{"platform", "douyin"}, {"revealMedia", true}, {"assetId", asset}});
  EXPECT_EQ(run("prepareCreatorDraft", args), Json({{"revealed", true}}));
  ASSERT_EQ(opener_.revealed.size(), 1u);
  EXPECT_EQ(opener_.revealed[0].extension(), ".mp4");

  // No original: not revealed, and no failure.
  args["assetId"] = add_asset();
  EXPECT_EQ(run("prepareCreatorDraft", args), Json({{"revealed", false}}));
  // An assetId of the wrong type counts as "no original", unlike revealMedia as text, which is
  // refused. The size still being 1 shows that neither later run revealed a file.
  args["assetId"] = 5;
  EXPECT_EQ(run("prepareCreatorDraft", args), Json({{"revealed", false}}));
  EXPECT_EQ(opener_.revealed.size(), 1u);
}

TEST_F(Operations, OpenCreatorCenterOpensTheCentre) {
  EXPECT_EQ(run("openCreatorCenter", {{"platform", "wechat_channels"}}), nullptr);
  ASSERT_EQ(opener_.opened.size(), 1u);
  // The link may be passed on in its serialised form, with the root path.
  EXPECT_EQ(base::parse_url(opener_.opened[0])->href(), "https://channels.weixin.qq.com/");
  EXPECT_EQ(failure("openCreatorCenter", {{"platform", "weibo"}}), "不支持的创作者平台");
  EXPECT_EQ(failure("openCreatorCenter", Json::object()), "Missing platform");
}

TEST_F(Operations, AcceptRulesRefusesWhatTheProgramsKeyDidNotSign) {
  // With no envelope at all, the failure names the key id.
  EXPECT_EQ(failure("acceptRules", Json::object()), "Missing keyId");
  EXPECT_EQ(failure("acceptRules", {{"envelope", {{"keyId", "other"}}}}), "Unknown signing key");
  // A known key id gets past the lookup, so this case reaches the signature check. The signature
  // text has 88 characters, the base64 length of the 64 bytes an Ed25519 signature takes, so its
  // length is not what is refused.
  Json forged = {{"keyId", "ggfoi-1155-53"},
                 {"payloadBase64", "e30="},
                 {"signatureEd25519", std::string(86, 'A') + "=="}};
  EXPECT_EQ(failure("acceptRules", {{"envelope", forged}}), "Invalid signature");
  EXPECT_EQ(count("SELECT count(*) FROM rule_cache"), 0);
}

TEST_F(Operations, ApplyCaptureStoresAndAnswersRetryFalse) {
  // applyCapture works on a waiting row of captures and consumes it: afterwards that table is
  // empty and one receipt exists. Sending the same arguments again therefore finds no row and
  // fails instead of storing the assets twice.
  with_db([](db::Conn& c) { c.run("INSERT INTO captures VALUES('cap','{\"platform\":\"douyin\"}')"); });
  Json args = base::parse_json(R"({"id":"cap","ruleVersion":"2026.12.11.1","emptyRate":0,"total":1,"assets":[
      {"id":"a1","collectionId":"like-douyin","platform":"douyin","workId":"7300000000000000002","isPublicWork":true,
       "contentType":"video","sourceScene":"like","captureLayer":"L1_PASSIVE_INTERCEPT"}]})");
  EXPECT_EQ(run("applyCapture", args), Json({{"retry", false}}));
  EXPECT_EQ(count("SELECT count(*) FROM captures"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM capture_receipts"), 1);
  EXPECT_EQ(failure("applyCapture", args), "Query returned no rows");
}

}  // namespace
