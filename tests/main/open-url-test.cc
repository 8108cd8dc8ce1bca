// The gate for web pages: the link rules in order, the host list with its
// suffixes and its path-bound host, and the work page built from stored
// identifiers.
#include <gtest/gtest.h>

#include "base/url.h"
#include "db/schema.h"
#include "library_fixture.h"
#include "main/open_url.h"
#include "platform/opener.h"
#include "support/failure.h"

namespace {

using testlib::Json;
using testlib::Library;

// Built once and handed out by reference, so the default argument of check stays valid for the
// whole run. The bare feishu.cn needs its own exact entry, because the suffix ".feishu.cn" starts
// with a dot and matches only names below it.
const app::LinkHosts& test_hosts() {
  // The order is exact hosts, suffixes, the path-bound host and the path prefix that host is
  // limited to.
  static const app::LinkHosts hosts{{"douyin.com", "www.douyin.com", "feishu.cn", "creator.douyin.com"},
                                    {".feishu.cn"},
                                    "code.test",
                                    "/owner/app/"};
  return hosts;
}

// Folds both outcomes into one string, so a table row can expect either a link or a message. href
// is assigned only when external_link returns, and kNoFailure tells the two outcomes apart.
std::string check(std::string_view url, const app::LinkHosts& hosts = test_hosts()) {
  std::string href;
  std::string message = testsupport::failure_of([&] { href = app::external_link(url, hosts).href(); });
  return message == testsupport::kNoFailure ? href : message;
}

// Each rule has its own message, so a test can tell which rule refused a link and not merely that
// one did.
constexpr const char* kInvalid = "无效外部链接";
constexpr const char* kNotHttps = "仅允许标准 HTTPS 链接";
constexpr const char* kAuthority = "仅允许无端口和凭据的 HTTPS 链接";
constexpr const char* kIp = "禁止打开非官方或 IP 链接";
constexpr const char* kUnlisted = "未授权的外部域名";

TEST(OpenUrl, AppliesEachRuleInOrder) {
  struct Case {
    std::string url;
    std::string result;  // normalised link, or the failure
  };
  const Case cases[] = {
      {"https://www.douyin.com/video/1", "https://www.douyin.com/video/1"},
      {"https://WWW.DouYin.com/Video/1?a=1#top", "https://www.douyin.com/Video/1?a=1#top"},
      {"https://www.douyin.com", "https://www.douyin.com/"},
      // Characters that never belong in a link we open.
      {"", kInvalid},
      {"https://www.douyin.com/a b", kInvalid},
      {"https://www.douyin.com/\t", kInvalid},
      {"https://www.douyin.com/\u00a0", kInvalid},
      {"https://www.douyin.com/\u3000", kInvalid},
      {"https://www.douyin.com/\u2028", kInvalid},
      {"https://www.douyin.com/\x7f", kInvalid},
      {"https://www.douyin.com/\u0085", kInvalid},
      {"https://www.douyin.com/\u0090", kInvalid},
      {"https://www.douyin.com/\"", kInvalid},
      {"https://www.douyin.com/'", kInvalid},
      {"https://www.douyin.com/<", kInvalid},
      {"https://www.douyin.com/>", kInvalid},
      {"https://www.douyin.com/\\", kInvalid},
      {"https://www.douyin.com/`", kInvalid},
      {"https://www.douyin.com/视频", "https://www.douyin.com/%E8%A7%86%E9%A2%91"},
      // The scheme, written exactly.
      {"http://www.douyin.com/", kNotHttps},
      {"HTTPS://www.douyin.com/", kNotHttps},
      {"https:www.douyin.com/", kNotHttps},
      {"javascript:alert(1)", kNotHttps},
      // No port (not even 443), no credentials, a non-empty authority.
      {"https://www.douyin.com:443/", kAuthority},
      {"https://www.douyin.com:/", kAuthority},
      {"https://user@www.douyin.com/", kAuthority},
      {"https://user:pw@www.douyin.com/", kAuthority},
      {"https:///video/1", kAuthority},
      {"https://?q=1", kAuthority},
      {"https://[::1]/", kAuthority},
      // Addresses in any notation, and malformed host names.
      {"https://127.0.0.1/", kIp},
      {"https://127.1/", kIp},
      {"https://2130706433/", kIp},
      {"https://0x7f.0.0.1/", kIp},
      {"https://0177.0.0.01/", kIp},
      {"https://www..douyin.com/", kIp},
      // The list: exact hosts, suffixes with their dot, the path-bound host.
      {"https://live.douyin.com/", kUnlisted},
      {"https://www.douyin.com./", kUnlisted},
      {"https://www.douyin.com.evil.test/", kUnlisted},
      {"https://open.feishu.cn/app", "https://open.feishu.cn/app"},
      {"https://a.b.feishu.cn/", "https://a.b.feishu.cn/"},
      {"https://feishu.cn/", "https://feishu.cn/"},
      {"https://evilfeishu.cn/", kUnlisted},
      {"https://code.test/owner/app/releases/v1", "https://code.test/owner/app/releases/v1"},
      {"https://code.test/owner/app/", "https://code.test/owner/app/"},
      {"https://code.test/", kUnlisted},
      {"https://code.test/owner/app", kUnlisted},
      {"https://code.test/owner/application/", kUnlisted},
      {"https://code.test/owner/app/../../elsewhere/", kUnlisted},
      {"https://sub.code.test/owner/app/", kUnlisted},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.url), c.result) << c.url;

