// The HTTP plug-in of the page: five commands that make one request at a
// time on libcurl. The URL is parsed once, tested against the caller's URL
// scopes before anything connects, and that same parsed URL is what curl
// connects to. Redirects are never followed (a 3xx comes back as an
// ordinary answer) and no proxy is ever used.
//
// Commands and their arguments:
//   fetch {clientConfig: {method, url, headers: [[name, value]...],
//          data: base64 text or null, connectTimeout?: ms}}     -> rid
//   fetch_send {rid}        -> {status, statusText, url, headers, rid}
//   fetch_read_body {rid}   -> the next piece of the body (bytes); an empty
//                              piece marks the end
//   fetch_cancel {rid}      -> null; a send under way fails "Request cancelled"
//   fetch_cancel_body {rid} -> null
//
// The page chooses what a page may choose in a browser: a request with a
// header a browser keeps for itself (Host, the framing headers, Proxy-*,
// Sec-* ...) or a method other than GET, HEAD, POST, PUT, DELETE, PATCH and
// OPTIONS is refused before anything is sent.
//
// A send has a limit on its whole time, the one limit that ends a slow
// answer or a stalled body (the page ends its own requests sooner, at their
// own limits); a request that is never sent, or whose answer is never read
// to its end, is dropped after a while, so neither holds memory for good.
// A failed send names its kind in its text ("DNS ...", "cannot connect",
// "timed out", "TLS ...": see base::CurlEasy::describe).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "permissions.h"

namespace shell {

struct HttpPluginOptions {
  // Tests only: a trust anchor file and connect-to entries that send a
  // scoped host name to a loopback double. Empty in the program.
  std::string ca_file;
  std::vector<std::string> connect_to;
  // The longest one send may take, start to end, however slowly the
  // service answers: longer than any request of the page may last.
  long total_timeout_ms = 10 * 60 * 1000;
  // A request left unsent, or an answer left unread, for this long is dropped.
  long idle_ms = 2 * 60 * 1000;
  // The cloud service's credentials stay on this side: every https request
  // to `credential_host` carries "Authorization" with the value `credential`
  // gives (none when it gives ""), and an Authorization header of the page's
  // own is dropped there. Requests to any other host are left as they are.
  // When the service answers 401, `credential(true)` reads the value afresh
  // and, when it changed, the request is sent once more with it;
  // `credential(false)` may give a value read a little earlier.
  std::string credential_host;
  std::function<std::string(bool fresh)> credential;
};

class HttpPlugin {
 public:
  explicit HttpPlugin(HttpPluginOptions options = {});
  ~HttpPlugin();

  // The answer is JSON, except for fetch_read_body, whose bytes are put in
  // `bytes` (and the JSON left null).
  base::Json call(const std::string& command, const base::Json& args, const std::vector<ScopeRecord>& scopes,
                  std::string* bytes);

  // The largest body one answer is buffered for.
  static constexpr std::size_t kMaxBody = 256u * 1024 * 1024;
  static constexpr std::size_t kBodyPiece = 1024 * 1024;

  struct Request;

 private:
  std::uint64_t fetch(const base::Json& args, const std::vector<ScopeRecord>& scopes);
  base::Json send(std::uint64_t rid);
  // The status of one exchange, or the failure's text.
  struct Outcome {
    bool answered = false;
    long status = 0;
    std::string failure;
  };
  Outcome exchange(Request& request, const std::string& authorization);
  std::string read_body(std::uint64_t rid);
  void cancel(std::uint64_t rid);
  std::shared_ptr<Request> find(std::uint64_t rid);
  // Drops the requests idle for too long; mutex_ held.
  void drop_idle();

  HttpPluginOptions options_;
  std::mutex mutex_;
  std::uint64_t next_rid_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Request>> requests_;
};

}  // namespace shell
