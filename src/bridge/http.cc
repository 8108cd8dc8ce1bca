/*
 * Carries one HTTP exchange over a Transport. The head is parsed first and copied into a Request;
 * the body is pulled through the same parser and buffer only when the handler asks for it. The
 * handler's JSON, or the refusal text after a failure, is then serialised in full and written
 * before the transport is finished. Parser and buffer are shared between the head and body stages,
 * so both must stay alive until the handler returns.
 */
#include "bridge/http.h"

#include <ctime>
#include <sstream>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>

#include "base/error.h"
#include "bridge/incoming.h"

namespace bridge {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;

// Answers this long go out in chunks to HTTP/1.1 clients.
constexpr std::size_t kChunkedFrom = 32768;
constexpr const char* kServerName = "Marrowlake";

// Beast's synchronous stream concept over a Transport.
class BeastStream {
 public:
  explicit BeastStream(Transport& transport) : transport_(transport) {}

  // Fills only the first non-empty buffer of the sequence; a short read is allowed, and the caller
  // asks again for more.
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      std::size_t n = transport_.read_some(static_cast<char*>(b.data()), b.size(), ec);
      // Transport signals the end as 0 bytes without an error, while Beast expects eof. Without
      // this translation a read loop would see neither progress nor an end.
      if (!ec && n == 0) ec = net::error::eof;
      return n;
    }
    return 0;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) BOOST_THROW_EXCEPTION(boost::system::system_error(ec));
    return n;
  }
  // Writes from the first non-empty buffer only, perhaps just part of it; the count returned tells
  // the caller where to go on.
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::const_buffer b = *it;
      if (b.size() == 0) continue;
      return transport_.write_some(static_cast<const char*>(b.data()), b.size(), ec);
    }
    return 0;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    beast::error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) BOOST_THROW_EXCEPTION(boost::system::system_error(ec));
    return n;
  }

 private:
  Transport& transport_;
};

