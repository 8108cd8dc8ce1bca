// A loopback HTTPS server for tests: a certificate authority made per run, a
// server certificate it signs for the names a test chooses, and one thread
// per connection handing each request to the test's handler. Clients reach
// it only through what the test injects (its trust anchor and a resolver
// that maps the chosen names to 127.0.0.1).
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// A test certificate authority and one server certificate signed by it.
struct TestPki {
  std::string ca_pem;    // trust anchor for clients
  std::string cert_pem;  // the server's chain (its certificate)
  std::string key_pem;   // the server's private key

  explicit TestPki(const std::vector<std::string>& dns_names) {
    EVP_PKEY* ca_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* ca = make_cert(ca_key, nullptr, ca_key, "test CA", 1,
                         {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,keyCertSign,cRLSign"},
                          {NID_subject_key_identifier, "hash"}});
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    std::string san;
    for (const auto& name : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + name;
    X509* cert = make_cert(key, ca, ca_key, "test server", 2,
                           {{NID_basic_constraints, "critical,CA:FALSE"},
                            {NID_key_usage, "critical,digitalSignature"},
                            {NID_ext_key_usage, "serverAuth"},
                            {NID_subject_key_identifier, "hash"},
                            {NID_authority_key_identifier, "keyid:always"},
                            {NID_subject_alt_name, san}});
    ca_pem = pem_cert(ca);
    cert_pem = pem_cert(cert);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    key_pem = drain(bio);
    BIO_free(bio);
    X509_free(cert);
    X509_free(ca);
    EVP_PKEY_free(key);
    EVP_PKEY_free(ca_key);
  }

 private:
  static X509* make_cert(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, const char* cn, long serial,
                         const std::vector<std::pair<int, std::string>>& extensions) {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    for (const auto& [nid, value] : extensions) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, issuer_key, EVP_sha256());
    return cert;
  }

  static std::string pem_cert(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    std::string out = drain(bio);
    BIO_free(bio);
    return out;
  }

  static std::string drain(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, n);
    (void)BIO_reset(bio);
    return out;
  }
};

// One request as received: its request line, its whole head and the body
// its Content-Length announced.
struct Request {
  std::string line;    // "GET /path?q HTTP/1.1"
  std::string target;  // "/path?q"
  std::string path;    // "/path"
  std::string head;    // every header line, CRLF-separated
  std::string body;

  // The value of the first header of that name (any case), or "".
  std::string header(std::string_view name) const {
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
      const std::size_t start = at + 2;
      const std::size_t end = head.find("\r\n", start);
      std::string_view row(head.data() + start, (end == std::string::npos ? head.size() : end) - start);
      if (row.size() > name.size() && row[name.size()] == ':' && equal_nocase(row.substr(0, name.size()), name)) {
        std::string_view v = row.substr(name.size() + 1);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        return std::string(v);
      }
      at = end;
    }
    return {};
  }
  bool has_header(std::string_view name) const { return !header(name).empty(); }

 private:
  static bool equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
  }
};

// The server side of one exchange, handed to the handler.
class Reply {
 public:
  explicit Reply(ssl::stream<tcp::socket>& stream) : stream_(stream) {}
  // Sends bytes as they are (status line, headers and body are the handler's).
  void send(std::string_view bytes) { asio::write(stream_, asio::buffer(bytes.data(), bytes.size())); }
  // A complete answer with a Content-Length.
  void answer(int status, std::string_view body, std::string_view extra_headers = {}) {
    send("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + std::string(extra_headers) + "\r\n");
    send(body);
  }
  // Holds the connection open, sending nothing, until the client goes away.
  void stall() {
    char c;
    boost::system::error_code ec;
    while (!ec) stream_.read_some(asio::buffer(&c, 1), ec);
  }

 private:
  ssl::stream<tcp::socket>& stream_;
};

class TlsServer {
 public:
  using Handler = std::function<void(const Request&, Reply&)>;

  TlsServer(const TestPki& pki, Handler handler) : tls_(ssl::context::tls_server), handler_(std::move(handler)) {
    tls_.use_certificate_chain(asio::buffer(pki.cert_pem));
    tls_.use_private_key(asio::buffer(pki.key_pem), ssl::context::pem);
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { loop(); });
  }
  ~TlsServer() {
    stopping_ = true;
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    std::list<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
  }
  TlsServer(const TlsServer&) = delete;

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // TCP connections accepted so far.
  int connections() const { return connections_; }
  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.target);
    return out;
  }

 private:
  void loop() {
    for (;;) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (stopping_) return;
      if (ec) continue;
      ++connections_;
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, s = std::move(socket)]() mutable {
        try {
          serve(std::move(s));
        } catch (const std::exception&) {
          // The client went away or failed the handshake.
        }
      });
    }
  }

  void serve(tcp::socket socket) {
    socket.set_option(tcp::no_delay(true));
    ssl::stream<tcp::socket> stream(std::move(socket), tls_);
    stream.handshake(ssl::stream_base::server);
    asio::streambuf buffer;
    asio::read_until(stream, buffer, "\r\n\r\n");
    std::string received(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
    const std::size_t head_end = received.find("\r\n\r\n");
    Request req;
    req.head = received.substr(0, head_end);
    req.body = received.substr(head_end + 4);
    req.line = req.head.substr(0, req.head.find("\r\n"));
    const std::size_t sp = req.line.find(' ');
    req.target = req.line.substr(sp + 1, req.line.rfind(' ') - sp - 1);
    req.path = req.target.substr(0, req.target.find('?'));
    const std::string length_text = req.header("Content-Length");
    std::size_t length = 0;
    std::from_chars(length_text.data(), length_text.data() + length_text.size(), length);
    while (req.body.size() < length) {
      char chunk[4096];
      req.body.append(chunk, stream.read_some(asio::buffer(chunk)));
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(req);
    }
    Reply reply(stream);
    handler_(req, reply);
    boost::system::error_code ec;
    stream.shutdown(ec);
  }

  asio::io_context io_;
  ssl::context tls_;
  Handler handler_;
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::list<std::thread> workers_;
  std::vector<Request> requests_;
};

}  // namespace testsupport