  // What the URL parser refuses keeps the parser's words.
  std::string bad_host = "https://www.dou%yin.com/";
  // The expected text is asked of the parser instead of written out, so rewording it there does
  // not break this test. The assertion after it makes sure the parser really refuses this host,
  // without which the comparison would prove nothing.
  const std::string parser_says = testsupport::failure_of([&] { base::parse_url_or_fail(bad_host); });
  ASSERT_NE(parser_says, testsupport::kNoFailure);
  EXPECT_EQ(check(bad_host), parser_says);
}

// The limit counts the whole link, not just its path. The base takes 29 bytes, so 4067 sevens fill
// it to exactly 4096, and one more makes the link invalid.
TEST(OpenUrl, LinksUpTo4096BytesPass) {
  std::string base = "https://www.douyin.com/video/";
  std::string longest = base + std::string(app::kMaxLinkBytes - base.size(), '7');
  // Ties kMaxLinkBytes to the number in the test's name, so changing the constant fails here.
  ASSERT_EQ(longest.size(), 4096u);
  EXPECT_EQ(check(longest), longest);
  EXPECT_EQ(check(longest + "7"), kInvalid);
}

TEST(OpenUrl, TheBuiltInListHoldsThePlatformsAndFeishu) {
  const auto& hosts = app::LinkHosts::builtin();
  // The sizes are pinned, so adding or removing a host means changing these counts as well.
  EXPECT_EQ(hosts.exact.size(), 16u);  // with the packager's web site and cloud API host
  EXPECT_EQ(hosts.suffixes.size(), 3u);
  // The expected value is the parser's own form of the same link, so these rows test admission and
  // leave normalisation aside.
  for (const char* ok : {"https://www.douyin.com/video/1", "https://douyin.com/", "https://www.iesdouyin.com/share/x",
                         "https://v.douyin.com/abc/", "https://www.xiaohongshu.com/explore/a", "https://xhslink.com/a",
                         "https://creator.douyin.com/", "https://creator.xiaohongshu.com/",
                         "https://channels.weixin.qq.com/platform", "https://x.larksuite.com/", "https://larkoffice.com/"})
    EXPECT_EQ(check(ok, hosts), base::parse_url_or_fail(ok).href()) << ok;
  // Listing a host admits neither its siblings nor its parent: channels.weixin.qq.com passes above
  // while weixin.qq.com is refused here.
  for (const char* refused : {"https://live.douyin.com/", "https://edith.xiaohongshu.com/", "https://weixin.qq.com/"})
    EXPECT_EQ(check(refused, hosts), kUnlisted) << refused;
  // The release repository's site is admitted under the repository only.
  ASSERT_FALSE(hosts.repository_host.empty());
  EXPECT_EQ(check("https://" + hosts.repository_host + "/", hosts), kUnlisted);
  // The prefix brings its own slashes, so the parts are joined without adding one.
  std::string release = "https://" + hosts.repository_host + hosts.repository_prefix + "releases";
  EXPECT_EQ(check(release, hosts), release);
}

