// A library in a temporary folder with a running bridge on a free loopback
// port, and a raw HTTP client that can send any bytes (repeated or missing
// headers included).
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/uuid.h"
#include "bridge/pairing.h"
#include "bridge/server.h"
#include "db/init.h"
#include "db/sqlite.h"
#include "app/app.h"

namespace bridgetest {

namespace fs = std::filesystem;
using base::Json;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  bool complete = false;  // a whole answer arrived

  // Names are compared without regard to case and values are returned in order of arrival, so a
  // caller can tell a missing header (empty result) from a repeated one.
  std::vector<std::string> values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) out.push_back(v);
    }
    return out;
  }
  // Needs the exact refusal text and a whole answer, so a 403 with other wording or a cut-off body
  // does not count.
  bool refused() const { return complete && status == 403 && body == "Bridge request rejected"; }
  Json json() const { return base::parse_json(body); }
};

// Splits a raw HTTP answer; chunked bodies are decoded.
inline Response parse_response(const std::string& raw) {
  // Both early returns below leave complete false, which is how a missing or broken-off answer
  // shows.
  Response r;
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.compare(0, 9, "HTTP/1.1 ") != 0) return r;
  // In \"HTTP/1.1 403 Forbidden\" the code is the three characters from offset 9, right after the
  // prefix checked above.
  r.status = std::atoi(raw.substr(9, 3).c_str());
  // Start of the first header line. Without headers this lands beyond end and the loop does not
  // run.
  std::size_t pos = raw.find("\r\n") + 2;
  while (pos < end) {
    auto eol = raw.find("\r\n", pos);
    auto line = raw.substr(pos, eol - pos);
    auto colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
    pos = eol + 2;
  }
  std::string rest = raw.substr(end + 4);
  if (!r.values("Transfer-Encoding").empty()) {
    std::size_t at = 0;
    while (true) {
      auto eol = rest.find("\r\n", at);
      if (eol == std::string::npos) return r;
      // Chunk sizes are hexadecimal, so \"1a\" means 26 bytes.
      std::size_t size = std::stoul(rest.substr(at, eol - at), nullptr, 16);
      if (size == 0) break;
      r.body += rest.substr(eol + 2, size);
      // Steps over the size line, the data and the line break after it. In
      // \"5\\r\\nhello\\r\\n0\\r\\n\" eol is 1, so the next size is at 1 + 2 + 5 + 2 = 10. If the
      // data was cut off, this lies past the end, the next find fails and the answer stays
      // incomplete.
      at = eol + 2 + size + 2;
    }
    r.complete = true;
  } else {
    auto length = r.values("Content-Length");
    r.body = rest;
    // The length must be stated exactly once and match the bytes received; an answer with neither
    // chunks nor a length counts as incomplete.
    r.complete = length.size() == 1 && std::to_string(rest.size()) == length[0];
  }
  return r;
}

// A connected loopback socket, closed on destruction.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("connect failed");
    }
    timeval tv{60, 0};  // a wedged server fails the test instead of hanging it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  Client(const Client&) = delete;
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Loops because the kernel may take only part of the bytes at a time. Returns false as soon as a
  // send fails.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
      // end the whole test program.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Closes only the sending side: the server sees the end of the request, and the answer can still
  // be read.
  void done_sending() { ::shutdown(fd_, SHUT_WR); }
  int fd() const { return fd_; }
  std::string read_all() {
    std::string out;
    char buf[65536];
    while (true) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // The peer closing, an error and the receive timeout all end the loop alike; what arrived so
      // far is returned.
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
};

