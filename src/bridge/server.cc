#include "bridge/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include <boost/beast/core/error.hpp>

#include "base/error.h"
#include "bridge/http.h"
#include "bridge/serve.h"
#include "app/app.h"

namespace bridge {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBacklog = 128;
// What the linger after an answer reads at most before closing anyway.
constexpr std::size_t kLingerBytes = 8u << 20;
constexpr int kWorkers = 2;

// One accepted socket. Every wait is bounded, so a client that sends nothing,
// or sends its head a byte at a time, cannot keep a worker for long.
class SocketTransport : public Transport {
 public:
  SocketTransport(int fd, const Timeouts& timeouts)
      : fd_(fd), timeouts_(timeouts), head_deadline_(Clock::now() + timeouts.head) {}
  ~SocketTransport() override { ::close(fd_); }

  std::size_t read_some(char* data, std::size_t size, boost::system::error_code& ec) override {
    ec = {};
    if (!wait(POLLIN, budget(), ec)) return 0;
    while (true) {
      ssize_t n = ::recv(fd_, data, size, 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      ec.assign(errno, boost::system::system_category());
      return 0;
    }
  }

  std::size_t write_some(const char* data, std::size_t size, boost::system::error_code& ec) override {
    ec = {};
    if (!wait(POLLOUT, timeouts_.idle, ec)) return 0;
    while (true) {
      ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      ec.assign(errno, boost::system::system_category());
      return 0;
    }
  }

  void head_done() override { in_head_ = false; }

  void finish() override {
    ::shutdown(fd_, SHUT_WR);
    // Closing with unread input would reset the connection and could take the
    // answer with it; read what is still coming for a moment.
    auto deadline = Clock::now() + timeouts_.linger;
    std::size_t dropped = 0;
    char sink[16384];
    while (dropped < kLingerBytes) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      boost::system::error_code ec;
      if (left.count() <= 0 || !wait(POLLIN, left, ec)) break;
      ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      dropped += static_cast<std::size_t>(n);
    }
  }

 private:
  std::chrono::milliseconds budget() const {
    if (!in_head_) return timeouts_.idle;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(head_deadline_ - Clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    return std::min(left, timeouts_.idle);
  }

  bool wait(short events, std::chrono::milliseconds timeout, boost::system::error_code& ec) {
    auto deadline = Clock::now() + timeout;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() < 0) left = std::chrono::milliseconds(0);
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r > 0) return true;  // ready, or an error the next call reports
      if (r == 0) {
        ec = boost::beast::error::timeout;
        return false;
      }
      if (errno != EINTR) {
        ec.assign(errno, boost::system::system_category());
        return false;
      }
    }
  }

  int fd_;
  Timeouts timeouts_;
  Clock::time_point head_deadline_;
  bool in_head_ = true;
};

int listen_on(std::uint16_t port, std::uint16_t& bound_port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Lets a restarted program take its port back while connections of the
  // previous run linger in TIME_WAIT; a port another program listens on still
  // refuses the bind. (SO_REUSEPORT, which would share it, is never set.)
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, kBacklog) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  bound_port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

Server::Server(int listen_fd, std::uint16_t port, Timeouts timeouts)
    : fd_(listen_fd), port_(port), timeouts_(timeouts) {}

Server::~Server() { ::close(fd_); }

void Server::stop() {
  stopping_ = true;
  ::shutdown(fd_, SHUT_RDWR);  // wakes the workers blocked in accept
  std::unique_lock lock(mutex_);
  left_.wait(lock, [this] { return running_ == 0; });
}

void Server::work(app::App& app) {
  while (!stopping_) {
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) break;
      // Out of descriptors or memory: give the other connections a moment to
      // close instead of spinning.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      continue;
    }
    try {
      SocketTransport transport(fd, timeouts_);
      handle_connection(transport, [&app](Request& request) { return serve(app, request); });
    } catch (...) {
      // Nothing may end a worker; the connection is closed by now.
    }
  }
  std::lock_guard lock(mutex_);
  --running_;
  left_.notify_all();
}

Bound bind(std::span<const std::uint16_t> ports, Timeouts timeouts) {
  for (std::uint16_t port : ports) {
    std::uint16_t bound = 0;
    int fd = listen_on(port, bound);
    if (fd >= 0) return Bound{std::make_shared<Server>(fd, bound, timeouts), bound};
  }
  base::fail("No local bridge port available");
}

void start(const std::shared_ptr<Server>& server, const std::shared_ptr<app::App>& app) {
  for (int i = 0; i < kWorkers; ++i) {
    {
      std::lock_guard lock(server->mutex_);
      ++server->running_;
    }
    try {
      std::thread([server, app] { server->work(*app); }).detach();
    } catch (const std::system_error&) {
      std::lock_guard lock(server->mutex_);
      --server->running_;
      base::fail("failed to spawn thread");
    }
  }
}

}  // namespace bridge