bool write_all(Transport& transport, std::string_view bytes) {
  while (!bytes.empty()) {
    beast::error_code ec;
    std::size_t n = transport.write_some(bytes.data(), bytes.size(), ec);
    // Zero bytes taken counts as failure, otherwise the loop would spin on a stream that accepts
    // nothing.
    if (ec || n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

// The body of the request being served, read on demand through the parser.
class BodyStream {
 public:
  BodyStream(Transport& transport, BeastStream& stream, beast::flat_buffer& buffer,
             http::request_parser<http::buffer_body>& parser, bool expects_continue)
      : transport_(transport), stream_(stream), buffer_(buffer), parser_(parser), expects_continue_(expects_continue) {}

  // Gives up to `size` body bytes. For a non-zero `size`, 0 means the end of the body; read
  // failures throw instead.
  std::size_t read(char* out, std::size_t size) {
    if (size == 0) return 0;
    while (!ended_ && !parser_.is_done()) {
      // Done on the first read, not when the head arrives, so a request refused on its head alone
      // never invites the body. Clearing the flag keeps it to one interim reply.
      if (expects_continue_) {
        // The client waits for leave to send its body.
        expects_continue_ = false;
        if (!write_all(transport_, "HTTP/1.1 100 Continue\r\n\r\n")) base::fail("Connection lost");
      }
      auto& body = parser_.get().body();
      body.data = out;
      body.size = size;
      beast::error_code ec;
      http::read(stream_, buffer_, parser_, ec);
      // The parser writes straight into the caller's memory and leaves the unused room in
      // body.size: with size 16384 and 16000 left, 384 bytes arrived.
      std::size_t got = size - body.size;
      // Only says that the caller's buffer is full while more body may follow, which is the normal
      // case for a long body.
      if (ec == http::error::need_buffer) ec = {};
      if (ec == http::error::partial_message) {
        // A chunked body has no other end than its last chunk: one cut off
        // before it is incomplete, never a shorter body.
        if (parser_.chunked()) base::fail("Incomplete body");
        // A client that stops short of its stated length ends the body there;
        // the route compares what it got with what was announced.
        ended_ = true;
        ec = {};
      }
      if (ec) base::fail(ec.message());
      // A read can consume framing, such as a chunk header, without yielding body bytes. Returning
      // 0 then would look like the end, so the loop reads on.
      if (got > 0) return got;
    }
    return 0;
  }

 private:
  Transport& transport_;
  BeastStream& stream_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::buffer_body>& parser_;
  bool expects_continue_;
  // Set when the body stops short of its stated length. The parser never becomes done in that
  // case, so this is what makes later reads return 0.
  bool ended_ = false;
};

}  // namespace

std::optional<std::string_view> single_header(const Request& request, std::string_view name) {
  std::optional<std::string_view> found;
  for (const auto& [key, value] : request.headers) {
    if (!beast::iequals(key, name)) continue;
    if (found) return std::nullopt;
    found = value;
  }
  return found;
}

std::string_view header(const Request& request, std::string_view name) {
  std::optional<std::string_view> found;
  for (const auto& [key, value] : request.headers) {
    if (!beast::iequals(key, name)) continue;
    if (found) base::fail("Duplicate bridge header");
    found = value;
  }
  if (!found) base::fail("Missing bridge header");
  return *found;
}

std::string read_body(Request& request, std::size_t limit, const char* too_large) {
  std::string body;
  if (!request.body) return body;
  char chunk[16384];
  while (body.size() <= limit) {
    // One byte past the limit tells an exact fit from an overrun. With a limit of 10 and 10 bytes
    // read, want is 1: a further byte makes the size 11 and fails below, none means the body
    // fitted.
    std::size_t want = std::min(sizeof chunk, limit + 1 - body.size());
    std::size_t got = request.body(chunk, want);
    if (got == 0) break;
    body.append(chunk, got);
  }
  if (body.size() > limit) base::fail(too_large);
  return body;
}

std::string http_date(std::chrono::system_clock::time_point t) {
  // Fixed English names, because strftime would take them from the current locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
                kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

std::string answer_bytes(bool ok, std::string_view body, unsigned http_version,
                         std::chrono::system_clock::time_point now) {
  unsigned version = http_version == 10 ? 10 : 11;
  http::response<http::string_body> res{ok ? http::status::ok : http::status::forbidden, version};
  res.set(http::field::content_type, "text/plain; charset=UTF-8");
  res.set(http::field::date, http_date(now));
  res.set(http::field::server, kServerName);
  res.body().assign(body.data(), body.size());
  // HTTP/1.0 has no chunked coding, so a 32768-byte body goes out with Content-Length there but in
  // chunks to HTTP/1.1; 32767 bytes get Content-Length in both.
  if (version == 11 && body.size() >= kChunkedFrom) {
    res.chunked(true);
  } else {
    res.content_length(body.size());
  }
  // One request per connection.
  res.keep_alive(false);
  // Streaming the message applies the chunk framing as well, so the returned bytes can be written
  // unchanged.
  std::ostringstream out;
  out << res;
  return std::move(out).str();
}

void serve_request(Transport& transport, Incoming& incoming, const boost::system::error_code& head_error,
                   const Serve& serve) {
  auto& parser = incoming.parser;
  bool ok = false;
  std::string reply;
  // Stands when the head could not be read, so that refusal goes out as HTTP/1.1.
  unsigned version = 11;
  if (!head_error) {
    transport.head_done();
    const auto& head = parser.get();
    version = head.version();
    Request request;
    request.method = std::string(head.method_string());
    request.target = std::string(head.target());
    for (const auto& field : head) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    if (auto length = parser.content_length()) request.content_length = *length;
    auto expect = single_header(request, "Expect");
    // HTTP/1.0 clients get no interim reply, and neither does a request with several Expect
    // fields, since single_header then gives nothing.
    bool expects_continue = version == 11 && expect && beast::iequals(*expect, "100-continue");
    BeastStream stream(transport);
    BodyStream body(transport, stream, incoming.buffer, parser, expects_continue);
    // Refers to a local of this block: the handler must not keep the reader, or a copy of the
    // Request, after it returns.
    request.body = [&body](char* out, std::size_t size) { return body.read(out, size); };
    try {
      // Serialised before `ok` is set and before anything of the answer is written, so a failure
      // in the handler or in dump_json still yields a complete refusal.
      reply = base::dump_json(serve(request));
      ok = true;
    } catch (...) {
      // Every failure looks the same from outside; the reason stays here.
      ok = false;
    }
  }
  transport.answer_follows();
  try {
    write_all(transport, answer_bytes(ok, ok ? std::string_view(reply) : kRefusal, version,
                                      std::chrono::system_clock::now()));
  } catch (...) {
    // A client that went away is not our concern.
  }
  transport.finish();
}

void handle_connection(Transport& transport, const Serve& serve) {
  BeastStream stream(transport);
  Incoming incoming;
  beast::error_code ec;
  // May read past the head; the surplus stays in incoming.buffer, where the body reads start.
  // Hence the whole Incoming is handed on.
  http::read_header(stream, incoming.buffer, incoming.parser, ec);
  // Reported only when the stream ends before any byte of a request. A head cut off midway gives
  // another error and is answered with the refusal.
  if (ec == http::error::end_of_stream) {
    transport.finish();
    return;  // closed without a request
  }
  serve_request(transport, incoming, ec, serve);
}

}  // namespace bridge
