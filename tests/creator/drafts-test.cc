// Publish drafts: the checks, the draft box, staging for the extension and
// the extension's claim.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/uuid.h"
#include "creator/drafts.h"
#include "db/settings.h"
#include "main/library_fixture.h"
#include "support/failure.h"
#include "support/files.h"

namespace {

using base::Json;

std::string repeat(const std::string& unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// Starts from arguments that validate_draft accepts and lays the overrides on top; a discarded
// value removes its key.
Json draft_args(const Json& overrides = Json::object()) {
  Json args = {{"platform", "douyin"},
               {"title", "标题"},
               {"body", "正文"},
               {"tags", Json::array({"话题"})},
               {"aiDeclared", true}};
  for (const auto& [key, value] : overrides.items()) {
    if (value.is_discarded()) args.erase(key);
    else args[key] = value;
  }
  return args;
}

// Marks a key for removal in draft_args. Null would not do, because tests also send null as a
// value, for example as publishType.
const Json kGone = Json(Json::value_t::discarded);

std::string validate_failure(const Json& args) {
  return testsupport::failure_of([&] { creator::validate_draft(args); });
}

TEST(ValidateDraft, ChecksEachRuleInTurn) {
  struct Case {
    const char* name;
    Json overrides;
    std::string message;
  };
  // Each row breaks one rule of an otherwise valid draft, with limits tested one step past the
  // edge. Lengths are counted in characters and before trimming: one space and 200 characters make
  // 201, over the title's 200. Tags are counted before empty ones are dropped, so 31 empty strings
  // are already too many.
  const Case cases[] = {
      {"no platform", {{"platform", kGone}}, "Missing platform"},
      {"unknown platform", {{"platform", "tiktok"}}, "不支持的创作者平台"},
      {"platform local", {{"platform", "local"}}, "不支持的创作者平台"},
      {"type Video", {{"publishType", "Video"}}, "不支持的发布形态"},
      {"no title", {{"title", kGone}}, "Missing title"},
      {"body a number", {{"body", 1}}, "Missing body"},
      {"both blank", {{"title", " \u3000"}, {"body", "\n"}}, "草稿为空"},
      {"title 201 characters", {{"title", repeat("字", 201)}}, "草稿过长"},
      {"untrimmed title counts", {{"title", " " + repeat("字", 200)}}, "草稿过长"},
      {"body 10001 characters", {{"body", repeat("a", 10001)}}, "草稿过长"},
      {"no tags", {{"tags", kGone}}, "tags"},
      {"tags a text", {{"tags", "a,b"}}, "tags"},
      {"31 empty tags", {{"tags", Json(std::vector<std::string>(31, ""))}}, "话题过多"},
      {"tag a number", {{"tags", {1}}}, "tag"},
      {"tag 41 characters", {{"tags", {repeat("话", 41)}}}, "话题过长"},
      {"no aiDeclared", {{"aiDeclared", kGone}}, "aiDeclared"},
      {"aiDeclared as text", {{"aiDeclared", "true"}}, "aiDeclared"},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_failure(draft_args(c.overrides)), c.message) << c.name;
}

// The publish dialog runs over the same table (web/src/views/publish), so
// that both sides call the same drafts empty.
struct BlankClass {
  std::string name;
  std::vector<char32_t> code_points;
  bool blank;
};

// Reads the table through at(), which throws on a missing key, so a changed file format fails the
// tests instead of quietly checking less.
std::vector<BlankClass> blank_classes() {
  Json table = Json::parse(testsupport::read_file(std::string(MARROWLAKE_SOURCE_DIR) +
                                                  "/tests/fixtures/text/blank-cases.json"));
  std::vector<BlankClass> out;
  for (const auto& c : table.at("cases")) {
    BlankClass item{c.at("class").get<std::string>(), {}, c.at("blank").get<bool>()};
    // Code points are written as hexadecimal text, hence base 16: "3000" becomes U+3000.
    for (const auto& hex : c.at("codePoints"))
      item.code_points.push_back(static_cast<char32_t>(std::stoul(hex.get<std::string>(), nullptr, 16)));
    out.push_back(std::move(item));
  }
  return out;
}

std::string utf8(char32_t c) {
  std::string out;
  base::append_utf8(out, c);
  return out;
}

TEST(ValidateDraft, BlankFollowsTheSharedTable) {
  auto classes = blank_classes();
  // With an empty table the loops below would run no checks and the test would pass.
  ASSERT_FALSE(classes.empty());
  for (const auto& c : classes) {
    for (char32_t cp : c.code_points) {
      std::string ch = utf8(cp);
      // Alone, repeated, and around the other blank field.
      const Json tries[] = {{{"title", ch}, {"body", ""}},
                            {{"title", ch + ch}, {"body", " \n"}},
                            {{"title", ""}, {"body", " " + ch + "\u3000"}}};
      // Compares in both directions: a blank character must give the empty-draft message, and any
      // other must not. The remaining text in each try is blank by itself, so the tested character
      // alone decides the result.
      for (const auto& overrides : tries)
        EXPECT_EQ(validate_failure(draft_args(overrides)) == "草稿为空", c.blank)
            << c.name << " U+" << std::hex << static_cast<unsigned>(cp);
    }
  }
}

// Complements the table test by asking base::blank directly about each code point, so a character
// that is wrongly blank shows up even if no table row mentions it.
TEST(ValidateDraft, NoOtherCodePointIsBlank) {
  std::set<char32_t> blanks;
  for (const auto& c : blank_classes())
    if (c.blank) blanks.insert(c.code_points.begin(), c.code_points.end());
  // Mismatches are gathered and compared once, so a failure gives one list instead of a message
  // for each code point.
  std::vector<unsigned> wrong;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogates are not characters of their own and have no valid UTF-8 form.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    if (base::blank(utf8(cp)) != blanks.contains(cp)) wrong.push_back(cp);
  }
  EXPECT_EQ(wrong, std::vector<unsigned>{});
}

TEST(ValidateDraft, KeepsTextsAndCleansTags) {
  // Sits on the limits that the failing rows step over: the title has 1 + 199 = 200 characters and
  // the last tag has 40. "## 话题 " loses its marks and spaces, while "#" and " # " have nothing
  // left and are dropped.
  auto d = creator::validate_draft(draft_args({{"title", " " + repeat("字", 199)},
                                               {"body", ""},
                                               {"publishType", nullptr},
                                               {"tags", {"## 话题 ", "#", " # ", "x", repeat("话", 40)}},
                                               {"aiDeclared", false}}));
  EXPECT_EQ(d.title, " " + repeat("字", 199));  // stored as sent
  EXPECT_EQ(d.publish_type, "video");
  EXPECT_EQ(d.tags, (std::vector<std::string>{"话题", "x", repeat("话", 40)}));
  EXPECT_FALSE(d.ai_declared);
  // A publishType that isn't text, 3 here and null above, falls back to "video"; a wrong text such
  // as "Video" is refused instead.
  EXPECT_EQ(creator::validate_draft(draft_args({{"publishType", 3}})).publish_type, "video");
  EXPECT_EQ(creator::validate_draft(draft_args({{"publishType", "image"}})).publish_type, "image");
  // A blank title with a body is a draft.
  EXPECT_EQ(creator::validate_draft(draft_args({{"title", "   "}})).title, "   ");
  // Thirty raw tags are still within the count, though none of them survives the cleaning.
  EXPECT_EQ(creator::validate_draft(draft_args({{"tags", Json(std::vector<std::string>(30, "#"))}})).tags.size(), 0u);
}

class Drafts : public testlib::Library {
 protected:
  Json stage(const Json& args) {
    return with_db([&](db::Conn& c) { return creator::stage(c, args); });
  }
  // The current time is a parameter, so tests can stand just before or at the expiry without
  // waiting.
  Json claim(const std::string& platform, bool manual, std::int64_t now_ms) {
    return with_db([&](db::Conn& c) { return creator::claim(c, platform, manual, now_ms); });
  }
  // Reads the raw setting, which shows whether a draft is staged without claiming it and so using
  // it up.
  std::optional<std::string> staged(const std::string& platform) {
    return with_db([&](db::Conn& c) { return db::setting(c, creator::pending_key(platform)); });
  }
  std::int64_t staged_expiry(const std::string& platform) {
    return base::parse_json(staged(platform).value())["expiresAt"].get<std::int64_t>();
  }
};

TEST_F(Drafts, SavingCreatesAndReplacesDrafts) {
  Json saved = run("savePublishDraft", draft_args({{"id", "d1"}, {"assetId", " a1 "}, {"tags", {"#t"}}}));
  EXPECT_EQ(saved["id"], "d1");
  EXPECT_EQ(saved["assetId"], "a1");
  EXPECT_EQ(saved["publishType"], "video");
  EXPECT_EQ(saved["status"], "ready");
  EXPECT_EQ(saved["tags"], Json({"t"}));
  EXPECT_EQ(saved["aiDeclared"], true);
  // Pins the size of the reply, so a field added to or removed from it must be changed here as
  // well.
  EXPECT_EQ(saved.size(), 11u);

  // Saving under a known id replaces the draft but keeps createdAt. A blank assetId is stored as
  // null, not as an empty string.
  Json again = run("savePublishDraft", draft_args({{"id", "d1"}, {"assetId", "  "}, {"status", "published"},
                                                   {"title", "新标题"}, {"aiDeclared", false}}));
  EXPECT_EQ(again["createdAt"], saved["createdAt"]);
  // The two saves run back to back, so the time stamps must be fine enough to tell them apart.
  EXPECT_NE(again["updatedAt"], saved["updatedAt"]);
  EXPECT_EQ(again["assetId"], nullptr);
  EXPECT_EQ(again["title"], "新标题");
  EXPECT_EQ(again["status"], "published");
  EXPECT_EQ(again["aiDeclared"], false);
  EXPECT_EQ(count("SELECT count(*) FROM publish_drafts"), 1);

  // An id that is too long or blank makes a new draft.
  for (Json id : {Json(repeat("i", 129)), Json("  "), Json(5)}) {
    Json fresh = run("savePublishDraft", draft_args({{"id", id}}));
    EXPECT_TRUE(base::read_uuid(fresh["id"].get<std::string>())) << id;
  }
  // At 128 characters the id is kept; the 129 above got a fresh UUID.
  EXPECT_EQ(run("savePublishDraft", draft_args({{"id", repeat("i", 128)}}))["id"], repeat("i", 128));
  EXPECT_EQ(failure("savePublishDraft", draft_args({{"status", "done"}})), "无效草稿状态");
  // Five rows: d1, the three drafts with new ids and the one with the 128-character id. The
  // refused status added none.
  EXPECT_EQ(count("SELECT count(*) FROM publish_drafts"), 5);
}

TEST_F(Drafts, MarkingAndDeletingWithdrawOnlyTheStagedDraft) {
  stage(draft_args({{"id", "staged"}}));
  run("savePublishDraft", draft_args({{"id", "other"}}));

  // None of these three calls may touch the staged draft: one deletes another draft, one marks the
  // staged draft as still ready, and one deletes an id that doesn't exist.
  run("deletePublishDraft", {{"id", "other"}});
  run("markPublishDraftStatus", {{"id", "staged"}, {"status", "ready"}});
  run("deletePublishDraft", {{"id", "missing"}});
  EXPECT_TRUE(staged("douyin"));

  EXPECT_EQ(failure("markPublishDraftStatus", {{"id", "staged"}, {"status", "Published"}}), "无效草稿状态");
  run("markPublishDraftStatus", {{"id", "staged"}, {"status", "published"}});
  // Publishing withdraws the staged copy, so the extension can't pick up a draft that is already
  // out; the draft's own row stays, with its new status.
  EXPECT_FALSE(staged("douyin"));
  EXPECT_EQ(with_db([](db::Conn& c) { return c.one("SELECT status FROM publish_drafts WHERE id='staged'").text(0); }),
            "published");

  stage(draft_args({{"id", "again"}}));
  run("deletePublishDraft", {{"id", "again"}});
  EXPECT_FALSE(staged("douyin"));
  // What remains is the published draft "staged"; "other" and "again" were deleted.
  EXPECT_EQ(count("SELECT count(*) FROM publish_drafts"), 1);
}

TEST_F(Drafts, AClaimHandsTheStagedDraftOutOnce) {
  Json saved = stage(draft_args({{"id", "d1"}, {"tags", {"#a", "b"}}}));
  EXPECT_EQ(saved["id"], "d1");
  std::int64_t expires = staged_expiry("douyin");
  // Staging lasts five minutes, 300000 ms. The tolerance of a minute leaves room for a slow test
  // run.
  EXPECT_NEAR(static_cast<double>(expires - base::epoch_ms()), 300000.0, 60000.0);

  // One millisecond before the expiry is the last moment at which a claim succeeds; the next test
  // claims at the expiry itself and gets nothing.
  Json draft = claim("douyin", false, expires - 1)["draft"];
  // createdAt can't be known beforehand, so it is copied from the answer here and checked for its
  // format afterwards.
  EXPECT_EQ(draft, Json({{"id", "d1"},
                         {"title", "标题"},
                         {"body", "正文"},
                         {"tags", {"a", "b"}},
                         {"aiDeclared", true},
                         {"createdAt", draft["createdAt"]}}));
  EXPECT_TRUE(base::parse_rfc3339_ns(draft["createdAt"].get<std::string>()));
  // The time is the same as in the first claim, so the null comes from the draft having been
  // handed out and not from its expiry.
  EXPECT_EQ(claim("douyin", false, expires - 1), Json({{"draft", nullptr}}));
  // The manual fallback: the newest ready draft of the platform, unchanged.
  EXPECT_EQ(claim("douyin", true, expires - 1)["draft"]["id"], "d1");
  // Asked twice on purpose: the fallback uses nothing up and returns the same draft again.
  EXPECT_EQ(claim("douyin", true, expires - 1)["draft"]["id"], "d1");
}

TEST_F(Drafts, ExpiredOrUnreadableStagedDraftsAreDropped) {
  stage(draft_args({{"id", "d1"}}));
  std::int64_t expires = staged_expiry("douyin");
  EXPECT_EQ(claim("douyin", false, expires), Json({{"draft", nullptr}}));
  EXPECT_FALSE(staged("douyin"));

  // Besides broken JSON and a non-object, these try an expiry that is a floating-point number, a
  // text, and 2^64 - 1, which doesn't fit a signed 64-bit integer. The claim runs at time 0, so no
  // expiry written here has passed yet.
  for (const char* value : {"{bad", "[]", R"({"id":"x","expiresAt":9e15})", R"({"id":"x","expiresAt":"9999999999999"})",
                            R"({"id":"x","expiresAt":18446744073709551615})"}) {
    with_db([&](db::Conn& c) { db::set(c, "pending_draft:xiaohongshu", value); });
    EXPECT_EQ(claim("xiaohongshu", false, 0), Json({{"draft", nullptr}})) << value;
    // The unreadable value must also be deleted, or each later claim would meet it again.
    EXPECT_FALSE(staged("xiaohongshu")) << value;
  }
}

TEST_F(Drafts, TheManualFallbackTakesOnlyReadyDraftsOfThePlatform) {
  EXPECT_EQ(claim("douyin", true, 0), Json({{"draft", nullptr}}));
  run("savePublishDraft", draft_args({{"id", "old"}}));
  run("savePublishDraft", draft_args({{"id", "new"}}));
  run("savePublishDraft", draft_args({{"id", "done"}, {"status", "published"}}));
  run("savePublishDraft", draft_args({{"id", "xhs"}, {"platform", "xiaohongshu"}}));
  // "done" and "xhs" were saved after "new", but one is published and the other belongs to another
  // platform, so "new" is the latest that qualifies.
  Json draft = claim("douyin", true, 0)["draft"];
  EXPECT_EQ(draft["id"], "new");
  EXPECT_EQ(draft.size(), 6u);
  EXPECT_EQ(claim("wechat_channels", true, 0), Json({{"draft", nullptr}}));
}

TEST_F(Drafts, AClaimForAnotherPlatformIsRefused) {
  for (const char* platform : {"", "local", "Douyin", "tiktok"}) {
    // An unsupported platform throws, unlike a supported one without drafts, which answers with a
    // null draft.
    EXPECT_THROW(claim(platform, true, 0), base::Failure) << platform;
  }
}

TEST_F(Drafts, StagingIsAllOrNothing) {
  with_db([](db::Conn& c) {
    // Lets the draft's own insert through and aborts the write of the staging entry, so staging
    // fails halfway.
    c.exec(
        "CREATE TRIGGER refuse_staging BEFORE INSERT ON settings WHEN NEW.key LIKE 'pending_draft:%' "
        "BEGIN SELECT RAISE(ABORT,'disk full'); END");
  });
  EXPECT_THROW(stage(draft_args({{"id", "d1"}})), base::Failure);
  // The draft row must be rolled back together with the staging entry; otherwise a failed call
  // would leave a saved draft behind.
  EXPECT_EQ(count("SELECT count(*) FROM publish_drafts"), 0);
  EXPECT_FALSE(staged("douyin"));
}

TEST_F(Drafts, AFailedClaimLeavesTheStagedDraft) {
  stage(draft_args({{"id", "d1"}}));
  with_db([](db::Conn& c) {
    // Makes the removal of the staged entry fail. At time 0 the draft hasn't expired, so the claim
    // gets as far as handing it out; it must then throw and keep the entry, so that a later claim
    // can still fetch the draft.
    c.exec("CREATE TRIGGER refuse_claim BEFORE DELETE ON settings BEGIN SELECT RAISE(ABORT,'busy'); END");
  });
  EXPECT_THROW(claim("douyin", false, 0), base::Failure);
  EXPECT_TRUE(staged("douyin"));
}

}  // namespace
