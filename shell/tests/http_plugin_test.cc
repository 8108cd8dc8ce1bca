// The HTTP plug-in against a loopback TLS double: out-of-scope URLs make no
// connection at all, a redirect comes back unfollowed, bodies and headers
// travel both ways, and a cancelled request stops.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/config.h"
#include "base/crypto.h"
#include "base/error.h"
#include "cloud_credential.h"
#include "http_plugin.h"
#include "permissions.h"
#include "support/failure.h"
#include "support/tls_double.h"

namespace {

// The cloud hosts of the scopes, answered by path on the shared TLS double.
class CloudDouble {
 public:
  CloudDouble() = default;
  std::uint16_t port() const { return server_.port(); }
  int connections() const { return server_.connections(); }
  const std::string& ca_pem() const { return pki_.ca_pem; }
  // The request lines, in order of arrival.
  std::vector<std::string> requests() {
    std::vector<std::string> lines;
    for (const auto& r : server_.requests()) lines.push_back(r.line);
    return lines;
  }
  // The value of one header in each request, in order of arrival.
  std::vector<std::string> seen(const std::string& header) {
    std::vector<std::string> values;
    for (const auto& r : server_.requests()) values.push_back(r.header(header));
    return values;
  }
  // The token /v1/guarded accepts ("": none).
  void accept(const std::string& token) {
    std::lock_guard lock(mutex_);
    accepted_ = token;
  }
  // Blocks until a request for /v1/slow has arrived.
  void wait_for_slow() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return slow_arrived_; });
  }

 private:
  void answer(const testsupport::Request& req, testsupport::Reply& reply) {
    if (req.path == "/v1/redirect") {
      reply.send("HTTP/1.1 302 Found\r\nLocation: https://api.cloud.test/v1/elsewhere\r\nContent-Length: 5\r\n\r\nmoved");
    } else if (req.path == "/v1/echo") {
      std::string out = req.line + "\n" + (req.header("X-Token") == "t1" ? "token\n" : "") + req.body;
      reply.send("HTTP/1.1 200 OK\r\nX-Test: yes\r\nContent-Length: " + std::to_string(out.size()) + "\r\n\r\n" + out);
    } else if (req.path == "/v1/authorization") {
      std::string out = req.header("Authorization");
      reply.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(out.size()) + "\r\n\r\n" + out);
    } else if (req.path == "/v1/guarded") {
      std::string accepted;
      {
        std::lock_guard lock(mutex_);
        accepted = accepted_;
      }
      bool ok = !accepted.empty() && req.header("Authorization") == "Bearer " + accepted;
      reply.answer(ok ? 200 : 401, req.body);
    } else if (req.path == "/v1/late") {
      // An answer that takes longer than any floor-speed window would allow.
      std::this_thread::sleep_for(std::chrono::seconds(60));
      reply.answer(200, "late");
    } else if (req.path == "/v1/hang-up") {
      // The connection closes without an answer.
    } else if (req.path == "/v1/stalled-body") {
      reply.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst part");
      reply.stall();
    } else if (req.path == "/v1/slow") {
      {
        std::lock_guard lock(mutex_);
        slow_arrived_ = true;
      }
      cv_.notify_all();
      reply.stall();  // until the client goes away
    } else {
      reply.send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    }
  }

  testsupport::TestPki pki_{{"api.cloud.test", "bucket.cloud.test"}};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool slow_arrived_ = false;
  std::string accepted_;
  // Last, so its threads are gone before what the handler uses.
  testsupport::TlsServer server_{pki_, [this](const testsupport::Request& req, testsupport::Reply& reply) {
                                   answer(req, reply);
                                 }};
};

class HttpPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_file = std::filesystem::temp_directory_path() / ("cloud-double-" + std::to_string(::getpid()) + ".pem");
    std::ofstream(ca_file) << server.ca_pem();
    for (const char* host : {"api.cloud.test", "bucket.cloud.test", "outside.test"})
      options.connect_to.push_back(std::string(host) + ":443:127.0.0.1:" + std::to_string(server.port()));
    restart();
    scopes = shell::authorize(shell::resolve(shell::bound_control("https://api.cloud.test", "https://bucket.cloud.test")),
                              "plugin:http|fetch", {true, "marrowlake://localhost/", "main", "main"})
                 .scopes;
  }
  // A plug-in with the current options.
  void restart() {
    options.ca_file = ca_file.string();
    plugin = std::make_unique<shell::HttpPlugin>(options);
  }
  void TearDown() override { std::filesystem::remove(ca_file); }

  base::Json call(const std::string& command, const base::Json& args, std::string* bytes = nullptr) {
    std::string unused;
    return plugin->call(command, args, scopes, bytes ? bytes : &unused);
  }
  std::string failure_of(const std::string& command, const base::Json& args) {
    return testsupport::failure_of([&] { call(command, args); });
  }
  static base::Json request(const std::string& url, const std::string& method = "GET") {
    return {{"clientConfig", {{"method", method}, {"url", url}, {"headers", base::Json::array()}}}};
  }
  std::string read_all(std::uint64_t rid) {
    std::string all, piece;
    do {
      piece.clear();
      call("fetch_read_body", {{"rid", rid}}, &piece);
      all += piece;
    } while (!piece.empty());
    return all;
  }

  CloudDouble server;
  std::filesystem::path ca_file;
  shell::HttpPluginOptions options;
  std::unique_ptr<shell::HttpPlugin> plugin;
  std::vector<shell::ScopeRecord> scopes;
};

