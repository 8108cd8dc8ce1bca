// The checks on media URLs and redirect targets, and the host allow-list.
#include <gtest/gtest.h>

#include "base/url.h"
#include "cdn/fetch.h"
#include "net_double.h"

namespace {

// Feeds tables of URL texts to cdn::checked_with and compares one string per row: the href of an
// accepted URL or the message of its refusal. Rows without a base must bring https and an
// authority themselves, while rows with a base are resolved against it and then held to the same
// host rules. Since the refusal texts differ by check, a row also pins which check answers when
// several would apply. The last test asks cdn::host_allowed directly about exact names, subdomains
// and lookalikes.
struct UrlCase {
  const char* url;
  const char* expected;  // the href, or the failure text
};

// Folds success and refusal into one string, so a table needs a single column of expectations. An
// exception other than base::Failure is not caught here and fails the calling test. With hosts
// left empty, the built-in list alone decides.
std::string outcome(std::string_view url, const base::Url* base, const std::vector<std::string>& hosts = {}) {
  try {
    return cdn::checked_with(url, base, hosts).href();
  } catch (const base::Failure& f) {
    return f.what();
  }
}

TEST(CdnCheckedWith, WithoutBase) {
  const UrlCase cases[] = {
      {"https://v3.douyinvod.com/a/b.mp4?x=1", "https://v3.douyinvod.com/a/b.mp4?x=1"},
      {"https://douyinvod.com/x", "https://douyinvod.com/x"},
      {"https://A.DouyinVod.COM/x#f", "https://a.douyinvod.com/x#f"},
      {"https://视频.douyinvod.com/x", "https://xn--cy2a840a.douyinvod.com/x"},
      {"https://sns-img.xhscdn.net/c", "https://sns-img.xhscdn.net/c"},
      // Characters refused anywhere in the text.
      {"", "无效媒体地址"},
      {"https://v3.douyinvod.com/a b", "无效媒体地址"},
      {"https://v3.douyinvod.com/a\tb", "无效媒体地址"},
      {"https://v3.douyinvod.com/a\x7f", "无效媒体地址"},
      {"https://v3.douyinvod.com/a\xc2\x85", "无效媒体地址"},      // U+0085
      {"https://v3.douyinvod.com/a\xc2\xa0", "无效媒体地址"},      // U+00A0
      {"https://v3.douyinvod.com/a\xe3\x80\x80", "无效媒体地址"},  // U+3000
      {"https://v3.douyinvod.com/a\xe2\x80\xa8", "无效媒体地址"},  // U+2028
      {"https://v3.douyinvod.com\\evil.com", "无效媒体地址"},
      // Authorities with a user part, a port, or nothing.
      {"https://user@v3.douyinvod.com/", "无效媒体域名"},
      {"https://v3.douyinvod.com@evil.com/", "无效媒体域名"},
      {"https://v3.douyinvod.com:443/", "无效媒体域名"},
      {"https://v3.douyinvod.com:8443/", "无效媒体域名"},
      {"https://[::1]/", "无效媒体域名"},
      {"https:///x", "无效媒体域名"},
      {"https://", "无效媒体域名"},
      {"https://?q", "无效媒体域名"},
      // Neither https nor scheme-relative.
      {"http://v3.douyinvod.com/", "无效跳转"},
      {"HTTPS://v3.douyinvod.com/", "无效跳转"},
      {"https:v3.douyinvod.com/", "无效跳转"},
      {"/a/b.mp4", "无效跳转"},
      {"b.mp4", "无效跳转"},
      // Hosts off the list.
      {"https://evil.com/x", "未授权媒体域名"},
      {"https://xdouyinvod.com/x", "未授权媒体域名"},
      {"https://douyinvod.com.evil.com/x", "未授权媒体域名"},
      {"https://v3.douyinvod.com./x", "未授权媒体域名"},
      {"https://evil.com?.douyinvod.com", "未授权媒体域名"},
      {"https://evil.com#.douyinvod.com", "未授权媒体域名"},
      {"https://127.0.0.1/x", "未授权媒体域名"},
      {"https://cdn.media.test/x", "未授权媒体域名"},  // a rule host, not passed here
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.url, nullptr), c.expected) << c.url;
}