// Writes the headers as given, in order and unchecked, so that repeated or malformed ones reach
// the server.
inline std::string request_text(std::string_view method, std::string_view target, const Headers& headers,
                                std::string_view body, bool with_length = true) {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  // An empty POST still states a length of 0, while a GET without a body states none.
  if (with_length && (!body.empty() || method == "POST")) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

// Both ids have the form of Chrome extension ids, 32 letters from a to p; the second is the first
// reversed.
inline const char* kExtension = "abcdefghijklmnopabcdefghijklmnop";
inline const char* kOtherExtension = "ponmlkjihgfedcbaponmlkjihgfedcba";

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  void TearDown() override {
    stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Closes the library and its bridge, as the program does when it quits;
  // start() opens them again on the same folder.
  void stop() {
    // The server stops before the app it was started with is released. The null check lets start()
    // call this when nothing is running yet.
    if (server_) server_->stop();
    server_.reset();
    app_.reset();
  }

  // Restarts with other time limits (the idle-connection tests use short ones).
  void start(bridge::Timeouts timeouts) {
    stop();
    // The folder is made only once, so a later start() reopens the same data. It also pairs again,
    // and token_ then holds a new token.
    if (dir_.empty()) {
      // mkdtemp replaces the X's in place, so it needs this writable string.
      std::string pattern = ((root_.empty() ? fs::temp_directory_path() : root_) / "marrowlake-bridge-XXXXXX").string();
      if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
      dir_ = fs::canonical(pattern);
    }
    db::Conn conn = app::open_library_file(dir_ / "data");
    db::init(conn, dir_ / "data" / "media");
    static constexpr std::uint16_t kAny[] = {0};
    // Port 0 lets the system choose a free port. The order matters: the app needs the chosen port,
    // and the server can start only once the app exists.
    auto bound = bridge::bind(kAny, timeouts);
    server_ = bound.server;
    app_ = std::make_shared<app::App>(dir_ / "ffmpeg", std::move(conn), bound.port);
    bridge::start(server_, app_);
    token_ = pair(kExtension);
  }

  app::App& app() { return *app_; }
  std::uint16_t port() const { return app_->bridge_port; }
  const fs::path& scratch() const { return dir_; }
  fs::path media_dir() { return fs::canonical(dir_ / "data" / "media"); }

  // The guard is held until f returns, so f must not call count(), text() or pair(), which would
  // ask for it again.
  template <typename F>
  auto with_db(F&& f) {
    auto guard = app_->db();
    return f(*guard);
  }
  std::int64_t count(std::string_view sql) {
    return with_db([&](db::Conn& c) { return c.one(sql).integer(0); });
  }
  std::string text(std::string_view sql) {
    return with_db([&](db::Conn& c) { return c.one(sql).text(0); });
  }

  // Leaves token_ alone; a caller that wants auth() to use the new token must store it there.
  std::string pair(const char* extension) {
    return with_db([&](db::Conn& c) {
      db::Tx tx(c);
      auto token = bridge::pair(c, extension).get<std::string>();
      tx.commit();
      return token;
    });
  }

  // The three headers of a paired extension.
  Headers auth() const {
    return {{"Host", "127.0.0.1:" + std::to_string(port())},
            {"Origin", std::string("chrome-extension://") + kExtension},
            {"X-Bridge-Token", token_}};
  }

  Response send_raw(std::string_view bytes, bool half_close = true) {
    Client client(port());
    // The result is ignored because a server may answer and close before it has taken a large
    // body; the answer is still read.
    client.send(bytes);
    if (half_close) client.done_sending();
    return parse_response(client.read_all());
  }
  Response call(std::string_view method, std::string_view target, Headers extra = {}, std::string_view body = {},
                bool with_auth = true) {
    Headers headers = with_auth ? auth() : Headers{};
    // Extra headers are added after the usual three and do not replace them, so passing \"Host\"
    // here sends it twice.
    for (auto& h : extra) headers.push_back(std::move(h));
    return send_raw(request_text(method, target, headers, body));
  }

  std::string token_;
  // Where the library's folder is made; the system's temporary folder when empty.
  fs::path root_;

 private:
  fs::path dir_;
  std::shared_ptr<bridge::Server> server_;
  std::shared_ptr<app::App> app_;
};

// A capture envelope the built-in rules accept.
inline Json envelope(const Json& overrides = Json::object()) {
  Json e = {{"protocolVersion", 1},
            {"platform", "douyin"},
            {"scene", "like"},
            {"captureLayer", "L1_PASSIVE_INTERCEPT"},
            {"pageUrl", "https://www.douyin.com/user/self?showTab=like"},
            {"ruleVersion", "2026.12.11.1"},
            {"capturedAt", "2026-12-16T03:04:39.123+00:00"},
            {"rawPayload", {{"aweme_list", Json::array()}}}};
  // Overrides replace whole top-level values. A null removes the key, so {\"scene\", nullptr}
  // gives an envelope without a scene; only rawPayload can be set to null, because a null payload
  // is a case of its own.
  for (const auto& [k, v] : overrides.items()) {
    if (v.is_null() && k != "rawPayload") {
      e.erase(k);
    } else {
      e[k] = v;
    }
  }
  return e;
}

}  // namespace bridgetest