TEST_F(HttpPluginTest, RefusesUrlsOutsideTheScopesWithoutConnecting) {
  for (std::string url : {"http://api.cloud.test/v1/echo", "https://outside.test/v1/echo",
                          "https://sub.api.cloud.test/v1/echo", "https://api.cloud.test:8443/v1/echo",
                          "https://user:pw@api.cloud.test/v1/echo", "https://127.0.0.1/v1/echo",
                          "ftp://api.cloud.test/", "not a url", "", "https://api.cloud.test.:443/v1/echo",
                          "https://api.cloud.test%2f@outside.test/v1/echo", "https://outside.test\\@api.cloud.test/",
                          "https://[::1]/v1/echo", "//api.cloud.test/v1/echo"}) {
    EXPECT_EQ(failure_of("fetch", request(url)), "url not allowed on the configured scope: " + url) << url;
  }
  EXPECT_EQ(server.connections(), 0);
  // The same host inside the scope does connect, so the double was reachable.
  auto rid = call("fetch", request("https://api.cloud.test/v1/echo"));
  call("fetch_send", {{"rid", rid}});
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(HttpPluginTest, ReadsTheUrlAsTheBrowserDoes) {
  // Letter case, a default port and a backslash are what the page's own URL
  // parser makes of them; the request goes where that reading says.
  for (std::string url : {"https://API.Cloud.Test/v1/echo", "https://api.cloud.test:443/v1/echo",
                          "https:\\\\api.cloud.test\\v1\\echo"}) {
    auto rid = call("fetch", request(url));
    auto answer = call("fetch_send", {{"rid", rid}});
    EXPECT_EQ(answer["status"], 200) << url;
    EXPECT_EQ(answer["url"], url);
  }
  EXPECT_EQ(server.connections(), 3);
}

TEST_F(HttpPluginTest, ARedirectComesBackUnfollowed) {
  auto rid = call("fetch", request("https://api.cloud.test/v1/redirect"));
  auto answer = call("fetch_send", {{"rid", rid}});
  EXPECT_EQ(answer["status"], 302);
  EXPECT_EQ(answer["statusText"], "Found");
  EXPECT_EQ(answer["url"], "https://api.cloud.test/v1/redirect");
  EXPECT_NE(std::find(answer["headers"].begin(), answer["headers"].end(),
                      base::Json::array({"location", "https://api.cloud.test/v1/elsewhere"})),
            answer["headers"].end())
      << answer.dump();
  EXPECT_EQ(read_all(answer["rid"].get<std::uint64_t>()), "moved");
  EXPECT_EQ(server.requests(), std::vector<std::string>{"GET /v1/redirect HTTP/1.1"});
}

TEST_F(HttpPluginTest, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  base::Json args = request("https://bucket.cloud.test/v1/echo?sig=1#frag", "PUT");
  args["clientConfig"]["headers"] = base::Json::array({base::Json::array({"X-Token", "t1"}),
                                                       base::Json::array({"Content-Type", "audio/mp4"})});
  args["clientConfig"]["data"] = base::base64_encode(std::string("\x00\x01 audio", 8));
  auto rid = call("fetch", args);
  auto answer = call("fetch_send", {{"rid", rid}});
  EXPECT_EQ(answer["status"], 200);
  EXPECT_NE(std::find(answer["headers"].begin(), answer["headers"].end(), base::Json::array({"x-test", "yes"})),
            answer["headers"].end());
  EXPECT_EQ(read_all(rid.get<std::uint64_t>()), "PUT /v1/echo?sig=1 HTTP/1.1\ntoken\n" + std::string("\x00\x01 audio", 8));
  // Once read to the end the request is gone.
  EXPECT_EQ(failure_of("fetch_read_body", {{"rid", rid}}), "Invalid request id");
}

TEST_F(HttpPluginTest, TheCloudCredentialGoesToTheCloudHostOnly) {
  std::string token = "Bearer native-token";
  shell::HttpPluginOptions options;
  options.ca_file = ca_file.string();
  for (const char* host : {"api.cloud.test", "bucket.cloud.test"})
    options.connect_to.push_back(std::string(host) + ":443:127.0.0.1:" + std::to_string(server.port()));
  options.credential_host = "api.cloud.test";
  options.credential = [&token](bool) { return token; };
  plugin = std::make_unique<shell::HttpPlugin>(options);
  auto seen = [&](const std::string& url) {
    base::Json args = request(url);
    args["clientConfig"]["headers"] = base::Json::array({base::Json::array({"authorization", "Bearer from-page"})});
    auto rid = call("fetch", args);
    call("fetch_send", {{"rid", rid}});
    return read_all(rid.get<std::uint64_t>());
  };
  // The page's own header never reaches the cloud host; the bucket gets only what the page sent.
  EXPECT_EQ(seen("https://API.cloud.test/v1/authorization"), "Bearer native-token");
  EXPECT_EQ(seen("https://bucket.cloud.test/v1/authorization"), "Bearer from-page");
  token = "";
  EXPECT_EQ(seen("https://api.cloud.test/v1/authorization"), "");
  token = "Bearer x\r\nX-Evil: 1";
  EXPECT_EQ(seen("https://api.cloud.test/v1/authorization"), "");
}

TEST_F(HttpPluginTest, RefusesHeaderInjectionAndBadBodies) {
  base::Json args = request("https://api.cloud.test/v1/echo");
  args["clientConfig"]["headers"] = base::Json::array({base::Json::array({"X-Token", "a\r\nHost: evil"})});
  EXPECT_EQ(failure_of("fetch", args), "Invalid header value for X-Token");
  args["clientConfig"]["headers"] = base::Json::array({base::Json::array({"Bad Name", "x"})});
  EXPECT_EQ(failure_of("fetch", args), "Invalid header name: Bad Name");
  args["clientConfig"]["headers"] = {{"X-Token", "as an object"}};
  EXPECT_EQ(failure_of("fetch", args), "Invalid header");
  args["clientConfig"]["headers"] = base::Json::array();
  args["clientConfig"]["data"] = "not base64!";
  EXPECT_EQ(failure_of("fetch", args), "Invalid request body");
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(HttpPluginTest, RefusesWhatABrowserForbidsAPageBeforeSending) {
  // The cloud host gets the token: a page that chose its Host or framing
  // could send it elsewhere or smuggle a second request after the first.
  options.credential_host = "api.cloud.test";
  options.credential = [](bool) { return std::string("Bearer native-token"); };
  restart();
  struct Case {
    std::string method, header, value;
    std::string refusal;
  };
  std::vector<Case> cases;
  for (std::string name : {"Host", "host", "Content-Length", "Transfer-Encoding", "Connection", "Keep-Alive",
                           "Upgrade", "TE", "Trailer", "Proxy-Authorization", "Proxy-Connection", "proxy-x",
                           "Cookie", "Origin", "Referer", "Expect", "Via", "Date", "Sec-Fetch-Site",
                           "Accept-Encoding", "Access-Control-Request-Method"})
    cases.push_back({"POST", name, "other.test", "Header not allowed: " + name});
  for (std::string name : {"X-HTTP-Method-Override", "X-HTTP-Method", "X-Method-Override"})
    cases.push_back({"POST", name, "GET, TRACE", "Header not allowed: " + name});
  for (std::string method : {"TRACE", "CONNECT", "TRACK", "PROPFIND", "get", "Post"})
    cases.push_back({method, "", "", "Method not allowed: " + method});
  for (const auto& c : cases) {
    base::Json args = request("https://api.cloud.test/v1/echo", c.method);
    if (!c.header.empty()) args["clientConfig"]["headers"] = base::Json::array({base::Json::array({c.header, c.value})});
    args["clientConfig"]["data"] = base::base64_encode("body");
    EXPECT_EQ(failure_of("fetch", args), c.refusal) << c.method << " " << c.header;
  }
  EXPECT_EQ(server.connections(), 0);
  // What the page may choose still goes through, with every allowed method.
  for (std::string method : {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
    base::Json args = request("https://api.cloud.test/v1/echo", method);
    args["clientConfig"]["headers"] = base::Json::array({base::Json::array({"X-HTTP-Method-Override", "PATCH"}),
                                                         base::Json::array({"Content-Type", "text/plain"})});
    auto rid = call("fetch", args);
    EXPECT_EQ(call("fetch_send", {{"rid", rid}})["status"], 200) << method;
  }
  EXPECT_EQ(server.requests().size(), 7u);
}

TEST_F(HttpPluginTest, CancelStopsASendUnderWay) {
  auto rid = call("fetch", request("https://api.cloud.test/v1/slow"));
  std::string failure;
  std::thread sender([&] { failure = failure_of("fetch_send", {{"rid", rid}}); });
  server.wait_for_slow();
  call("fetch_cancel", {{"rid", rid}});
  sender.join();
  EXPECT_EQ(failure, "Request cancelled");
}

TEST_F(HttpPluginTest, ASendThatStallsEndsAtItsTimeLimit) {
  // Waiting for the answer's head and a body that stops half-way alike.
  options.total_timeout_ms = 600;
  restart();
  for (const char* path : {"/v1/slow", "/v1/stalled-body"}) {
    auto rid = call("fetch", request(std::string("https://api.cloud.test") + path));
    auto start = std::chrono::steady_clock::now();
    std::string failure = failure_of("fetch_send", {{"rid", rid}});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(failure, "error sending request: " + config::text("/networkFailures/timedOut") + ": api.cloud.test")
        << path;
    EXPECT_LT(took, std::chrono::seconds(10)) << path;
    EXPECT_EQ(failure_of("fetch_read_body", {{"rid", rid}}), "Invalid request id") << path;
  }
}

TEST_F(HttpPluginTest, AnAnswerAfterAMinuteArrives) {
  // The service may think for minutes before it answers (an AI answer); no
  // floor speed cuts the wait for the answer's head.
  auto rid = call("fetch", request("https://api.cloud.test/v1/late", "POST"));
  auto answer = call("fetch_send", {{"rid", rid}});
  EXPECT_EQ(answer["status"], 200);
  EXPECT_EQ(read_all(rid.get<std::uint64_t>()), "late");
}

TEST_F(HttpPluginTest, AFailedSendNamesItsKindInTheWordsTheInterfaceReads) {
  // Each text is the shared one for its kind and the host, with nothing of
  // the client's own (whose numbers could read as an HTTP status).
  std::uint16_t closed = [] {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return probe.local_endpoint().port();
  }();
  const std::string api = "api.cloud.test:443:";
  struct Case {
    const char* kind;
    std::string connect_to, path;
    bool trusted;
    long total_ms;
  };
  for (const Case& c : {Case{"resolve", api + "nothing.invalid:443", "/v1/echo", true, 60'000},
                        Case{"connect", api + "127.0.0.1:" + std::to_string(closed), "/v1/echo", true, 60'000},
                        Case{"timedOut", "", "/v1/slow", true, 500},
                        Case{"tls", "", "/v1/echo", false, 60'000},
                        Case{"lost", "", "/v1/hang-up", true, 60'000}}) {
    shell::HttpPluginOptions failing;
    failing.ca_file = c.trusted ? ca_file.string() : "";
    failing.connect_to = {c.connect_to.empty() ? api + "127.0.0.1:" + std::to_string(server.port()) : c.connect_to};
    failing.total_timeout_ms = c.total_ms;
    plugin = std::make_unique<shell::HttpPlugin>(failing);
    auto rid = call("fetch", request("https://api.cloud.test" + c.path));
    EXPECT_EQ(failure_of("fetch_send", {{"rid", rid}}),
              "error sending request: " + config::text(("/networkFailures/" + std::string(c.kind)).c_str()) +
                  ": api.cloud.test")
        << c.kind;
  }
}

TEST_F(HttpPluginTest, ATokenTheServiceRefusesIsReadAgainAndTheRequestSentOnceMore) {
  std::string stored = "old";  // what the secret store holds
  int reads = 0;
  options.credential_host = "api.cloud.test";
  options.credential = shell::cached_credential(
      [&]() -> std::optional<std::string> {
        ++reads;
        return stored;
      },
      std::chrono::hours(1));
  restart();
  auto post = [&] {
    base::Json args = request("https://api.cloud.test/v1/guarded", "POST");
    args["clientConfig"]["data"] = base::base64_encode("payload");
    auto rid = call("fetch", args);
    auto answer = call("fetch_send", {{"rid", rid}});
    EXPECT_EQ(read_all(rid.get<std::uint64_t>()), "payload");
    return answer["status"].get<int>();
  };
  server.accept("old");
  EXPECT_EQ(post(), 200);
  // Replaced in the store and at the service: the kept token is refused once,
  // the new one read and the same request sent again with it.
  stored = "new";
  server.accept("new");
  EXPECT_EQ(post(), 200);
  EXPECT_EQ(post(), 200);
  EXPECT_EQ(reads, 2);
  // Removed: refused, read again, and sent no more.
  stored = "";
  server.accept("");
  EXPECT_EQ(post(), 401);
  EXPECT_EQ(post(), 401);
  EXPECT_EQ(reads, 4);
  // Stored again: the next refusal finds it.
  stored = "newest";
  server.accept("newest");
  EXPECT_EQ(post(), 200);
  EXPECT_EQ(server.seen("Authorization"), (std::vector<std::string>{"Bearer old", "Bearer old", "Bearer new",
                                                                    "Bearer new", "Bearer new", "", "",
                                                                    "Bearer newest"}));
}

TEST_F(HttpPluginTest, RequestsLeftUnsentOrUnreadAreDropped) {
  options.idle_ms = 300;
  restart();
  auto unsent = call("fetch", request("https://api.cloud.test/v1/echo"));
  auto unread = call("fetch", request("https://api.cloud.test/v1/echo"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Used within the limit, a request is kept, and its time starts again.
  EXPECT_EQ(call("fetch_send", {{"rid", unread}})["status"], 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(failure_of("fetch_send", {{"rid", unsent}}), "Invalid request id");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(failure_of("fetch_read_body", {{"rid", unread}}), "Invalid request id");
}

}  // namespace
