/*
 * Decides which addresses count as public and turns a host name into endpoints.
 * NetPolicy::system() bundles resolve_system and is_public as function objects, so a caller
 * resolves first and then puts each address through the rule. The rule tests raw address bytes in
 * network order, one refused range per line, and an address no line refuses is public.
 */
#include "cdn/policy.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/error.h"

namespace cdn {

namespace {

bool public_v4(const boost::asio::ip::address_v4::bytes_type& b) {
  // 224 and up covers multicast, the reserved block and broadcast.
  if (b[0] == 0 || b[0] == 10 || b[0] == 127 || b[0] >= 224) return false;
  // The mask keeps the top two bits: 100.127 gives 64 and is refused, 100.128 gives 128 and
  // passes.
  if (b[0] == 100 && (b[1] & 0xC0) == 64) return false;   // 100.64.0.0/10 shared (CGNAT)
  if (b[0] == 169 && b[1] == 254) return false;            // link-local
  // 172.31 gives 31 & 0xF0 = 16 and is refused; 172.32 gives 32 and passes.
  if (b[0] == 172 && (b[1] & 0xF0) == 16) return false;    // 172.16.0.0/12
  if (b[0] == 192 && b[1] == 0) return false;              // 192.0.0.0/16: protocol block, TEST-NET-1
  if (b[0] == 192 && b[1] == 88 && b[2] == 99) return false;  // 6to4 relay anycast
  if (b[0] == 192 && b[1] == 168) return false;
  if (b[0] == 198 && (b[1] & 0xFE) == 18) return false;    // 198.18.0.0/15 benchmarking
  if (b[0] == 198 && b[1] == 51 && b[2] == 100) return false;  // TEST-NET-2
  if (b[0] == 203 && b[1] == 0 && b[2] == 113) return false;   // TEST-NET-3
  return true;
}

bool public_v6(const boost::asio::ip::address_v6::bytes_type& b) {
  const unsigned g0 = (unsigned{b[0]} << 8) | b[1];
  const unsigned g1 = (unsigned{b[2]} << 8) | b[3];
  if (g0 < 0x2000 || g0 > 0x3FFF) return false;  // only global unicast 2000::/3
  // A /23 fixes seven bits of the second group, so 2001:1ff is refused and 2001:200 passes this
  // line.
  if (g0 == 0x2001 && g1 <= 0x01FF) return false;  // 2001::/23 IETF protocol assignments
  if (g0 == 0x2001 && g1 == 0x0DB8) return false;  // documentation
  if (g0 == 0x2002) return false;                  // 6to4 embeds an IPv4 address
  if (g0 == 0x3FFF) return false;                  // documentation
  return true;
}

}  // namespace

bool is_public(const Address& address) {
  return address.is_v4() ? public_v4(address.to_v4().to_bytes()) : public_v6(address.to_v6().to_bytes());
}

std::vector<Endpoint> resolve_system(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // The port is already digits, so no service-name lookup is needed.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    // errno holds the reason only for EAI_SYSTEM; other codes have their text in gai_strerror.
    base::fail(rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
  }
  std::vector<Endpoint> out;
  for (addrinfo* a = found; a; a = a->ai_next) {
    Endpoint e;
    if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      boost::asio::ip::address_v4::bytes_type bytes;
      // sin_addr is in network byte order, as bytes_type expects, so no swap is needed.
      std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
      e = Endpoint(boost::asio::ip::address_v4(bytes), port);
    } else if (a->ai_family == AF_INET6 && a->ai_addrlen >= sizeof(sockaddr_in6)) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      boost::asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
      e = Endpoint(boost::asio::ip::address_v6(bytes, in6->sin6_scope_id), port);
    } else {
      continue;
    }
    // Repeated endpoints are dropped while the resolver's order is kept.
    if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
  }
  freeaddrinfo(found);
  return out;
}

const NetPolicy& NetPolicy::system() {
  // The time-outs are not listed, so they keep the defaults of NetPolicy.
  static const NetPolicy policy{resolve_system, is_public, std::nullopt};
  return policy;
}

}  // namespace cdn