TEST(OpenUrl, HandsTheNormalisedLinkToTheOpener) {
  platform::RecordingOpener opener;
  app::open_url(opener, "https://WWW.DOUYIN.COM/video/1");
  EXPECT_EQ(opener.opened, std::vector<std::string>{"https://www.douyin.com/video/1"});
  EXPECT_THROW(app::open_url(opener, "https://evil.test/"), base::Failure);
  // The count is still one, which shows that the refused link never reached the opener.
  EXPECT_EQ(opener.opened.size(), 1u);
  // From here the opener fails, and its message must come through open_url unchanged.
  opener.fail_with = "No such file or directory";
  EXPECT_EQ(testsupport::failure_of([&] { app::open_url(opener, "https://www.douyin.com/"); }),
            "No such file or directory");
}

struct OriginalPage : Library {
  std::string asset(const Json& fields) { return add_asset(fields); }
  // Writes the column directly, so the value under test reaches the operation without passing
  // through db::asset.
  void set_work_id(const std::string& id, const std::string& work_id) {
    with_db([&](db::Conn& c) { c.run("UPDATE assets SET work_id=? WHERE id=?", work_id, id); });
  }
  // The opener keeps its record across calls, so it is cleared first and the result belongs to
  // this call alone. A refusal throws out of run; the marker covers an operation that succeeds
  // without opening exactly one link.
  std::string opened_for(const std::string& id) {
    opener_.opened.clear();
    run("openOriginalPage", {{"assetId", id}});
    return opener_.opened.size() == 1 ? opener_.opened[0] : "(nothing opened)";
  }
  // One Xiaohongshu work whose stored link is replaced for each case.
  std::string xhs(const std::string& stored_url) {
    // The asset is created on the first call and reused, so only the stored link differs between
    // cases.
    if (xhs_id.empty()) xhs_id = asset({{"platform", "xiaohongshu"}, {"workId", "64ab_c-9"}});
    with_db([&](db::Conn& c) { c.run("UPDATE assets SET url=? WHERE id=?", stored_url, xhs_id); });
    return opened_for(xhs_id);
  }
  // Empty until xhs is first called; each test gets a fresh fixture and therefore a fresh asset.
  std::string xhs_id;
};

TEST_F(OriginalPage, DouyinOpensTheNoteOrVideoPageOfANumericId) {
  // add_asset defaults to a video, so only the note has to name its content type.
  EXPECT_EQ(opened_for(asset({{"workId", "7301234567890"}})), db::douyin_video_base() + "7301234567890");
  EXPECT_EQ(opened_for(asset({{"workId", "7301234567891"}, {"contentType", "image_note"}})),
            db::douyin_note_base() + "7301234567891");
  // One letter is enough to refuse a Douyin id. The next case has a numeric id, so there it is the
  // platform that has no page to open.
  EXPECT_EQ(failure("openOriginalPage", {{"assetId", asset({{"workId", "73012a"}})}}), "无可打开的安全作品链接");
  EXPECT_EQ(failure("openOriginalPage", {{"assetId", asset({{"platform", "wechat_channels"}, {"workId", "123"}})}}),
            "无可打开的安全作品链接");

  auto long_id = asset({{"workId", "1"}});
  // 256 characters is the longest id accepted. At 257, and for an empty id, the message is about
  // the id itself and differs from the one for a non-numeric id.
  set_work_id(long_id, std::string(256, '1'));
  EXPECT_EQ(opened_for(long_id), db::douyin_video_base() + std::string(256, '1'));
  set_work_id(long_id, std::string(257, '1'));
  EXPECT_EQ(failure("openOriginalPage", {{"assetId", long_id}}), "无有效作品 ID");
  set_work_id(long_id, "");
  EXPECT_EQ(failure("openOriginalPage", {{"assetId", long_id}}), "无有效作品 ID");

  EXPECT_EQ(failure("openOriginalPage", {{"assetId", "no-such-asset"}}), db::kNoRows);
  EXPECT_EQ(failure("openOriginalPage"), "Missing assetId");
}

