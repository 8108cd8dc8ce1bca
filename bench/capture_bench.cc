// Capture intake on loopback: one 1 KB capture at a time through the real
// bridge (pairing, authentication, rules check, insert), beside a bare SQLite
// insert-and-commit of the same row into a library file on the same disk
// with the same connection settings, and beside the same request answered by
// a loopback responder that does nothing else; then 8 clients posting 2,000
// captures each, every one counted afterwards; then 8 clients posting at once
// beside 100 idle connections (opened, never a byte sent, as a tab that
// connected and stopped), against the same captures without them.
//
// The three take turns in blocks of 50, so a disk or a machine whose speed
// drifts during the run weighs on each alike.
//
//   capture_bench [SEQUENTIAL_REQUESTS]   (default: 600)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/uuid.h"
#include "main/execute.h"
#include "main/startup.h"
#include "platform/dialogs.h"
#include "platform/opener.h"
#include "timing.h"

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::median;
using bench::ms_since;
using base::Json;

constexpr const char* kExtension = "abcdefghijklmnopabcdefghijklmnop";

class NullOpener : public platform::Opener {
 public:
  void open(const std::string&) override {}
  void reveal(const std::filesystem::path&) override {}
};

// A 1 KB envelope the built-in rules accept.
std::string capture_body() {
  Json payload = Json::array();
  while (base::dump_json(payload).size() < 700) {
    payload.push_back({{"aweme_id", "7300000000000000001"}, {"desc", "今天我们分享一个家常美食教程"}});
  }
  Json e = {{"protocolVersion", 1},
            {"platform", "douyin"},
            {"scene", "like"},
            {"captureLayer", "L1_PASSIVE_INTERCEPT"},
            {"pageUrl", "https://www.douyin.com/user/self?showTab=like"},
            {"ruleVersion", "2026.12.11.1"},
            {"capturedAt", "2026-12-16T03:04:39.123+00:00"},
            {"rawPayload", {{"aweme_list", payload}}}};
  return base::dump_json(e);
}

// Answers every request on the socket with a fixed 200 and does nothing else:
// the cost of the loopback exchange alone.
class Responder {
 public:
  Responder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("no port for the responder");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Responder() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    static constexpr std::string_view kAnswer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 8\r\nConnection: close\r\n\r\n"
        "{\"id\":1}";
    while (true) {
      int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string in;
      char buf[8192];
      while (true) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
        auto end = in.find("\r\n\r\n");
        auto field = in.find("Content-Length: ");
        if (end != std::string::npos && field != std::string::npos &&
            in.size() >= end + 4 + std::stoul(in.substr(field + 16))) {
          break;
        }
      }
      ::send(fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
      ::close(fd);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// The value below which `share` of the figures lie.
double percentile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(share * values.size()))];
}

// A connection that is opened and then says nothing.
int idle_connection(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("no idle connection");
  }
  return fd;
}

