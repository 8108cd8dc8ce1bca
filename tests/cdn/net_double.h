// The download client's test network: a loopback HTTPS double for a few
// made-up media hosts, reached only through the NetPolicy built here (its
// resolver, an address rule that admits 127.0.0.1 besides public addresses,
// and the double's own certificate authority).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "cdn/policy.h"
#include "support/failure.h"
#include "support/tls_double.h"

namespace cdntest {

// Served by the double; "media.test" is passed as a rule media host, the
// other is under a built-in suffix.
inline const std::string kHost = "cdn.media.test";
inline const std::string kBuiltinHost = "v3.douyinvod.com";
inline const std::vector<std::string> kRuleHosts = {"media.test"};

inline const testsupport::TestPki& pki() {
  static const testsupport::TestPki p({kHost, kBuiltinHost, "other.media.test"});
  return p;
}

// Names the double answers for, plus names that resolve elsewhere.
struct TestNet {
  explicit TestNet(testsupport::TlsServer::Handler handler)
      : server(std::make_unique<testsupport::TlsServer>(pki(), std::move(handler))) {
    for (const auto& h : {kHost, kBuiltinHost, std::string("other.media.test"), std::string("wrongcert.media.test")}) {
      names[h] = {"127.0.0.1"};
    }
  }

  // Maps a host to addresses (port 443 unless it is the double's address).
  std::map<std::string, std::vector<std::string>> names;
  std::unique_ptr<testsupport::TlsServer> server;

  cdn::NetPolicy policy() const {
    cdn::NetPolicy p;
    const auto table = names;
    const auto port = server->port();
    p.resolve = [table, port](const std::string& host, std::uint16_t asked) {
      auto it = table.find(host);
      if (it == table.end()) base::fail("Name or service not known");
      std::vector<cdn::Endpoint> out;
      for (const auto& a : it->second) {
        auto address = boost::asio::ip::make_address(a);
        out.emplace_back(address, a == "127.0.0.1" ? port : asked);
      }
      return out;
    };
    p.address_allowed = [](const cdn::Address& a) {
      return a == boost::asio::ip::make_address("127.0.0.1") || cdn::is_public(a);
    };
    p.ca_pem = pki().ca_pem;
    p.connect_timeout = std::chrono::seconds(10);
    p.total_timeout = std::chrono::seconds(30);
    return p;
  }

  std::vector<std::string> paths() { return server->paths(); }
};

using testsupport::failure_of;

}  // namespace cdntest
