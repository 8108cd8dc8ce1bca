// The local bridge server: a listening socket on the loopback address, one
// thread that does the socket work of every connection (accepting, reading
// request heads, lingering after answers), and the two worker threads that
// answer the browser extension's complete requests, one per connection.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

namespace app {
struct App;
}

namespace bridge {

// The ports the extension looks for the program on, tried in this order.
inline constexpr std::array<std::uint16_t, 5> kPorts{17865, 17866, 17867, 17868, 17869};

// How long a connection may take. Each counts for its own connection only.
struct Timeouts {
  // From the accept to the end of the request head.
  std::chrono::milliseconds head{5000};
  // Any one wait for more of the body, or for the client to take the answer.
  std::chrono::milliseconds idle{30000};
  // After the answer: how long what the client still sends is read and dropped
  // before closing, so the answer is not lost to a reset.
  std::chrono::milliseconds linger{1000};
};

class Server {
 public:
  Server(int listen_fd, std::uint16_t port, Timeouts timeouts);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  std::uint16_t port() const { return port_; }

  // Stops accepting, closes every connection and waits until the threads
  // have left. The program never stops its bridge; tests do.
  void stop();

 private:
  friend void start(const std::shared_ptr<Server>& server, const std::shared_ptr<app::App>& app);
  struct Loop;

  std::uint16_t port_;
  std::unique_ptr<Loop> loop_;
};

struct Bound {
  std::shared_ptr<Server> server;
  std::uint16_t port = 0;
};

// Listens on 127.0.0.1 at the first port of `ports` that is free (port 0:
// any free port, for tests), close-on-exec, without SO_REUSEPORT. Fails with
// "No local bridge port available" when none is.
Bound bind(std::span<const std::uint16_t> ports = kPorts, Timeouts timeouts = {});

// Starts the socket thread and the two worker threads on the server; returns
// at once. Fails with "failed to spawn thread".
void start(const std::shared_ptr<Server>& server, const std::shared_ptr<app::App>& app);

}  // namespace bridge
