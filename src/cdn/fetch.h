// The download client: every media URL (the first one and every redirect
// target) is checked against fixed rules and the media host allow-list before
// anything is sent; the host is resolved once, every address must be public,
// and the connection is pinned to exactly those addresses. Redirects are
// followed by hand, at most three. Nothing is shared between requests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.h"
#include "cdn/policy.h"

namespace cdn {

// Redirects followed after the first request.
inline constexpr int kMaxRedirects = 3;

// The built-in media host suffixes (lower-case domains without a leading dot).
const std::vector<std::string>& builtin_media_hosts();

// Whether the host (as the URL parser gives it) equals an entry of the
// built-in list or of `extra_hosts`, or is a subdomain of one.
bool host_allowed(std::string_view host, const std::vector<std::string>& extra_hosts);

// Checks one URL text: an https URL with a host, no port, no user or
// password, on an allowed host. `base` is given only for a redirect target
// (the URL of the response that redirected).
base::Url checked_with(std::string_view url, const base::Url* base, const std::vector<std::string>& extra_hosts);

// A GET request on a new client of its own, pinned to the host's addresses.
class Request {
 public:
  struct State;  // the client and its settings; fetch.cc owns its layout
  explicit Request(std::unique_ptr<State> state);
  Request(Request&&) noexcept;
  Request& operator=(Request&&) = delete;
  ~Request();

  // The endpoints the connection is pinned to.
  const std::vector<Endpoint>& endpoints() const;
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// Resolves the URL's host on port 443 and refuses any non-public address
// ("拒绝非公网地址") before preparing the request.
Request request(const base::Url& url, const NetPolicy& policy = NetPolicy::system());

// Streams the body of `url` into a new file at `destination`, at most `limit`
// bytes (asking for only that prefix when `ranged`). After a failure the file
// may exist with part of the body; the caller deletes it.
void fetch(std::string_view url, const std::filesystem::path& destination, std::uint64_t limit, bool ranged,
           const std::vector<std::string>& extra_hosts, const NetPolicy& policy = NetPolicy::system());

}  // namespace cdn
