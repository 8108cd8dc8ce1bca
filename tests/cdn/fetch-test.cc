// The download client against the loopback HTTPS double: statuses, limits,
// ranges, hand-followed redirects checked hop by hop, time-outs and the
// certificate checks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cdn/fetch.h"
#include "net_double.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Reply;
using testsupport::Request;

constexpr std::uint64_t kLimit = 1000;

void serve(const Request& req, Reply& r) {
  const std::string& p = req.path;
  const std::string block(kLimit, 'b');
  if (p == "/ok") return r.answer(200, "hello");
  if (p == "/empty") return r.answer(200, "");
  if (p == "/exact") return r.answer(200, block);
  if (p == "/over") return r.answer(200, block + "b");
  if (p == "/stream-exact" || p == "/stream-over" || p == "/ignore-range") {
    // No length announced: the body ends when the connection closes.
    r.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    const std::size_t n = p == "/stream-exact" ? kLimit : p == "/stream-over" ? kLimit + 1 : 50 * kLimit;
    for (std::size_t sent = 0; sent < n; sent += 100) r.send(std::string(std::min<std::size_t>(100, n - sent), 's'));
    return;
  }
  if (p == "/chunked") {
    return r.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                  "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  }
  if (p == "/range") {
    const std::string range = req.header("Range");
    if (range.empty()) return r.answer(200, block + block);
    return r.answer(206, block, "Content-Range: bytes 0-999/2000\r\n");
  }
  if (p == "/partial") return r.answer(206, "part", "Content-Range: bytes 0-3/10\r\n");
  if (p == "/404") return r.answer(404, "missing");
  if (p == "/304") return r.answer(304, "");
  if (p == "/500") return r.answer(500, "oops");
  if (p.starts_with("/r/")) {
    // /r/N answers a redirect to /r/N-1 with the Nth status of the list; /r/0 the file.
    const int n = std::atoi(p.c_str() + 3);
    if (n == 0) return r.answer(200, "after redirects");
    const int statuses[] = {301, 302, 303, 307, 308};
    return r.answer(statuses[n % 5], "moved", "Location: /r/" + std::to_string(n - 1) + "\r\n");
  }
  if (p == "/noloc") return r.answer(302, "");
  if (p == "/to-http") return r.answer(302, "", "Location: http://cdn.media.test/ok\r\n");
  if (p == "/to-private") return r.answer(307, "", "Location: https://private.media.test/ok\r\n");
  if (p == "/to-other") return r.answer(301, "", "Location: //other.media.test/ok\r\n");
  if (p == "/to-unlisted") return r.answer(301, "", "Location: https://evil.test/ok\r\n");
  if (p == "/badloc") return r.answer(302, "", "Location: https://cdn.media.test/\xe9t\xe9\r\n");
  if (p == "/stall") {
    r.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
    return r.stall();
  }
  if (p == "/headers") return r.answer(200, "seen");
  r.answer(404, "");
}

class CdnFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "marrowlake-fetch-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    dir_ = pattern;
    net_.names["private.media.test"] = {"10.1.2.3"};
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dest() const { return dir_ / "file.part"; }

  // The failure text, or "" with the stored body in `body`.
  std::string get(const std::string& path, std::uint64_t limit = kLimit, bool ranged = false,
                  const cdn::NetPolicy* policy = nullptr) {
    fs::remove(dest());
    body.clear();
    try {
      cdn::fetch("https://" + cdntest::kHost + path, dest(), limit, ranged, cdntest::kRuleHosts,
                 policy ? *policy : net_.policy());
    } catch (const base::Failure& f) {
      return f.what();
    }
    body = testsupport::read_file(dest());
    return "";
  }

  cdntest::TestNet net_{serve};
  fs::path dir_;
  std::string body;
};

TEST_F(CdnFetch, StoresTheBody) {
  EXPECT_EQ(get("/ok"), "");
  EXPECT_EQ(body, "hello");
  EXPECT_EQ(get("/empty"), "");
  EXPECT_EQ(body, "");
  EXPECT_TRUE(fs::exists(dest()));
  EXPECT_EQ(get("/chunked"), "");
  EXPECT_EQ(body, "hello world");
}

TEST_F(CdnFetch, SendsNoIdentifyingHeaders) {
  ASSERT_EQ(get("/headers"), "");
  const auto req = net_.server->requests().back();
  EXPECT_EQ(req.line, "GET /headers HTTP/1.1");
  EXPECT_EQ(req.header("Host"), cdntest::kHost);
  for (const char* h : {"User-Agent", "Referer", "Cookie", "Range", "Accept-Encoding"}) {
    EXPECT_FALSE(req.has_header(h)) << h;
  }
}

TEST_F(CdnFetch, SizeLimits) {
  EXPECT_EQ(get("/exact"), "");
  EXPECT_EQ(body.size(), kLimit);
  EXPECT_EQ(get("/stream-exact"), "");
  EXPECT_EQ(body.size(), kLimit);

  // An announced length above the limit is refused before the file exists.
  EXPECT_EQ(get("/over"), "媒体响应无效");
  EXPECT_FALSE(fs::exists(dest()));
  // Without an announced length the stream is cut once it passes the limit.
  EXPECT_EQ(get("/stream-over"), "媒体过大");
  EXPECT_LE(fs::file_size(dest()), kLimit);
}