// One request on its own connection, as the extension sends it; true for a
// 200 answer.
bool post(std::uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::size_t sent = 0;
    while (sent < request.size()) {
      ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<std::size_t>(n));
    ok = answer.starts_with("HTTP/1.1 200");
  }
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int sequential = argc > 1 ? std::atoi(argv[1]) : 600;
  char pattern[] = "/tmp/marrowlake-capture-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const fs::path dir = pattern;
  try {
    auto started = app::start_library(dir / "library", app::BridgePorts::AnyFree);
    auto& application = *started.app;
    platform::ScriptedDialogs dialogs(std::nullopt);
    NullOpener opener;
    app::HeadlessShell shell(dialogs, opener, dir / "resources", dir / "app-data");
    const std::string token = app::execute(application, shell, "pair", Json{{"extensionId", kExtension}});
    started.start_workers();

    const std::string body = capture_body();
    const std::string request = "POST /bridge/v1/capture HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(application.bridge_port) + "\r\nOrigin: chrome-extension://" +
                                kExtension + "\r\nX-Bridge-Token: " + token +
                                "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;

    db::Conn bare = app::open_library_file(dir / "bare");
    bare.exec("PRAGMA journal_mode=WAL; CREATE TABLE captures(id TEXT PRIMARY KEY, envelope TEXT NOT NULL)");
    Responder responder;
    std::vector<double> times, bare_times, responder_times;
    constexpr int kBlock = 50;
    for (int done = 0; done < sequential; done += kBlock) {
      const int block = std::min(kBlock, sequential - done);
      // One capture at a time.
      for (int i = 0; i < block; ++i) {
        auto start = Clock::now();
        if (!post(application.bridge_port, request)) throw std::runtime_error("a capture was refused");
        times.push_back(ms_since(start));
      }
      // The same row inserted and committed alone.
      for (int i = 0; i < block; ++i) {
        auto start = Clock::now();
        db::Tx tx(bare);
        bare.run("INSERT INTO captures VALUES(?,?)", base::uid(), body);
        tx.commit();
        bare_times.push_back(ms_since(start));
      }
      // The same request to a responder that does nothing else.
      for (int i = 0; i < block; ++i) {
        auto start = Clock::now();
        if (!post(responder.port(), request)) throw std::runtime_error("the responder failed");
        responder_times.push_back(ms_since(start));
      }
    }
    const double p50 = median(times), bare_p50 = median(bare_times), responder_p50 = median(responder_times);
    std::printf("  %-28s %9.3f ms   baseline %9.3f ms   ratio %5.2f   (target <= 1.5)\n", "1 KB capture p50", p50,
                bare_p50, p50 / bare_p50);
    std::printf("  %-28s %9.3f ms   with the bare commit %5.2f x baseline\n", "do-nothing responder p50",
                responder_p50, (responder_p50 + bare_p50) / bare_p50);

    // 8 clients, 2,000 captures each.
    constexpr int kClients = 8, kEach = 2000;
    std::atomic<int> refused{0};
    auto start = Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          if (!post(application.bridge_port, request)) ++refused;
        }
      });
    }
    for (auto& t : clients) t.join();
    const double total_ms = ms_since(start);
    std::int64_t stored;
    {
      auto guard = application.db();
      stored = guard->one("SELECT count(*) FROM captures").integer(0) - sequential;
    }
    std::printf("  %-28s %9.0f ms   %lld of %d stored, %d refused (%.0f captures/s)\n", "8 clients x 2,000 captures",
                total_ms, static_cast<long long>(stored), kClients * kEach, refused.load(),
                kClients * kEach / (total_ms / 1000));

    // The same 8 clients in rounds that take turns without and with 100 idle
    // connections open (opened afresh for each round, well within the
    // bridge's wait for a request's head), each request timed.
    constexpr int kIdle = 100, kRounds = 8, kRoundEach = 150;
    std::vector<double> without_idle, with_idle;
    for (int round = 0; round < kRounds; ++round) {
      const bool idle = round % 2 == 1;
      std::vector<int> idle_fds;
      if (idle) {
        for (int i = 0; i < kIdle; ++i) idle_fds.push_back(idle_connection(application.bridge_port));
      }
      std::vector<std::vector<double>> times(kClients);
      std::vector<std::thread> round_clients;
      for (int c = 0; c < kClients; ++c) {
        round_clients.emplace_back([&, c] {
          for (int i = 0; i < kRoundEach; ++i) {
            auto begun = Clock::now();
            if (!post(application.bridge_port, request)) ++refused;
            times[c].push_back(ms_since(begun));
          }
        });
      }
      for (auto& t : round_clients) t.join();
      for (int fd : idle_fds) ::close(fd);
      auto& into = idle ? with_idle : without_idle;
      for (const auto& list : times) into.insert(into.end(), list.begin(), list.end());
    }
    const double p50_idle = median(with_idle), p50_plain = median(without_idle);
    const double p99_idle = percentile(with_idle, 0.99), p99_plain = percentile(without_idle, 0.99);
    std::printf("  %-28s %9.3f ms   baseline %9.3f ms   ratio %5.2f   (8 clients, %d idle connections beside)\n",
                "capture p50, idle beside", p50_idle, p50_plain, p50_idle / p50_plain, kIdle);
    std::printf("  %-28s %9.3f ms   baseline %9.3f ms   ratio %5.2f   (%zu requests each, %d refused)\n",
                "capture p99, idle beside", p99_idle, p99_plain, p99_idle / p99_plain, with_idle.size(),
                refused.load());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
