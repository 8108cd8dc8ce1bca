// Creator-centre addresses, the strict HTTPS check and creator profiles.
#include <gtest/gtest.h>

#include <string>

#include "creator/accounts.h"
#include "main/library_fixture.h"
#include "support/failure.h"

namespace {

using base::Json;

using testsupport::failure_of;
using testsupport::kNoFailure;

// One table covers both results of publish_url: the address it returns or the text of the failure
// it throws. Without a type xiaohongshu opens its video page, while wechat_channels has the same
// page for video and image.
TEST(CreatorCentres, PublishPages) {
  struct Case {
    const char* platform;
    std::optional<std::string_view> type;
    std::string outcome;
  };
  const Case cases[] = {
      {"douyin", std::nullopt, "https://creator.douyin.com/creator-micro/content/upload"},
      {"douyin", "image", "https://creator.douyin.com/creator-micro/content/post/image"},
      {"xiaohongshu", std::nullopt, "https://creator.xiaohongshu.com/publish/publish?target=video"},
      {"xiaohongshu", "image", "https://creator.xiaohongshu.com/publish/publish?target=image"},
      {"wechat_channels", "video", "https://channels.weixin.qq.com/platform/post/create"},
      {"wechat_channels", "image", "https://channels.weixin.qq.com/platform/post/create"},
      {"xiaohongshu", "Image", "不支持的发布形态"},
      {"tiktok", "Image", "不支持的发布形态"},  // the type is checked first
      {"tiktok", std::nullopt, "不支持的创作者平台"},
      {"local", "video", "不支持的创作者平台"},
  };
  for (const auto& c : cases) {
    // A returned address and a thrown message land in the same string, so a row that expects a
    // failure also fails when an address comes back, and the other way round.
    std::string outcome;
    try {
      outcome = creator::publish_url(c.platform, c.type);
    } catch (const base::Failure& f) {
      outcome = f.what();
    }
    EXPECT_EQ(outcome, c.outcome) << c.platform << " " << c.type.value_or("-");
  }
  EXPECT_EQ(creator::urls("douyin"), "https://creator.douyin.com");
  // Platform names are matched case-sensitively: "Douyin" is refused, not folded to "douyin".
  EXPECT_EQ(failure_of([] { creator::urls("Douyin"); }), "不支持的创作者平台");
}

TEST(CreatorCentres, HttpsAcceptsOnlyPlainAddresses) {
  struct Case {
    const char* text;
    const char* message;  // empty: accepted
  };
  const Case cases[] = {
      {"https://creator.douyin.com/a?b=c#d", ""},
      {"https://CREATOR.douyin.com", ""},
      {"http://creator.douyin.com", "HTTPS required"},
      {"HTTPS://creator.douyin.com", "HTTPS required"},
      {" https://creator.douyin.com", "HTTPS required"},
      {"https://", "Invalid URL"},
      {"https:///path", "Invalid URL"},
      {"https://creator.douyin.com:443/", "Invalid URL"},
      {"https://user@creator.douyin.com/", "Invalid URL"},
      {"https://[::1]/", "Invalid URL"},
      {"https://creator.douyin.com/a\\b", "Invalid URL"},
      {"https://creator.douyin.com/a b", "Invalid URL"},
      {"https://creator.douyin.com/a\u3000", "Invalid URL"},
      {"https://creator.douyin.com/\t", "Invalid URL"},
  };
  for (const auto& c : cases) {
    // An empty message in the table stands for acceptance and is translated to kNoFailure, the
    // value failure_of gives when nothing is thrown.
    EXPECT_EQ(failure_of([&] { creator::https(c.text); }), *c.message ? c.message : kNoFailure) << c.text;
  }
  // The parser's own failures pass up.
  EXPECT_NE(failure_of([] { creator::https("https://exa%mple.com/"); }), kNoFailure);
}

class Accounts : public testlib::Library {
 protected:
  Json bind(const Json& profile) {
    return with_db([&](db::Conn& c) { return creator::bind(c, profile); });
  }
  std::string bind_failure(const Json& profile) {
    return failure_of([&] { bind(profile); });
  }
  // SQLite builds the JSON itself, so a NULL avatar_url arrives as JSON null and stays distinct
  // from an empty string. Tests can then compare all three columns in one step.
  Json account(const std::string& id) {
    return with_db([&](db::Conn& c) {
      return c.one("SELECT json_object('nickname',nickname,'handle',handle,'avatarUrl',avatar_url) FROM "
                   "creator_accounts WHERE id=?",
                   id).json(0);
    });
  }
};

// Starts from a profile that bind accepts, so a test names just the fields it changes. A discarded
// value removes its key; null can't serve for that, because null is itself a value the tests send,
// as in the "extra key, even null" row.
Json profile(const Json& overrides = Json::object()) {
  Json p = {{"platform", "douyin"},
            {"pageUrl", "https://creator.douyin.com/creator-micro/home"},
            {"nickname", "小鱼"},
            {"handle", "fish_01"},
            {"avatarUrl", "https://p3.douyinpic.com/avatar/1.jpeg"}};
  for (const auto& [key, value] : overrides.items()) {
    if (value.is_discarded()) p.erase(key);
    else p[key] = value;
  }
  return p;
}

// Repeats a whole string because "鱼" takes three bytes in UTF-8, which the fill constructor of
// std::string can't repeat as a unit.
std::string repeat(const std::string& unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST_F(Accounts, RefusesProfilesThatAreNotPublic) {
  const Json gone = Json(Json::value_t::discarded);
  const std::string mobile = "请使用公开昵称或展示号，不要填写手机号";
  std::string avatar_1025 = "https://p3.douyinpic.com/" + repeat("a", 1025 - 25);
  struct Case {
    const char* name;
    Json profile;
    std::string message;
  };
  // Some rows pin the order of checks or the unit of a limit. The extra key is reported although
  // the platform in that row is unsupported too, so unknown fields are looked for first. Names are
  // counted in characters: 81 are refused here, while 80, already 240 bytes, pass in a later test.
  // Spaces around a nickname are trimmed, but a line break at its end is an error.
  const Case cases[] = {
      {"not an object", Json::array(), "profile"},
      {"extra key, even null", profile({{"extra", nullptr}, {"platform", "tiktok"}}), "Unknown profile field"},
      {"no platform", profile({{"platform", gone}}), "Missing platform"},
      {"unknown platform", profile({{"platform", "local"}}), "不支持的创作者平台"},
      {"no page", profile({{"pageUrl", gone}}), "Missing pageUrl"},
      {"page in http", profile({{"pageUrl", "http://creator.douyin.com/"}}), "HTTPS required"},
      {"page with port", profile({{"pageUrl", "https://creator.douyin.com:443/"}}), "Invalid URL"},
      {"page with user", profile({{"pageUrl", "https://a@creator.douyin.com/"}}), "Invalid URL"},
      {"page on another host", profile({{"pageUrl", "https://www.douyin.com/"}}), "Invalid creator page"},
      {"page of another centre", profile({{"pageUrl", "https://creator.xiaohongshu.com/"}}), "Invalid creator page"},
      {"no nickname", profile({{"nickname", gone}}), "Missing nickname"},
      {"handle a number", profile({{"handle", 7}}), "Missing handle"},
      {"mobile in nickname", profile({{"nickname", "小鱼13912345678"}}), mobile},
      {"mobile in handle", profile({{"handle", "19912345678x"}}), mobile},
      {"81 characters", profile({{"nickname", repeat("鱼", 81)}}), "Invalid profile"},
      {"tab inside", profile({{"nickname", "小\t鱼"}}), "Invalid profile"},
      {"line break at the end", profile({{"nickname", "小鱼\n"}}), "Invalid profile"},
      {"control in handle", profile({{"handle", "a\u0085"}}), "Invalid profile"},
      {"blank nickname", profile({{"nickname", "   "}}), "Missing nickname"},
      {"avatar a number", profile({{"avatarUrl", 1}}), "Missing avatarUrl"},
      {"avatar 1,025 bytes", profile({{"avatarUrl", avatar_1025}}), "Invalid public avatar URL"},
      {"avatar with empty query", profile({{"avatarUrl", "https://p3.douyinpic.com/a.jpeg?"}}),
       "Invalid public avatar URL"},
      {"avatar with fragment", profile({{"avatarUrl", "https://p3.douyinpic.com/a.jpeg#x"}}),
       "Invalid public avatar URL"},
      {"avatar in http", profile({{"avatarUrl", "http://p3.douyinpic.com/a.jpeg"}}), "HTTPS required"},
  };
  for (const auto& c : cases) EXPECT_EQ(bind_failure(c.profile), c.message) << c.name;
  // All rows share one database, so a single count after the loop shows that no refused profile
  // left an account behind.
  EXPECT_EQ(count("SELECT count(*) FROM creator_accounts"), 0);
}

TEST_F(Accounts, AcceptsWhatOnlyLooksLikeANumber) {
  // These pass the mobile check for different reasons: 129 is not taken as a mobile prefix though
  // 139 is, 1391234567 has ten digits instead of eleven, and full-width digits are not read as
  // digits.
  const char* nicknames[] = {"小鱼12912345678", "小鱼1391234567", "小鱼１３９１２３４５６７８", " 小鱼 ",
                             "鱼" /* repeated below */};
  for (const char* nickname : nicknames) {
    EXPECT_EQ(bind(profile({{"nickname", nickname}}))["bound"], true) << nickname;
  }
  // The limit applies after trimming: 2 + 80 + 1 makes 83 characters as sent, but 80 remain and
  // are stored.
  Json long_name = bind(profile({{"nickname", "  " + repeat("鱼", 80) + " "}}));
  EXPECT_EQ(account(long_name["id"])["nickname"], repeat("鱼", 80));
}

TEST_F(Accounts, BindingAgainRefreshesTheSameAccount) {
  Json first = bind(profile({{"pageUrl", "https://CREATOR.douyin.com/creator-micro/home?tab=1"}}));
  EXPECT_EQ(first.size(), 2u);
  EXPECT_EQ(first["bound"], true);
  std::string avatar_1024 = "https://p3.douyinpic.com/" + repeat("a", 1024 - 25);
  // The trimmed nickname equals the first one, so bind finds the existing account and overwrites
  // its handle and avatar. The avatar is exactly 1024 bytes, 25 for the prefix and 999 letters,
  // the longest allowed.
  Json second = bind(profile({{"nickname", " 小鱼 "}, {"handle", " new "}, {"avatarUrl", avatar_1024}}));
  EXPECT_EQ(second["id"], first["id"]);
  EXPECT_EQ(account(first["id"]), Json({{"nickname", "小鱼"}, {"handle", "new"}, {"avatarUrl", avatar_1024}}));

  // Without handle or avatar both are cleared.
  bind(profile({{"handle", nullptr}, {"avatarUrl", ""}}));
  // The two fields are cleared differently: a null handle is stored as an empty string, an empty
  // avatar address as NULL.
  EXPECT_EQ(account(first["id"]), Json({{"nickname", "小鱼"}, {"handle", ""}, {"avatarUrl", nullptr}}));
  EXPECT_EQ(count("SELECT count(*) FROM creator_accounts"), 1);

  // Another platform or nickname is another account.
  Json xhs = bind(profile({{"platform", "xiaohongshu"}, {"pageUrl", "https://creator.xiaohongshu.com/new/home"}}));
  // The nickname is still 小鱼, so the platform alone keeps the two accounts apart.
  EXPECT_NE(xhs["id"], first["id"]);
  EXPECT_EQ(count("SELECT count(*) FROM creator_accounts"), 2);
}

}  // namespace
