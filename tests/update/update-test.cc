// The update check: reading a release manifest, the download-link rule, and
// the HTTPS exchange against a loopback releases double with a per-run CA.
#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "base/url.h"
#include "support/failure.h"
#include "support/tls_double.h"
#include "update/check.h"

namespace {

using base::Json;

// Tests the update check at two levels: update_info() and valid_download_url() on in-memory input,
// then check() and check_url() over TLS against a loopback server. test_hosts() is the allow-list
// both levels share: two hosts without a path condition, and code.test only under /owner/app/. The
// ReleasesDouble fixture picks its canned reply by request path and records requests, so tests can
// inspect what was sent. Expected failures are compared by message text through failure_of().
const update::DownloadHosts& test_hosts() {
  static const update::DownloadHosts hosts{{"site.test", "api.site.test"}, "code.test", "/owner/app/"};
  return hosts;
}

using testsupport::failure_of;
using testsupport::kNoFailure;

// Dumps the manifest to text first, so each case goes through the same JSON parsing as a
// downloaded body.
Json info(const Json& manifest, std::string_view current = "1.5.3") {
  return update::update_info(manifest.dump(), current, test_hosts());
}

TEST(UpdateInfo, ReadsTheVersionAndRanksItAgainstOurs) {
  struct Case {
    Json manifest;
    const char* latest;
    bool has_update;
  };
  // Leading v's of either case and surrounding whitespace are stripped. A pre-release ranks below
  // its release, so 1.5.3-beta.1 is no update over 1.5.3 while 1.5.4-beta.1 is. A tag_name that is
  // not a string falls back to version, but a string tag_name wins even over a higher version.
  const Case cases[] = {
      {{{"tag_name", "v1.6.0"}}, "1.6.0", true},
      {{{"tag_name", "V1.5.3"}}, "1.5.3", false},
      {{{"tag_name", "vv1.6.0"}}, "1.6.0", true},
      {{{"tag_name", " v1.6.0\n"}}, "1.6.0", true},
      {{{"tag_name", "1.5.3-beta.1"}}, "1.5.3-beta.1", false},
      {{{"tag_name", "1.5.4-beta.1"}}, "1.5.4-beta.1", true},
      {{{"tag_name", "1.5.2"}}, "1.5.2", false},
      {{{"tag_name", "2.0.0+build.7"}}, "2.0.0+build.7", true},
      {{{"version", "1.7.0"}}, "1.7.0", true},
      {{{"tag_name", 160}, {"version", "1.7.0"}}, "1.7.0", true},
      {{{"tag_name", "v1.4.0"}, {"version", "9.9.9"}}, "1.4.0", false},
  };
  for (const auto& c : cases) {
    Json got = info(c.manifest);
    EXPECT_EQ(got["latestVersion"], c.latest) << c.manifest;
    EXPECT_EQ(got["hasUpdate"], c.has_update) << c.manifest;
    EXPECT_EQ(got["currentVersion"], "1.5.3");
  }
}

TEST(UpdateInfo, RefusesManifestsWithoutAUsableVersion) {
  EXPECT_EQ(failure_of([] { info({{"tag_name", 160}}); }), "更新清单缺少版本号");
  EXPECT_EQ(failure_of([] { info(Json::object()); }), "更新清单缺少版本号");
  EXPECT_EQ(failure_of([] { info(Json::array({"1.6.0"})); }), "更新清单缺少版本号");
  // Version text is present here but malformed: too few or too many parts, a leading zero, or
  // nothing left after the v. The failure must therefore differ from the missing-version one, and
  // the kNoFailure check is needed because an accepted manifest would differ from it too.
  for (const char* bad : {"1.6", "v", "1.06.0", "latest", "1.6.0.1"}) {
    std::string message = failure_of([&] { info({{"tag_name", bad}}); });
    EXPECT_NE(message, kNoFailure) << bad;
    EXPECT_NE(message, "更新清单缺少版本号") << bad;
  }
  // rfind with position 0 is a prefix test, so the parser's detail after "Invalid JSON" is left
  // open.
  EXPECT_EQ(failure_of([] { update::update_info("{\"tag_name\":", "1.5.3", test_hosts()); })
                .rfind("Invalid JSON", 0),
            0u);
}

TEST(UpdateInfo, CutsNotesAndOffersOnlyListedDownloadPages) {
  std::string long_notes;
  for (int i = 0; i < 1000; ++i) long_notes += "新";
  Json got = info({{"tag_name", "1.6.0"}, {"body", long_notes}, {"notes", "ignored"}});
  // The cut counts characters, not bytes: 800 of the 1000 characters remain, at 3 UTF-8 bytes
  // each, giving 2400 bytes. The result also shows that body wins over notes.
  EXPECT_EQ(got["notes"].get<std::string>().size(), 800u * 3);
  EXPECT_EQ(info({{"tag_name", "1.6.0"}, {"notes", "从 notes 读"}})["notes"], "从 notes 读");
  EXPECT_EQ(info({{"tag_name", "1.6.0"}})["notes"], "");
  EXPECT_EQ(info({{"tag_name", "1.6.0"}})["downloadUrl"], nullptr);

  EXPECT_EQ(info({{"tag_name", "1.6.0"}, {"html_url", "https://CODE.test/owner/app/releases/v1.6.0"}})["downloadUrl"],
            "https://code.test/owner/app/releases/v1.6.0");
  EXPECT_EQ(info({{"tag_name", "1.6.0"}, {"downloadUrl", "https://site.test/get"}})["downloadUrl"],
            "https://site.test/get");
  // An unlisted page is dropped without failing the check, and html_url is
  // not passed over for a later key.
  Json dropped = info({{"tag_name", "1.6.0"},
                       {"html_url", "https://elsewhere.test/owner/app/"},
                       {"downloadUrl", "https://site.test/get"}});
  EXPECT_EQ(dropped["downloadUrl"], nullptr);
  EXPECT_EQ(dropped["hasUpdate"], true);
}

TEST(ValidDownloadUrl, AdmitsPlainHttpsOnTheListedHostsOnly) {
  struct Case {
    const char* url;
    const char* result;  // normalised link, or the failure
  };
  // The allowed path ends in a slash, so /owner/app and /owner/apps/ both fall outside it. Dot
  // segments are resolved before the comparison: /owner/app/../../other/ becomes /other/ and is
  // refused. Hosts must match whole, neither as suffix nor as prefix. The mailto and file links
  // have no host and get the host message, although their scheme is not HTTPS either.
  const Case cases[] = {
      {"https://site.test/download", "https://site.test/download"},
      {"  https://API.site.test/v1/app  ", "https://api.site.test/v1/app"},
      {"https://code.test/owner/app/releases", "https://code.test/owner/app/releases"},
      {"https://code.test:443/owner/app/x", "https://code.test/owner/app/x"},
      {"https://code.test/owner/app", "未授权的更新下载域名"},
      {"https://code.test/owner/apps/", "未授权的更新下载域名"},
      {"https://code.test/owner/app/../../other/", "未授权的更新下载域名"},
      {"https://code.test/", "未授权的更新下载域名"},
      {"https://sub.site.test/", "未授权的更新下载域名"},
      {"https://site.test.evil.test/", "未授权的更新下载域名"},
      {"http://site.test/", "下载链接必须为标准 HTTPS"},
      {"https://user@site.test/", "下载链接必须为标准 HTTPS"},
      {"https://user:pw@site.test/", "下载链接必须为标准 HTTPS"},
      {"https://site.test:8443/", "下载链接必须为标准 HTTPS"},
      {"mailto:someone@site.test", "无效下载域名"},
      {"file:///tmp/app", "无效下载域名"},
  };
  for (const auto& c : cases) {
    // Holds either outcome, so a link wrongly accepted shows up as a mismatch with the expected
    // message.
    std::string got;
    try {
      got = update::valid_download_url(c.url, test_hosts()).href();
    } catch (const base::Failure& f) {
      got = f.what();
    }
    EXPECT_EQ(got, c.result) << c.url;
  }
  // What the URL parser refuses keeps the parser's own words.
  EXPECT_EQ(failure_of([] { update::valid_download_url("not a link", test_hosts()); }),
            failure_of([] { base::parse_url_or_fail("not a link"); }));
}

// The releases double: answers by path, as the releases API would.
class ReleasesDouble : public ::testing::Test {
 protected:
  static std::string manifest(const char* tag) {
    return Json{{"tag_name", tag},
                {"html_url", std::string("https://code.test/owner/app/releases/") + tag},
                {"body", "修复若干问题"}}
        .dump();
  }