TEST(CdnCheckedWith, ParserErrorsPassUp) {
  // A scheme-relative reference without a base, and a host the parser refuses.
  for (const char* url : {"//v3.douyinvod.com/x", "https://evil.com%2Fdouyinvod.com/"}) {
    // The expected message is taken from the parser at run time, so the test demands that
    // checked_with passes it on unchanged, whatever its wording.
    std::string parser;
    try {
      base::parse_url_or_fail(url);
    } catch (const base::Failure& f) {
      parser = f.what();
    }
    // An empty text would mean the parser accepted the URL, which leaves nothing to compare with.
    ASSERT_FALSE(parser.empty()) << url;
    EXPECT_EQ(outcome(url, nullptr), parser) << url;
  }
}

TEST(CdnCheckedWith, RedirectTargets) {
  const auto base_url = base::parse_url_or_fail("https://v3.douyinvod.com/a/b.mp4?x=1");
  // Relative paths replace the last segment of /a/b.mp4: c.mp4 gives /a/c.mp4, and ../c.mp4 climbs
  // to /c.mp4. A colon after a slash belongs to the path, so a/b:c is resolved, but a:b/c starts
  // with a scheme and is refused.
  const UrlCase cases[] = {
      {"/c.mp4", "https://v3.douyinvod.com/c.mp4"},
      {"c.mp4", "https://v3.douyinvod.com/a/c.mp4"},
      {"../c.mp4?s=2", "https://v3.douyinvod.com/c.mp4?s=2"},
      {"?y=2", "https://v3.douyinvod.com/a/b.mp4?y=2"},
      {"a/b:c", "https://v3.douyinvod.com/a/a/b:c"},
      {"https://v9.zjcdn.com/z", "https://v9.zjcdn.com/z"},
      {"//v9.douyinvod.com/z", "https://v9.douyinvod.com/z"},
      {"//evil.com/z", "未授权媒体域名"},
      {"//user@v9.douyinvod.com/z", "无效媒体域名"},
      {"//v9.douyinvod.com:444/z", "无效媒体域名"},
      {"http://v3.douyinvod.com/c.mp4", "无效跳转"},
      {"HTTPS://v3.douyinvod.com/c.mp4", "无效跳转"},
      {"javascript:alert(1)", "无效跳转"},
      {"data:text/plain,x", "无效跳转"},
      {"ftp://v3.douyinvod.com/x", "无效跳转"},
      {"a:b/c", "无效跳转"},
      {"/\\evil.com", "无效媒体地址"},
      {"https://evil.com/x", "未授权媒体域名"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.url, &base_url), c.expected) << c.url;
}

// A rule host admits itself and names that end in a dot plus the host. xmedia.test shares the
// ending without the dot and is refused.
TEST(CdnCheckedWith, RuleHostsExtendTheList) {
  EXPECT_EQ(outcome("https://cdn.media.test/x", nullptr, {"media.test"}), "https://cdn.media.test/x");
  EXPECT_EQ(outcome("https://media.test/x", nullptr, {"media.test"}), "https://media.test/x");
  EXPECT_EQ(outcome("https://xmedia.test/x", nullptr, {"media.test"}), "未授权媒体域名");
}

TEST(CdnHostAllowed, Table) {
  const std::vector<std::string> extra = {"Media.Test", "example.org"};
  const std::pair<const char*, bool> cases[] = {
      {"douyinvod.com", true},        {"a.b.douyinvod.com", true},   {"xdouyinvod.com", false},
      {"douyinvod.com.evil", false},  {"douyinvod.co", false},       {"", false},
      {"ci.xiaohongshu.com", true},   {"xhscdn.net", true},          {"sns.xhscdn.org", false},
      {"example.org", true},          {"img.example.org", true},     {"badexample.org", false},
      {"media.test", false},  // entries are compared exactly as stored
      {"cdn.Media.Test", true},
  };
  for (const auto& [host, allowed] : cases) EXPECT_EQ(cdn::host_allowed(host, extra), allowed) << host;
  // Pins the length of the built-in list, so adding or dropping a host has to be acknowledged
  // here.
  EXPECT_EQ(cdn::builtin_media_hosts().size(), 16u);
}

}  // namespace
