// The bridge's HTTP layer: one request per connection, read with Beast's
// parser over any byte transport, answered 200 with JSON text or 403 with the
// one refusal text, then closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/system/error_code.hpp>

#include "base/json.h"
#include "bridge/store_stream.h"

namespace bridge {

// The body of every refused request, whatever the reason.
inline constexpr std::string_view kRefusal = "Bridge request rejected";

// One accepted connection as the HTTP layer sees it.
class Transport {
 public:
  virtual ~Transport() = default;
  // Reads some bytes; 0 without an error at the end of the stream.
  virtual std::size_t read_some(char* data, std::size_t size, boost::system::error_code& ec) = 0;
  virtual std::size_t write_some(const char* data, std::size_t size, boost::system::error_code& ec) = 0;
  // The request head is complete; from now on only the idle time counts.
  virtual void head_done() {}
  // What is written from now on is the answer, and finish() follows it.
  virtual void answer_follows() {}
  // The answer has been written (or could not be): close gracefully.
  virtual void finish() {}
};

// One request: its head as received, and its body as a stream that is read
// only by the route that wants it.
struct Request {
  std::string method;  // as sent ("GET", "POST", ...)
  std::string target;  // the whole request target, query included
  std::vector<std::pair<std::string, std::string>> headers;  // every field, in order, names as sent
  std::optional<std::uint64_t> content_length;                // as the server read it
  StreamReader body;  // null reads as an empty body
};

// The value of the only header of that name (ASCII case ignored). Fails with
// "Missing bridge header" when there is none and "Duplicate bridge header"
// when there are several.
std::string_view header(const Request& request, std::string_view name);

// The value when exactly one header of that name is present, else nothing.
std::optional<std::string_view> single_header(const Request& request, std::string_view name);

// The whole body, read through a reader bounded at limit + 1 bytes; more than
// `limit` bytes fails with `too_large`. A read failure passes up.
std::string read_body(Request& request, std::size_t limit, const char* too_large);

// Answers one request: `serve` returns the JSON reply, or throws for any
// refusal. Nothing escapes; a connection that closes before sending anything
// gets no answer.
using Serve = std::function<base::Json(Request&)>;
void handle_connection(Transport& transport, const Serve& serve);

// The second half of handle_connection, for a head read elsewhere: answers
// the request whose head is in `incoming`, or refuses it when reading the
// head failed with `head_error`.
struct Incoming;
void serve_request(Transport& transport, Incoming& incoming, const boost::system::error_code& head_error,
                   const Serve& serve);

// The bytes of an answer: 200 with the JSON text when `ok`, else 403 with the
// refusal text; Date, Server, and Content-Length or (HTTP/1.1, 32 KiB and
// more) chunked coding.
std::string answer_bytes(bool ok, std::string_view body, unsigned http_version,
                         std::chrono::system_clock::time_point now);

// An HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT", whatever the locale.
std::string http_date(std::chrono::system_clock::time_point t);

}  // namespace bridge