  static void answer(const testsupport::Request& request, testsupport::Reply& reply) {
    const std::string& path = request.path;
    if (path == "/latest-v") return reply.answer(200, manifest("v1.6.0"), "Content-Type: application/json\r\n");
    if (path == "/latest-pre") return reply.answer(200, manifest("1.5.3-rc.2"));
    if (path == "/moved")
      return reply.answer(302, "", "Location: https://localhost/latest-v\r\n");
    if (path == "/exact") {
      // Valid JSON of exactly the limit.
      std::string body = R"({"tag_name":"1.6.0","body":")";
      // The right side is computed before the append, while body is still the 28-byte opening. The
      // 2 reserves room for the closing quote and brace: 28 + (limit - 30) + 2 is exactly the
      // limit.
      body += std::string(update::kMaxManifestBytes - body.size() - 2, 'x') + "\"}";
      return reply.answer(200, body);
    }
    if (path == "/over") {
      std::string body = R"({"tag_name":"1.6.0","body":")";
      // The same sum with one more filler byte, so the body is still valid JSON and only its size
      // can be refused.
      body += std::string(update::kMaxManifestBytes + 1 - body.size() - 2, 'x') + "\"}";
      return reply.answer(200, body);
    }
    if (path == "/chunked") {
      // No length announced: the limit is counted over what arrives.
      reply.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
      // 16384 is 0x4000, the size each chunk header below announces. Four chunks make exactly 64
      // KiB and the fifth goes past it, 81920 bytes in all.
      std::string chunk(16384, ' ');
      for (int i = 0; i < 5; ++i) reply.send("4000\r\n" + chunk + "\r\n");
      return reply.send("0\r\n\r\n");
    }
    // The status is 200, so the failure has to come from parsing the body.
    if (path == "/broken") return reply.answer(200, "<html>not json</html>");
    reply.answer(404, R"({"message":"Not Found"})");
  }

  std::string url(const char* path) const { return "https://localhost:" + std::to_string(server.port()) + path; }
  update::Trust trust() const { return {pki.ca_pem}; }
  // check_url() returns the body without reading it as a manifest, so these failures come from the
  // exchange itself: connection, status or size.
  std::string fetch_failure(const char* path) {
    return failure_of([&] { update::check_url(url(path), "1.5.3", trust()); });
  }

  // Must stay declared before server, which is constructed from it; members are initialised in
  // declaration order. The certificate name matches the host in url().
  testsupport::TestPki pki{{"localhost"}};
  testsupport::TlsServer server{pki, answer};
};