// The page is always built from the stored work id; the stored link contributes only its two query
// values. That is why links to "/explore/x" still open 64ab_c-9.
TEST_F(OriginalPage, XiaohongshuKeepsOnlyAWellFormedTokenAndItsSource) {
  const std::string page = db::xiaohongshu_work_base() + "64ab_c-9";
  const std::string token = "ABCabc01+/=_-";  // every character the token may hold
  // Serialising a one-letter key gives "t=" and the encoded value, and substr(2) drops those two
  // characters. The token's "+", "/" and "=" must come out percent-encoded.
  const std::string encoded = base::form_serialize({{"t", token}}).substr(2);
  struct Case {
    std::string stored;
    std::string opened;
  };
  // A token needs at least 8 bytes, and 257 are too many; a source may have up to 64. The token is
  // written first whatever the stored order, a malformed token is passed over for a later good
  // one, a bad source is dropped without losing the token, and a source without a token is dropped
  // too.
  const Case cases[] = {
      {"", page},
      {"not a url", page},
      {"https://www.xiaohongshu.com/explore/64ab_c-9", page},
      {"https://www.xiaohongshu.com/explore/x?xsec_token=abcdefg", page},  // 7 bytes
      {"https://www.xiaohongshu.com/explore/x?xsec_token=abcdefgh&xsec_source=pc_feed&other=1",
       page + "?xsec_token=abcdefgh&xsec_source=pc_feed"},
      {"https://www.xiaohongshu.com/explore/x?xsec_source=pc_feed&xsec_token=abcdefgh",
       page + "?xsec_token=abcdefgh&xsec_source=pc_feed"},
      {"https://www.xiaohongshu.com/explore/x?xsec_token=abcdefgh&xsec_source=" + std::string(65, 's'),
       page + "?xsec_token=abcdefgh"},
      {"https://www.xiaohongshu.com/explore/x?xsec_token=abcdefgh&xsec_source=" + std::string(64, 's'),
       page + "?xsec_token=abcdefgh&xsec_source=" + std::string(64, 's')},
      {"https://www.xiaohongshu.com/explore/x?xsec_source=pc_feed", page},
      {"https://www.xiaohongshu.com/explore/x?xsec_token=bad!token&xsec_token=goodtoken1", page + "?xsec_token=goodtoken1"},
      {"  https://www.xiaohongshu.com/x?xsec_token=" + base::percent_encode_component(token) + "  ",
       page + "?xsec_token=" + encoded},
      {"https://www.xiaohongshu.com/x?xsec_token=" + std::string(257, 'a'), page},
      {"https://www.xiaohongshu.com/x?xsec_token=abcdefgh&xsec_source=a%20b", page + "?xsec_token=abcdefgh"},
  };
  for (const auto& c : cases) EXPECT_EQ(xhs(c.stored), c.opened) << c.stored;
  // The work id goes into the path, so a character such as "." refuses the page outright, whereas
  // a bad token is merely left off.
  EXPECT_EQ(failure("openOriginalPage",
                    {{"assetId", asset({{"platform", "xiaohongshu"}, {"workId", "64ab.c"}, {"url", ""}})}}),
            "无可打开的安全作品链接");
}

}  // namespace
