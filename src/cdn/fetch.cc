// The download client on libcurl: one pinned handle per request, redirects
// followed here (each target checked again), the body streamed to disk.
#include "cdn/fetch.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>

#include "base/curl_easy.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/text.h"

namespace cdn {

namespace {

constexpr std::uint16_t kHttpsPort = 443;
constexpr long kReceiveBuffer = 512 * 1024;

std::string bare_host(const std::string& host) {
  // An IPv6 literal comes bracketed from the URL parser.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::string endpoint_text(const Address& a) { return a.is_v6() ? "[" + a.to_string() + "]" : a.to_string(); }

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view trim_ows(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
  return v;
}

// The value of a header line when its name is `name` (any case).
std::optional<std::string_view> header_value(std::string_view line, std::string_view name) {
  // `name` must be given in lower case, since only the line is lowered. The value is a view into
  // `line`, so a caller that keeps it must copy it.
  if (line.size() <= name.size() || line[name.size()] != ':') return std::nullopt;
  if (base::ascii_lower(line.substr(0, name.size())) != name) return std::nullopt;
  return trim_ows(line.substr(name.size() + 1));
}

}  // namespace

// Held by pointer so that its address survives a move of Request: curl keeps raw pointers to the
// lists and to the State itself for as long as the handle lives.
struct Request::State {
  base::CurlList resolve;
  base::CurlList connect_to;
  std::vector<Endpoint> endpoints;
  base::CurlEasy curl;  // last: gone before the lists it uses
};

Request::Request(std::unique_ptr<State> state) : state_(std::move(state)) {}
Request::Request(Request&&) noexcept = default;
Request::~Request() = default;
const std::vector<Endpoint>& Request::endpoints() const { return state_->endpoints; }

namespace {

// Refuses any socket towards an address the request was not pinned to, so
// the connection cannot go elsewhere whatever the client looks up.
curl_socket_t open_pinned(void* clientp, curlsocktype purpose, curl_sockaddr* address) {
  const auto* state = static_cast<const Request::State*>(clientp);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  Endpoint target;
  if (address->family == AF_INET && address->addrlen >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
    boost::asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
    target = Endpoint(boost::asio::ip::address_v4(bytes), ntohs(in->sin_port));
  } else if (address->family == AF_INET6 && address->addrlen >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
    target = Endpoint(boost::asio::ip::address_v6(bytes, in6->sin6_scope_id), ntohs(in6->sin6_port));
  } else {
    return CURL_SOCKET_BAD;
  }
  // Address and port must both match, and for IPv6 the scope id too. CURL_SOCKET_BAD makes curl
  // give up on this address.
  if (std::find(state->endpoints.begin(), state->endpoints.end(), target) == state->endpoints.end()) {
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

// Resolves the host once, has the policy check the answers, and pins curl to exactly those
// addresses, so a second lookup cannot change where the request goes. The handle is only set up
// here; fetch adds the range and callbacks and runs it.
Request request(const base::Url& url, const NetPolicy& policy) {
  if (!url.host || url.host->empty()) base::fail("无效域名");
  const std::string host = bare_host(*url.host);

  std::vector<Endpoint> endpoints = policy.resolve(host, kHttpsPort);
  if (endpoints.empty()) base::fail("拒绝非公网地址");
  for (const auto& e : endpoints) {
    // One refused address fails the request, even if the others are allowed, because curl may
    // connect to any of the pinned ones.
    if (!policy.address_allowed(e.address())) base::fail("拒绝非公网地址");
  }
  // The pin below names one port for the host; a resolver only ever answers
  // with the port it was asked for (a test double maps 443 to its own port).
  const std::uint16_t port = endpoints.front().port();
  for (const auto& e : endpoints) {
    if (e.port() != port) base::fail("拒绝非公网地址");
  }

  auto state = std::make_unique<Request::State>();
  state->endpoints = std::move(endpoints);
  base::CurlEasy& curl = state->curl;

  std::string addresses;
  for (const auto& e : state->endpoints) {
    if (!addresses.empty()) addresses += ',';
    addresses += endpoint_text(e.address());
  }
  state->resolve.append(*url.host + ":" + std::to_string(port) + ":" + addresses);
  // The URL still means port 443, so another port needs an entry that redirects the connection:
  // with 8443 and a host h it reads h:443:h:8443, and the resolve entry above, made for 8443, then
  // applies.
  if (port != kHttpsPort) state->connect_to.append(*url.host + ":443:" + *url.host + ":" + std::to_string(port));

  curl.set(CURLOPT_URL, url.href().c_str());
  curl.set(CURLOPT_HTTPGET, 1L);
  if (policy.ca_pem) curl.trust_only(*policy.ca_pem);
  curl.set(CURLOPT_RESOLVE, state->resolve.get());
  if (!state->connect_to.empty()) curl.set(CURLOPT_CONNECT_TO, state->connect_to.get());
  curl.set(CURLOPT_OPENSOCKETFUNCTION, open_pinned);
  curl.set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(state.get()));
  // A new connection for each request makes each pass through open_pinned; a reused one would skip
  // that check.
  curl.set(CURLOPT_FORBID_REUSE, 1L);
  curl.set(CURLOPT_FRESH_CONNECT, 1L);
  curl.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(policy.connect_timeout.count()));
  // Each redirect hop builds a new request, so the full time applies to each hop, not to the whole
  // chain.
  curl.set(CURLOPT_TIMEOUT_MS, static_cast<long>(policy.total_timeout.count()));
  curl.set(CURLOPT_BUFFERSIZE, kReceiveBuffer);
  return Request(std::move(state));
}

namespace {

// One response as it arrives: its head decides whether the body is stored.
struct Exchange {
  enum class Stop { None, Redirect, Failed };