TEST_F(ReleasesDouble, SendsOneGetWithOurHeadersAndReadsTheRelease) {
  Json got = update::check(url("/latest-v"), trust(), test_hosts());
  EXPECT_EQ(got, (Json{{"currentVersion", "1.5.3"},
                       {"latestVersion", "1.6.0"},
                       {"hasUpdate", true},
                       {"notes", "修复若干问题"},
                       {"downloadUrl", "https://code.test/owner/app/releases/v1.6.0"}}));
  auto requests = server.requests();
  // ASSERT rather than EXPECT, because the lines below index the first request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].line, "GET /latest-v HTTP/1.1");
  EXPECT_EQ(requests[0].header("User-Agent"), "Marrowlake/1.5.3");
  EXPECT_EQ(requests[0].header("Accept"), "application/vnd.github+json");

  Json pre = update::check(url("/latest-pre"), trust(), test_hosts());
  EXPECT_EQ(pre["latestVersion"], "1.5.3-rc.2");
  EXPECT_EQ(pre["hasUpdate"], false);
}

TEST_F(ReleasesDouble, StatusesOutsideSuccessFailWithTheStatusAndRedirectsAreNotFollowed) {
  EXPECT_EQ(fetch_failure("/moved"), "检查更新失败（状态 302）");
  EXPECT_EQ(fetch_failure("/missing"), "检查更新失败（状态 404）");
  // One request for each call: neither failure led to a retry at the double.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(ReleasesDouble, TheBodyIsCappedAtSixtyFourKibibytes) {
  // The limit is inclusive: a body of exactly that many bytes comes back whole.
  EXPECT_EQ(update::check_url(url("/exact"), "1.5.3", trust()).size(), update::kMaxManifestBytes);
  EXPECT_EQ(update::check(url("/exact"), trust(), test_hosts())["latestVersion"], "1.6.0");
  EXPECT_EQ(fetch_failure("/over"), "更新清单过大");
  EXPECT_EQ(fetch_failure("/chunked"), "更新清单过大");
  EXPECT_EQ(failure_of([&] { update::check(url("/broken"), trust(), test_hosts()); }).rfind("Invalid JSON", 0), 0u);
}

TEST_F(ReleasesDouble, OnlyTheGivenTrustAnchorIsAccepted) {
  // The system's store does not know the double's authority.
  std::string untrusted = failure_of([&] { update::check_url(url("/latest-v"), "1.5.3"); });
  EXPECT_NE(untrusted, kNoFailure);
  // Without the status wording in the message, the failure is not an HTTP status that was read and
  // reported.
  EXPECT_EQ(untrusted.find("状态"), std::string::npos);
  testsupport::TestPki other{{"localhost"}};
  // The other authority is made for the same host name, so a name mismatch cannot be what causes
  // the refusal.
  EXPECT_NE(failure_of([&] { update::check_url(url("/latest-v"), "1.5.3", {other.ca_pem}); }), kNoFailure);
  // Plain HTTP is never spoken.
  EXPECT_NE(failure_of([&] {
              update::check_url("http://localhost:" + std::to_string(server.port()) + "/latest-v", "1.5.3", trust());
            }),
            kNoFailure);
}

}  // namespace
