#include "bridge/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/read.hpp>

#include "app/app.h"
#include "base/error.h"
#include "bridge/http.h"
#include "bridge/incoming.h"
#include "bridge/serve.h"

namespace bridge {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr int kBacklog = 128;
// What the linger after an answer reads at most before closing anyway.
constexpr std::size_t kLingerBytes = 8u << 20;
constexpr int kWorkers = 2;
// Open connections, whatever their state. Past this many, new ones wait in
// the listening socket's backlog until one closes.
constexpr std::size_t kMaxConnections = 512;
// Complete requests waiting for a worker. Past this many, nothing more is
// accepted until the workers catch up.
constexpr std::size_t kMaxWaiting = 64;

// The body and the answer of a request whose head has been read: blocking
// reads and writes on the socket, each wait bounded by the idle time.
class SocketTransport : public Transport {
 public:
  SocketTransport(int fd, const Timeouts& timeouts) : fd_(fd), timeouts_(timeouts) {}

  std::size_t read_some(char* data, std::size_t size, error_code& ec) override {
    return until_done(POLLIN, ec, [&] { return ::recv(fd_, data, size, 0); });
  }

  std::size_t write_some(const char* data, std::size_t size, error_code& ec) override {
    return until_done(POLLOUT, ec, [&] { return ::send(fd_, data, size, MSG_NOSIGNAL | more_); });
  }

  // The answer's last bytes are held back and leave with the end of the
  // stream, so the client is woken once for both.
  void answer_follows() override { more_ = MSG_MORE; }

  // The client reads until the end of the stream, so it has its answer once
  // the write side is shut; the linger that follows on the socket thread
  // only drains what the client still sends.
  void finish() override { ::shutdown(fd_, SHUT_WR); }

 private:
  // The socket is non-blocking (the socket thread set it so): the call is
  // tried first, and only when it would block is there a wait, until the
  // socket is ready or the idle time is up.
  template <typename Call>
  std::size_t until_done(short events, error_code& ec, Call call) {
    ec = {};
    while (true) {
      ssize_t n = call();
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait(events, ec)) break;
    }
    if (!ec) ec.assign(errno, boost::system::system_category());
    return 0;
  }

  bool wait(short events, error_code& ec) {
    auto deadline = Clock::now() + timeouts_.idle;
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
  int more_ = 0;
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

// One accepted connection. The socket thread owns it while it reads the head
// and while it lingers; a worker owns it in between, and the socket thread
// does not touch it then.
struct Connection {
  Connection(net::io_context& io, int fd) : socket(io), timer(io) { socket.assign(tcp::v4(), fd); }
  tcp::socket socket;
  net::steady_timer timer;
  std::unique_ptr<Incoming> incoming = std::make_unique<Incoming>();
  bool timed_out = false;
  unsigned deadlines = 0;  // tells a stale expiry from the current one
  std::size_t dropped = 0;
  char sink[16384];
};

using Held = std::shared_ptr<Connection>;

}  // namespace

struct Server::Loop {
  Loop(int fd, Timeouts t) : acceptor(io), timeouts(t) { acceptor.assign(tcp::v4(), fd); }

  net::io_context io;
  tcp::acceptor acceptor;
  Timeouts timeouts;
  // Socket thread only.
  std::size_t open = 0;
  bool accepting = false;
  // Shared with the workers.
  std::mutex mutex;
  std::condition_variable ready_or_stop;
  std::condition_variable left;
  std::deque<Held> ready;
  bool stopping = false;
  int running = 0;

  void run_io() {
    auto guard = net::make_work_guard(io);
    accept();
    while (true) {
      try {
        io.run();
        break;
      } catch (...) {
        // Nothing may end the socket thread.
      }
    }
    leave();
  }

  void leave() {
    std::lock_guard lock(mutex);
    --running;
    left.notify_all();
  }

  std::size_t waiting() {
    std::lock_guard lock(mutex);
    return ready.size();
  }

