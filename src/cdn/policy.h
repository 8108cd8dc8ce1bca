// Where the download client may connect: how host names are resolved, which
// resolved addresses are acceptable, which certificate authorities are
// trusted, and how long an exchange may take. The program only ever uses
// system(); tests hand in their own policy to reach a loopback double.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace cdn {

using Address = boost::asio::ip::address;
using Endpoint = boost::asio::ip::tcp::endpoint;

// Whether an address belongs to the public internet. Private, loopback,
// link-local, shared (CGNAT), multicast, reserved, documentation and
// benchmarking ranges are not public, and neither is any IPv6 address outside
// global unicast 2000::/3 (so IPv4-mapped, IPv4-compatible, unique-local,
// link-local and multicast forms all fail), nor the IETF protocol block,
// documentation, 6to4 and 3fff::/16 ranges inside it.
bool is_public(const Address& address);

struct NetPolicy {
  // Resolves a host name with a port to the endpoints to connect to. Fails
  // (base::Failure) with the resolver's own text.
  std::function<std::vector<Endpoint>(const std::string& host, std::uint16_t port)> resolve;
  // The rule every resolved address must pass.
  std::function<bool(const Address&)> address_allowed;
  // PEM certificates that replace the system's trust store; none: the system's.
  std::optional<std::string> ca_pem;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(12)};
  // From connecting until the whole response body has been read.
  std::chrono::milliseconds total_timeout{std::chrono::seconds(240)};

  // The system resolver, the public-address rule, the system trust store and
  // the time-outs above. The only policy the program builds.
  static const NetPolicy& system();
};

// The system resolver (getaddrinfo, IPv4 and IPv6, TCP).
std::vector<Endpoint> resolve_system(const std::string& host, std::uint16_t port);

}  // namespace cdn