  Exchange(const std::filesystem::path& dest, std::uint64_t max, bool range, const base::CurlEasy& handle)
      : destination(dest), limit(max), ranged(range), curl(handle) {}
  Exchange(const Exchange&) = delete;

  const std::filesystem::path& destination;
  std::uint64_t limit;
  bool ranged;
  const base::CurlEasy& curl;

  long status = 0;
  std::optional<std::string> location;
  std::optional<std::uint64_t> content_length;
  bool final_head = false;
  Stop stop = Stop::None;
  std::string failure;
  base::Fd file;  // the destination, once an acceptable head arrived
  std::uint64_t total = 0;

  void failed(std::string message) {
    stop = Stop::Failed;
    failure = std::move(message);
  }

  // At the end of a final response's head: a redirect is dropped unread, an
  // unacceptable answer stops, an acceptable one gets a new file.
  bool head_done() {
    status = curl.status();
    // An interim head such as 103 may carry its own fields; they are dropped and the next head is
    // awaited.
    if (status >= 100 && status < 200) {
      location.reset();
      content_length.reset();
      return true;
    }
    final_head = true;
    if (is_redirect(status)) {
      stop = Stop::Redirect;
      return false;
    }
    const bool accepted = status == 200 || (status == 206 && ranged);
    // A declared length over the limit is refused before a file is created. A missing one passes
    // here, and body counts the bytes instead.
    if (!accepted || (content_length && *content_length > limit)) {
      failed("媒体响应无效");
      return false;
    }
    // O_EXCL refuses a path that already exists, so nothing is overwritten. Redirects have
    // returned above, so only the last hop creates the file.
    file.reset(::open(destination.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!file.valid()) {
      // cannot_write in ensure.cc compares this text with strerror, so it must stay bare.
      failed(std::strerror(errno));
      return false;
    }
    return true;
  }

  bool header(std::string_view line) {
    if (final_head) return true;  // trailers after the body
    if (line.starts_with("HTTP/")) {
      location.reset();
      content_length.reset();
      return true;
    }
    if (line == "\r\n" || line == "\n") return head_done();
    if (auto v = header_value(line, "location")) {
      if (!location) location = std::string(*v);
    } else if (auto v = header_value(line, "content-length")) {
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
      // A length that is not all digits, such as 12a, or that overflows is ignored, which leaves
      // the check to the count in body.
      if (ec == std::errc() && end == v->data() + v->size()) content_length = n;
    }
    return true;
  }

  bool body(std::string_view piece) {
    if (!file.valid()) {
      failed("媒体响应无效");
      return false;
    }
    const char* data = piece.data();
    std::size_t size = piece.size();
    total += size;
    // Checked before writing, so the file never grows past the limit. With a limit of 10, pieces
    // of 6 and 5 bytes store 6 and then fail; exactly 10 bytes pass.
    if (total > limit) {
      failed("媒体过大");
      return false;
    }
    while (size > 0) {
      ssize_t n = ::write(file.get(), data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        failed(std::strerror(errno));
        return false;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
};

// Header values must be tab or visible ASCII to be read as text.
std::string decode_header(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) base::fail("Header value is not visible ASCII");
  }
  return std::string(value);
}

}  // namespace

// Each hop checks its URL, resolves and pins anew, and gets a fresh Exchange, so nothing from a
// redirect's head reaches the next answer. On failure a partly written file stays at
// `destination`; download deletes it through its Pending.
void fetch(std::string_view url, const std::filesystem::path& destination, std::uint64_t limit, bool ranged,
           const std::vector<std::string>& extra_hosts, const NetPolicy& policy) {
  base::Url current = checked_with(url, nullptr, extra_hosts);
  for (int hop = 0;; ++hop) {
    Request req = request(current, policy);
    base::CurlEasy& curl = req.state().curl;
    std::string range;
    if (ranged && limit > 0) {
      // A limit of 524288 asks for 0-524287. With a limit of 0 the subtraction would wrap, hence
      // the test above. A server may ignore the range and answer 200; the size checks then still
      // hold.
      range = "0-" + std::to_string(limit - 1);
      curl.set(CURLOPT_RANGE, range.c_str());
    }
    Exchange ex(destination, limit, ranged, curl);
    curl.on_header(ex);
    curl.on_body(ex);

    const CURLcode rc = curl.perform();
    // Checked before rc, since a transfer stopped by a callback also comes back as a curl error,
    // which would hide the real reason.
    if (ex.stop == Exchange::Stop::Failed) base::fail(ex.failure);
    if (ex.stop == Exchange::Stop::Redirect) {
      // The first request is hop 0, so kMaxRedirects redirects are followed and the next one
      // fails.
      if (hop == kMaxRedirects) base::fail("媒体跳转过多");
      if (!ex.location) base::fail("缺少跳转地址");
      const std::string target = decode_header(*ex.location);
      current = checked_with(target, &current, extra_hosts);
      continue;
    }
    if (rc != CURLE_OK) base::fail(curl.describe(rc));
    if (!ex.file.valid()) base::fail("媒体响应无效");  // no final response head arrived
    // release hands over the descriptor so that Fd does not close it a second time. The result is
    // checked because some file systems report a failed write only at close; after EINTR Linux has
    // already closed it.
    if (::close(ex.file.release()) != 0 && errno != EINTR) base::fail_os(errno);
    return;
  }
}

}  // namespace cdn
