// The public-address rule, and that a host with any non-public address is
// refused before a connection is made.
#include <gtest/gtest.h>

#include "cdn/fetch.h"
#include "net_double.h"

namespace {

using boost::asio::ip::make_address;

struct AddressCase {
  const char* address;
  bool is_public;
};

const AddressCase kAddresses[] = {
    // IPv4 public, including the neighbours of every refused range.
    {"8.8.8.8", true}, {"1.1.1.1", true}, {"223.255.255.255", true}, {"100.63.255.255", true},
    {"100.128.0.0", true}, {"169.253.255.255", true}, {"172.15.255.255", true}, {"172.32.0.0", true},
    {"192.1.0.0", true}, {"192.88.98.255", true}, {"192.167.255.255", true}, {"198.17.255.255", true},
    {"198.20.0.0", true}, {"198.51.99.255", true}, {"203.0.112.255", true}, {"11.0.0.1", true},
    // "This network", private, loopback.
    {"0.0.0.0", false}, {"0.1.2.3", false}, {"10.0.0.1", false}, {"10.255.255.255", false},
    {"127.0.0.1", false}, {"127.255.255.254", false}, {"172.16.0.1", false}, {"172.31.255.255", false},
    {"192.168.0.1", false}, {"192.168.255.255", false},
    // Shared address space (CGNAT) and link-local.
    {"100.64.0.0", false}, {"100.127.255.255", false}, {"169.254.0.1", false}, {"169.254.169.254", false},
    // Multicast, reserved, broadcast.
    {"224.0.0.1", false}, {"239.255.255.250", false}, {"240.0.0.1", false}, {"255.255.255.255", false},
    // Protocol assignments, documentation, 6to4 relay, benchmarking.
    {"192.0.0.8", false}, {"192.0.2.1", false}, {"192.0.255.255", false}, {"192.88.99.1", false},
    {"198.18.0.1", false}, {"198.19.255.255", false}, {"198.51.100.7", false}, {"203.0.113.9", false},
    // IPv6 global unicast.
    {"2400:cb00::1", true}, {"2606:4700:4700::1111", true}, {"2001:200::1", true}, {"3ffe::1", true},
    {"2001:4860:4860::8888", true},
    // IPv6 loopback, unspecified, IPv4-mapped and IPv4-compatible forms (even of public IPv4).
    {"::1", false}, {"::", false}, {"::ffff:8.8.8.8", false}, {"::ffff:127.0.0.1", false},
    {"::8.8.8.8", false}, {"::127.0.0.1", false}, {"64:ff9b::808:808", false},
    // Unique-local, link-local, site-local, multicast.
    {"fc00::1", false}, {"fd12:3456::1", false}, {"fe80::1", false}, {"fec0::1", false}, {"ff02::1", false},
    {"ff0e::1", false},
    // Inside 2000::/3 but refused: IETF block, documentation, 6to4, 3fff::/16.
    {"2001::1", false}, {"2001:1ff:ffff::1", false}, {"2001:db8::1", false}, {"2002:c0a8:101::1", false},
    {"3fff::1", false}, {"4000::1", false},
};

TEST(CdnAddress, Table) {
  for (const auto& c : kAddresses) {
    EXPECT_EQ(cdn::is_public(make_address(c.address)), c.is_public) << c.address;
  }
}

// Every non-public answer is refused by request(), and nothing connects.
TEST(CdnAddress, RefusedBeforeConnecting) {
  cdntest::TestNet net([](const testsupport::Request&, testsupport::Reply& r) { r.answer(200, "x"); });
  for (const auto& c : kAddresses) {
    net.names["a.media.test"] = {c.address};
    auto policy = net.policy();
    policy.address_allowed = cdn::is_public;  // the program's own rule
    auto url = cdn::checked_with("https://a.media.test/v.mp4", nullptr, cdntest::kRuleHosts);
    if (c.is_public) {
      EXPECT_NO_THROW(cdn::request(url, policy)) << c.address;
    } else {
      EXPECT_EQ(cdntest::failure_of([&] { cdn::request(url, policy); }), "拒绝非公网地址") << c.address;
    }
  }
  EXPECT_EQ(net.server->connections(), 0);
}

TEST(CdnAddress, MixedAnswersAndEmptyAnswersAreRefused) {
  cdntest::TestNet net([](const testsupport::Request&, testsupport::Reply& r) { r.answer(200, "x"); });
  const std::vector<std::vector<std::string>> answers = {
      {"93.184.216.34", "10.0.0.5"},
      {"2606:4700::1", "fd00::1"},
      {"127.0.0.1", "8.8.8.8"},
      {"8.8.8.8", "::ffff:8.8.8.8"},
      {},
  };
  for (const auto& answer : answers) {
    net.names["a.media.test"] = answer;
    auto policy = net.policy();
    policy.address_allowed = cdn::is_public;
    EXPECT_EQ(cdntest::failure_of([&] {
                cdn::fetch("https://a.media.test/v.mp4", "/nonexistent/never-written", 100, false, cdntest::kRuleHosts,
                           policy);
              }),
              "拒绝非公网地址");
  }
  // The double serves 127.0.0.1 itself; it was never reached.
  EXPECT_EQ(net.server->connections(), 0);
}

TEST(CdnAddress, SystemPolicyRefusesLocalNames) {
  // "localhost" resolves from the hosts file, without any network.
  auto url = cdn::checked_with("https://localhost/x", nullptr, {"localhost"});
  EXPECT_EQ(cdntest::failure_of([&] { cdn::request(url); }), "拒绝非公网地址");
  url = cdn::checked_with("https://127.0.0.1/x", nullptr, {"0.0.1"});
  EXPECT_EQ(cdntest::failure_of([&] { cdn::request(url); }), "拒绝非公网地址");
}

}  // namespace
