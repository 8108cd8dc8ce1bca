// The listening socket and the two workers: port choice, socket flags, time
// limits that keep idle clients from wedging the workers, and a load of
// concurrent captures.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "base/error.h"
#include "bridge_fixture.h"

namespace {

using bridgetest::Bridge;
using bridgetest::Client;
using bridgetest::envelope;
using bridgetest::Json;
namespace fs = std::filesystem;

// A socket listening on a loopback port (0: any), as another program would.
struct Listener {
  explicit Listener(std::uint16_t wanted = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(wanted);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
      throw std::runtime_error("listen failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd); }
  int fd;
  std::uint16_t port;
};

std::uint16_t free_port() { return Listener().port; }

TEST(BridgeBind, TakesTheFirstFreePortOfItsList) {
  Listener a, b;
  std::uint16_t c = free_port();
  std::uint16_t ports[] = {a.port, b.port, c};
  auto bound = bridge::bind(ports);
  EXPECT_EQ(bound.port, c);
  EXPECT_EQ(bound.server->port(), c);

  std::uint16_t taken[] = {a.port, b.port, c};  // c is now ours
  try {
    bridge::bind(taken);
    FAIL();
  } catch (const base::Failure& f) {
    EXPECT_STREQ(f.what(), "No local bridge port available");
  }
}

TEST(BridgeBind, TheProgramPortsAreTheFiveKnownOnes) {
  EXPECT_EQ(bridge::kPorts, (std::array<std::uint16_t, 5>{17865, 17866, 17867, 17868, 17869}));
}

// The open file descriptors of this process that are sockets.
std::vector<int> sockets() {
  std::vector<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string().rfind("socket:", 0) == 0) out.push_back(std::stoi(entry.path().filename()));
  }
  return out;
}

TEST(BridgeBind, TheSocketIsPrivateToThisProcess) {
  auto before = sockets();
  std::uint16_t any[] = {0};
  auto bound = bridge::bind(any);
  int listening = -1;
  for (int fd : sockets()) {
    if (std::find(before.begin(), before.end(), fd) == before.end()) listening = fd;
  }
  ASSERT_GE(listening, 0);
  EXPECT_TRUE(::fcntl(listening, F_GETFD) & FD_CLOEXEC);
  int reuse_port = 1;
  socklen_t len = sizeof reuse_port;
  ::getsockopt(listening, SOL_SOCKET, SO_REUSEPORT, &reuse_port, &len);
  EXPECT_EQ(reuse_port, 0);

  // Another program cannot share the port, even if it asks to.
  int intruder = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(intruder, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(bound.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::bind(intruder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(intruder);
}

struct SlowClients : Bridge {
  void SetUp() override {
    bridge::Timeouts quick;
    quick.head = std::chrono::milliseconds(300);
    quick.idle = std::chrono::milliseconds(300);
    quick.linger = std::chrono::milliseconds(100);
    start(quick);
  }
};

TEST_F(SlowClients, IdleConnectionsDoNotWedgeTheWorkers) {
  // More silent clients than workers, and one that stops in its head.
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(std::make_unique<Client>(port()));
  Client half(port());
  half.send("GET /bridge/v1/rules HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) + "\r\n");

  EXPECT_EQ(call("GET", "/bridge/v1/rules").status, 200);
  // Once their time is up, the silent ones and the half head are refused.
  for (auto& client : idle) EXPECT_TRUE(bridgetest::parse_response(client->read_all()).refused());
  EXPECT_TRUE(bridgetest::parse_response(half.read_all()).refused());
}

TEST_F(SlowClients, AStalledBodyIsRefusedAndStoresNothing) {
  Client stalled(port());
  std::string head = "POST /bridge/v1/capture HTTP/1.1\r\n";
  for (const auto& [k, v] : auth()) head += k + ": " + v + "\r\n";
  stalled.send(head + "Content-Length: 1000\r\n\r\n{\"protocolVersion\":");
  EXPECT_TRUE(bridgetest::parse_response(stalled.read_all()).refused());
  EXPECT_EQ(count("SELECT count(*) FROM captures"), 0);
  EXPECT_EQ(call("GET", "/bridge/v1/rules").status, 200);
}

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Silent clients, and clients that keep their connection open after the
// answer, cost only their own connection: with the program's own time limits
// another client is answered at once.
TEST_F(Bridge, SilentAndLingeringClientsCostOnlyTheirOwnConnection) {
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 20; ++i) idle.push_back(std::make_unique<Client>(port()));
  Client half(port());
  half.send("GET /bridge/v1/rules HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) + "\r\n");

  auto start = Clock::now();
  EXPECT_EQ(call("GET", "/bridge/v1/rules").status, 200);
  EXPECT_LT(ms_since(start), 1000.0);

  // Answered, but never closed by the client.
  std::vector<std::unique_ptr<Client>> open;
  start = Clock::now();
  for (int i = 0; i < 5; ++i) {
    open.push_back(std::make_unique<Client>(port()));
    open.back()->send(bridgetest::request_text("GET", "/bridge/v1/rules", auth(), {}));
    std::string answer;
    char buf[65536];
    while (answer.find("\r\n\r\n") == std::string::npos || !bridgetest::parse_response(answer).complete) {
      ssize_t n = ::recv(open.back()->fd(), buf, sizeof buf, 0);
      ASSERT_GT(n, 0);
      answer.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(bridgetest::parse_response(answer).status, 200);
  }
  EXPECT_LT(ms_since(start), 1000.0);
}

// The load test: 100 idle connections stay open while 8 clients post 2,000
// captures each. Every capture is answered and stored once, and the idle
// connections are still open afterwards. (How long a capture takes beside
// idle connections is bench/capture_bench's figure.) The library lies on a
// memory file system where there is one, as each capture's commits wait for
// the disk to flush, and 16,000 of them on a busy shared disk take long.
struct Load : Bridge {
  void SetUp() override {
    if (fs::is_directory("/dev/shm")) root_ = "/dev/shm";
    bridge::Timeouts patient;
    patient.head = std::chrono::minutes(10);  // the idle ones stay for the whole run
    start(patient);
  }
};

TEST_F(Load, EveryCaptureBesideIdleConnectionsIsStoredOnce) {
  constexpr int kIdle = 100;
  constexpr int kClients = 8;
  constexpr int kPerClient = 2000;
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < kIdle; ++i) idle.push_back(std::make_unique<Client>(port()));

  std::vector<std::vector<std::string>> ids(kClients);
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kPerClient; ++i) {
        std::string marker = std::to_string(c) + "-" + std::to_string(i);
        auto answer = call("POST", "/bridge/v1/capture", {},
                           base::dump_json(envelope({{"rawPayload", {{"marker", marker}}}})));
        if (answer.status != 200) {
          ++failures;
          continue;
        }
        ids[c].push_back(answer.json()["id"]);
      }
    });
  }
  for (auto& t : clients) t.join();

  EXPECT_EQ(failures.load(), 0);
  std::set<std::string> distinct;
  for (const auto& list : ids) distinct.insert(list.begin(), list.end());
  EXPECT_EQ(distinct.size(), std::size_t{kClients * kPerClient});
  EXPECT_EQ(count("SELECT count(*) FROM captures"), kClients * kPerClient);
  EXPECT_EQ(count("SELECT count(DISTINCT envelope->>'$.rawPayload.marker') FROM captures"), kClients * kPerClient);
  EXPECT_EQ(count("SELECT count(*) FROM captures WHERE id IN (SELECT value FROM json_each('" +
                  base::dump_json(Json(std::vector<std::string>(distinct.begin(), distinct.end()))) + "'))"),
            kClients * kPerClient);

  // The idle ones are still there, unanswered.
  for (auto& client : idle) EXPECT_TRUE(client->send("G"));
}

}  // namespace