  void accept() {
    if (accepting || !acceptor.is_open() || open >= kMaxConnections || waiting() >= kMaxWaiting) return;
    accepting = true;
    acceptor.async_wait(tcp::acceptor::wait_read, [this](error_code ec) {
      accepting = false;
      if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
      // accept4 rather than the acceptor's own accept: the descriptor must be
      // close-on-exec from the start, as no child process may inherit it.
      int fd = ec ? -1 : ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        int error = errno;
        if (!ec && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED)) {
          accept();
          return;
        }
        // Out of descriptors or memory: give the other connections a moment
        // to close instead of spinning.
        auto pause = std::make_shared<net::steady_timer>(io, std::chrono::milliseconds(50));
        accepting = true;
        pause->async_wait([this, pause](error_code) {
          accepting = false;
          accept();
        });
        return;
      }
      Held c;
      try {
        c = std::make_shared<Connection>(io, fd);
      } catch (...) {
        ::close(fd);
        accept();
        return;
      }
      ++open;
      read_head(c);
      accept();
    });
  }

  // Bounds the next operation on the connection; when time is up the
  // operation ends with operation_aborted and `timed_out` tells why.
  void deadline(const Held& c, std::chrono::milliseconds limit) {
    c->timed_out = false;
    unsigned current = ++c->deadlines;
    c->timer.expires_after(limit);
    c->timer.async_wait([c, current](error_code ec) {
      if (ec || c->deadlines != current) return;
      c->timed_out = true;
      error_code ignored;
      c->socket.cancel(ignored);
    });
  }

  void read_head(const Held& c) {
    deadline(c, timeouts.head);
    http::async_read_header(c->socket, c->incoming->buffer, c->incoming->parser, [this, c](error_code ec, std::size_t) {
      ++c->deadlines;
      c->timer.cancel();
      if (ec && c->timed_out) ec = boost::beast::error::timeout;
      if (ec == http::error::end_of_stream) {
        close(c);  // closed without a request
        return;
      }
      if (ec) {
        refuse(c);
        return;
      }
      {
        std::lock_guard lock(mutex);
        ready.push_back(c);
      }
      ready_or_stop.notify_one();
    });
  }

  // A head that could not be read is refused here, without a worker.
  void refuse(const Held& c) {
    c->incoming.reset();
    auto bytes = std::make_shared<std::string>(answer_bytes(false, kRefusal, 11, std::chrono::system_clock::now()));
    deadline(c, timeouts.idle);
    net::async_write(c->socket, net::buffer(*bytes), [this, c, bytes](error_code, std::size_t) {
      ++c->deadlines;
      c->timer.cancel();
      linger(c);
    });
  }

  // After the answer: closing with unread input would reset the connection
  // and could take the answer with it, so what the client still sends is
  // read and dropped for a moment. A client that closes its side ends this
  // at once; one that stays silent costs only its own socket meanwhile.
  void linger(const Held& c) {
    error_code ignored;
    c->socket.shutdown(tcp::socket::shutdown_send, ignored);
    deadline(c, timeouts.linger);
    drain(c);
  }

  void drain(const Held& c) {
    c->socket.async_read_some(net::buffer(c->sink), [this, c](error_code ec, std::size_t n) {
      c->dropped += n;
      if (ec || c->dropped >= kLingerBytes) {
        ++c->deadlines;
        c->timer.cancel();
        close(c);
        return;
      }
      drain(c);
    });
  }

  void close(const Held& c) {
    error_code ignored;
    c->socket.close(ignored);
    --open;
    accept();
  }

  void work(app::App& app) {
    while (true) {
      Held c;
      {
        std::unique_lock lock(mutex);
        ready_or_stop.wait(lock, [this] { return stopping || !ready.empty(); });
        if (stopping) break;
        c = std::move(ready.front());
        ready.pop_front();
      }
      net::post(io, [this] { accept(); });  // a place in the queue came free
      try {
        SocketTransport transport(c->socket.native_handle(), timeouts);
        serve_request(transport, *c->incoming, {}, [&app](Request& request) { return serve(app, request); });
      } catch (...) {
        // Nothing may end a worker.
      }
      c->incoming.reset();
      net::post(io, [this, c] { linger(c); });
    }
    leave();
  }
};

Server::Server(int listen_fd, std::uint16_t port, Timeouts timeouts)
    : port_(port), loop_(std::make_unique<Loop>(listen_fd, timeouts)) {}

Server::~Server() = default;

void Server::stop() {
  {
    std::lock_guard lock(loop_->mutex);
    loop_->stopping = true;
  }
  loop_->ready_or_stop.notify_all();
  net::post(loop_->io, [loop = loop_.get()] {
    error_code ignored;
    loop->acceptor.close(ignored);
    loop->io.stop();
  });
  std::unique_lock lock(loop_->mutex);
  loop_->left.wait(lock, [this] { return loop_->running == 0; });
  loop_->ready.clear();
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
  Server::Loop& loop = *server->loop_;
  auto spawn = [&](auto body) {
    {
      std::lock_guard lock(loop.mutex);
      ++loop.running;
    }
    try {
      std::thread(body).detach();
    } catch (const std::system_error&) {
      std::lock_guard lock(loop.mutex);
      --loop.running;
      base::fail("failed to spawn thread");
    }
  };
  spawn([server] { server->loop_->run_io(); });
  for (int i = 0; i < kWorkers; ++i) spawn([server, app] { server->loop_->work(*app); });
}

}  // namespace bridge
