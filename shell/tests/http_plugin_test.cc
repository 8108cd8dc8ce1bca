// The HTTP plug-in against a loopback TLS double: out-of-scope URLs make no
// connection at all, a redirect comes back unfollowed, bodies and headers
// travel both ways, and a cancelled request stops.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/error.h"
#include "http_plugin.h"
#include "permissions.h"

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// A self-signed certificate for the two scoped hosts, made per run.
struct TestCertificate {
  std::string cert_pem, key_pem;

  TestCertificate() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("cloud double"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                              std::pair{NID_subject_alt_name, "DNS:api.cloud.test,DNS:bucket.cloud.test"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    cert_pem = drain(bio);
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    key_pem = drain(bio);
    BIO_free(bio);
    X509_free(cert);
    EVP_PKEY_free(key);
  }

  static std::string drain(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, n);
    (void)BIO_reset(bio);
    return out;
  }
};

// Answers one request per connection by path, and counts connections.
class CloudDouble {
 public:
  explicit CloudDouble(const TestCertificate& cert) : tls_(ssl::context::tls_server) {
    tls_.use_certificate_chain(asio::buffer(cert.cert_pem));
    tls_.use_private_key(asio::buffer(cert.key_pem), ssl::context::pem);
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { loop(); });
  }
  ~CloudDouble() {
    stopping_ = true;
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int connections() const { return connections_; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Blocks until a request for /v1/slow has arrived.
  void wait_for_slow() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return slow_arrived_; });
  }

 private:
  void loop() {
    for (;;) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (stopping_) return;
      ++connections_;
      try {
        serve(std::move(socket));
      } catch (const std::exception&) {
      }
    }
  }

  void serve(tcp::socket socket) {
    ssl::stream<tcp::socket> stream(std::move(socket), tls_);
    stream.handshake(ssl::stream_base::server);
    asio::streambuf buffer;
    asio::read_until(stream, buffer, "\r\n\r\n");
    std::string head(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
    auto end = head.find("\r\n\r\n") + 4;
    std::string body = head.substr(end);
    head.resize(end);
    buffer.consume(buffer.size());
    std::size_t length = 0;
    if (auto at = head.find("Content-Length: "); at != std::string::npos) length = std::stoul(head.substr(at + 16));
    while (body.size() < length) {
      char chunk[4096];
      body.append(chunk, stream.read_some(asio::buffer(chunk)));
    }
    std::string line = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(line);
    }
    std::string path = line.substr(line.find(' ') + 1);
    path = path.substr(0, path.find_first_of(" ?"));
    std::string answer;
    if (path == "/v1/redirect") {
      answer = "HTTP/1.1 302 Found\r\nLocation: https://api.cloud.test/v1/elsewhere\r\nContent-Length: 5\r\n\r\nmoved";
    } else if (path == "/v1/echo") {
      std::string out = line + "\n" + (head.find("X-Token: t1\r\n") != std::string::npos ? "token\n" : "") + body;
      answer = "HTTP/1.1 200 OK\r\nX-Test: yes\r\nContent-Length: " + std::to_string(out.size()) + "\r\n\r\n" + out;
    } else if (path == "/v1/slow") {
      {
        std::lock_guard lock(mutex_);
        slow_arrived_ = true;
      }
      cv_.notify_all();
      char c;
      boost::system::error_code ec;
      stream.read_some(asio::buffer(&c, 1), ec);  // until the client goes away
      return;
    } else {
      answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    }
    asio::write(stream, asio::buffer(answer));
    boost::system::error_code ec;
    stream.shutdown(ec);
  }

  asio::io_context io_;
  ssl::context tls_;
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool slow_arrived_ = false;
  std::vector<std::string> requests_;
};

class HttpPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_file = std::filesystem::temp_directory_path() / ("cloud-double-" + std::to_string(::getpid()) + ".pem");
    std::ofstream(ca_file) << cert.cert_pem;
    shell::HttpPluginOptions options;
    options.ca_file = ca_file.string();
    for (const char* host : {"api.cloud.test", "bucket.cloud.test", "outside.test"})
      options.connect_to.push_back(std::string(host) + ":443:127.0.0.1:" + std::to_string(server.port()));
    plugin = std::make_unique<shell::HttpPlugin>(options);
    scopes = shell::authorize(shell::resolve(shell::bound_control("https://api.cloud.test", "https://bucket.cloud.test")),
                              "plugin:http|fetch", {true, "marrowlake://localhost/", "main", "main"})
                 .scopes;
  }
  void TearDown() override { std::filesystem::remove(ca_file); }

  base::Json call(const std::string& command, const base::Json& args, std::string* bytes = nullptr) {
    std::string unused;
    return plugin->call(command, args, scopes, bytes ? bytes : &unused);
  }
  std::string failure_of(const std::string& command, const base::Json& args) {
    try {
      call(command, args);
    } catch (const base::Failure& f) {
      return f.what();
    }
    return "";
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

  TestCertificate cert;
  CloudDouble server{cert};
  std::filesystem::path ca_file;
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

TEST_F(HttpPluginTest, CancelStopsASendUnderWay) {
  auto rid = call("fetch", request("https://api.cloud.test/v1/slow"));
  std::string failure;
  std::thread sender([&] { failure = failure_of("fetch_send", {{"rid", rid}}); });
  server.wait_for_slow();
  call("fetch_cancel", {{"rid", rid}});
  sender.join();
  EXPECT_EQ(failure, "Request cancelled");
}

}  // namespace