TEST_F(CdnFetch, RangedRequests) {
  EXPECT_EQ(get("/range", kLimit, true), "");
  EXPECT_EQ(body.size(), kLimit);
  EXPECT_EQ(net_.server->requests().back().header("Range"), "bytes=0-999");
  // A server that ignores the range is read until the limit is passed.
  EXPECT_EQ(get("/ignore-range", kLimit, true), "媒体过大");
  EXPECT_EQ(get("/ignore-range", 100 * kLimit, true), "");
  EXPECT_EQ(body.size(), 50 * kLimit);
  // 206 only answers a ranged request.
  EXPECT_EQ(get("/partial", kLimit, true), "");
  EXPECT_EQ(body, "part");
  EXPECT_EQ(get("/partial"), "媒体响应无效");
  EXPECT_EQ(get("/range", 2 * kLimit, false), "");
  EXPECT_EQ(body.size(), 2 * kLimit);
}

TEST_F(CdnFetch, RefusedStatuses) {
  for (const char* path : {"/404", "/304", "/500"}) {
    EXPECT_EQ(get(path), "媒体响应无效") << path;
    EXPECT_FALSE(fs::exists(dest())) << path;
  }
}

TEST_F(CdnFetch, RedirectsAreFollowedByHandAtMostThree) {
  EXPECT_EQ(get("/r/3"), "");
  EXPECT_EQ(body, "after redirects");
  EXPECT_EQ(net_.paths(), (std::vector<std::string>{"/r/3", "/r/2", "/r/1", "/r/0"}));
  EXPECT_EQ(net_.server->connections(), 4);  // one connection per hop, nothing reused

  EXPECT_EQ(get("/r/4"), "媒体跳转过多");
  EXPECT_EQ(net_.server->connections(), 8);  // the fourth target is never asked for
  EXPECT_FALSE(fs::exists(dest()));
}

TEST_F(CdnFetch, RangeIsSentOnEveryHop) {
  EXPECT_EQ(get("/r/2", kLimit, true), "");
  for (const auto& req : net_.server->requests()) EXPECT_EQ(req.header("Range"), "bytes=0-999") << req.target;
}

TEST_F(CdnFetch, EveryRedirectTargetIsChecked) {
  const std::pair<const char*, const char*> cases[] = {
      {"/noloc", "缺少跳转地址"},
      {"/to-http", "无效跳转"},
      {"/to-unlisted", "未授权媒体域名"},
      {"/badloc", "Header value is not visible ASCII"},
  };
  for (const auto& [path, message] : cases) EXPECT_EQ(get(path), message) << path;

  // A redirect to a private address is refused before connecting to it.
  const int before = net_.server->connections();
  EXPECT_EQ(get("/to-private"), "拒绝非公网地址");
  EXPECT_EQ(net_.server->connections(), before + 1);

  // A scheme-relative target on an allowed host is followed.
  EXPECT_EQ(get("/to-other"), "");
  EXPECT_EQ(body, "hello");
}

TEST_F(CdnFetch, TimeOut) {
  auto policy = net_.policy();
  policy.total_timeout = std::chrono::milliseconds(800);
  const std::string message = get("/stall", kLimit, false, &policy);
  EXPECT_NE(message.find("imed out"), std::string::npos) << message;
}

TEST_F(CdnFetch, CertificatesAreChecked) {
  // Without the double's authority (the system store) the handshake fails.
  auto policy = net_.policy();
  policy.ca_pem.reset();
  std::string message = get("/ok", kLimit, false, &policy);
  EXPECT_NE(message.find("certificate"), std::string::npos) << message;
  EXPECT_FALSE(fs::exists(dest()));

  // A certificate for other names does not serve this one.
  fs::remove(dest());
  message = [&] {
    try {
      cdn::fetch("https://wrongcert.media.test/ok", dest(), kLimit, false, cdntest::kRuleHosts, net_.policy());
    } catch (const base::Failure& f) {
      return std::string(f.what());
    }
    return std::string();
  }();
  EXPECT_FALSE(message.empty());
  EXPECT_FALSE(fs::exists(dest()));
  EXPECT_TRUE(net_.paths().empty());
}

TEST_F(CdnFetch, NeverOverwritesAnExistingFile) {
  std::ofstream(dest()) << "mine";
  try {
    cdn::fetch("https://" + cdntest::kHost + "/ok", dest(), kLimit, false, cdntest::kRuleHosts, net_.policy());
    ADD_FAILURE() << "fetch overwrote a file";
  } catch (const base::Failure& f) {
    EXPECT_STREQ(f.what(), "File exists");
  }
  EXPECT_EQ(testsupport::read_file(dest()), "mine");
}

}  // namespace
