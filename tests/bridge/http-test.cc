// The HTTP layer on its own: request heads and bodies as the routes see them,
// and the exact shape of the two answers.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "bridge/http.h"
#include "bridge_fixture.h"

namespace {

using bridge::Request;
using bridgetest::Json;
using bridgetest::parse_response;

// A connection whose input is a fixed byte string, handed out in small pieces
// so the parser sees every split.
class MemoryTransport : public bridge::Transport {
 public:
  // With the default piece of 7, "POST / HTTP/1.1" arrives as "POST / ", "HTTP/1." and then "1"
  // with the line end, so no token or line break is sure to come whole.
  explicit MemoryTransport(std::string input, std::size_t piece = 7) : input_(std::move(input)), piece_(piece) {}
  std::size_t read_some(char* data, std::size_t size, boost::system::error_code& ec) override {
    ec = {};
    // The smallest of the three wins. at_ never passes input_.size(), so the subtraction cannot
    // wrap, and once the input is used up n is 0 with ec clear, which stands for a client that has
    // closed its side.
    std::size_t n = std::min({size, piece_, input_.size() - at_});
    std::copy_n(input_.data() + at_, n, data);
    at_ += n;
    return n;
  }
  std::size_t write_some(const char* data, std::size_t size, boost::system::error_code& ec) override {
    ec = {};
    // Takes everything offered in one go and appends it, so output holds the interim and final
    // answers in the order they were sent.
    output.append(data, size);
    return size;
  }
  std::string output;

 private:
  std::string input_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

// Seconds are counted from the clock's epoch. Tests that do not look at the date pass 0.
std::chrono::system_clock::time_point at(std::int64_t seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

TEST(BridgeHttp, DatesAreImfFixdateInEnglish) {
  EXPECT_EQ(bridge::http_date(at(784111777)), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(bridge::http_date(at(1797390279)), "Wed, 16 Dec 2026 03:04:39 GMT");
}

TEST(BridgeHttp, AnswersCarryOnlyTheirOwnHeaders) {
  // The third argument is the HTTP version as a two-digit number: 11 for HTTP/1.1 and, further
  // down, 10 for HTTP/1.0.
  auto ok = parse_response(bridge::answer_bytes(true, R"({"id":"x"})", 11, at(784111777)));
  ASSERT_TRUE(ok.complete);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"id":"x"})");
  std::vector<std::string> names;
  for (const auto& [name, value] : ok.headers) names.push_back(name);
  // Comparing the whole list fixes the order as well as the names, so an added header fails here
  // too.
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Date", "Server", "Content-Length", "Connection"}));
  EXPECT_EQ(ok.values("Content-Type")[0], "text/plain; charset=UTF-8");
  EXPECT_EQ(ok.values("Date")[0], "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(ok.values("Connection")[0], "close");

  auto refused = parse_response(bridge::answer_bytes(false, bridge::kRefusal, 11, at(0)));
  EXPECT_TRUE(refused.refused());
}

TEST(BridgeHttp, LongAnswersAreChunkedForHttp11Only) {
  // The two sizes sit on either side of the switch: 32767 bytes still go out with a
  // Content-Length, 32768 are chunked.
  std::string just_below(32767, 'a'), long_body(32768, 'b');
  auto small = parse_response(bridge::answer_bytes(true, just_below, 11, at(0)));
  EXPECT_EQ(small.values("Content-Length"), std::vector<std::string>{"32767"});
  auto chunked = parse_response(bridge::answer_bytes(true, long_body, 11, at(0)));
  EXPECT_EQ(chunked.values("Transfer-Encoding"), std::vector<std::string>{"chunked"});
  EXPECT_TRUE(chunked.values("Content-Length").empty());
  EXPECT_EQ(chunked.body, long_body);
  // HTTP/1.0 has no chunked coding, so the same 32768 bytes must go out with a plain length. The
  // raw text is searched here, and rfind from position 0 tests for a prefix.
  std::string old = bridge::answer_bytes(true, long_body, 10, at(0));
  EXPECT_EQ(old.rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
  EXPECT_NE(old.find("Content-Length: 32768\r\n"), std::string::npos);
  EXPECT_EQ(old.find("chunked"), std::string::npos);
}

TEST(BridgeHttp, HeadersAreCountedWithoutRegardToCase) {
  Request r;
  // The two tokens differ only in the case of their names and carry equal values, so it is the
  // count that makes them a duplicate, not a conflict between values.
  r.headers = {{"host", "a"}, {"X-Bridge-Token", "t"}, {"x-bridge-token", "t"}};
  EXPECT_EQ(bridge::header(r, "Host"), "a");
  EXPECT_EQ(bridge::single_header(r, "HOST"), "a");
  try {
    bridge::header(r, "X-Bridge-Token");
    // FAIL returns from the test, so a call that throws nothing cannot slip through to the checks
    // below.
    FAIL();
  } catch (const base::Failure& f) {
    EXPECT_STREQ(f.what(), "Duplicate bridge header");
  }
  // For the same duplicate, single_header gives no value where header throws. A caller picks
  // between them by whether the header is required.
  EXPECT_EQ(bridge::single_header(r, "X-Bridge-Token"), std::nullopt);
  try {
    bridge::header(r, "Origin");
    FAIL();
  } catch (const base::Failure& f) {
    EXPECT_STREQ(f.what(), "Missing bridge header");
  }
}

TEST(BridgeHttp, BodiesAreReadUpToTheirLimitAndNoFurther) {
  struct Case {
    std::size_t size;
    bool fits;
  };
  for (Case c : {Case{0, true}, Case{100, true}, Case{101, false}, Case{5000, false}}) {
    std::string data(c.size, 'x');
    std::size_t handed_out = 0;
    Request r;
    // handed_out is captured by reference, so after the call it tells how much read_body really
    // pulled. At the end of the data the reader returns 0.
    r.body = [&](char* out, std::size_t size) {
      std::size_t n = std::min(size, data.size() - handed_out);
      std::copy_n(data.data() + handed_out, n, out);
      handed_out += n;
      return n;
    };
    if (c.fits) {
      EXPECT_EQ(bridge::read_body(r, 100, "too large"), data);
    } else {
      EXPECT_THROW(bridge::read_body(r, 100, "too large"), base::Failure);
      // With a limit of 100, the 101st byte is what tells a full body from one that is too long.
      // Of the 5000-byte body, 4899 bytes stay unread.
      EXPECT_EQ(handed_out, 101u) << "reads one byte past the limit, no more";
    }
  }
}

// Runs one connection; the route stub records what it saw and reads the body.
struct Seen {
  Request head;
  std::string body;
  bool called = false;
};
std::string run(const std::string& input, Seen& seen, bool read = true) {
  MemoryTransport transport(input);
  bridge::handle_connection(transport, [&](Request& r) -> Json {
    // Set before the body is read, so a test can tell a route that failed while reading from one
    // that was never reached.
    seen.called = true;
    // Only the plain fields are copied. head.body stays unset, and tests look at Seen::body
    // instead.
    seen.head.method = r.method;
    seen.head.target = r.target;
    seen.head.headers = r.headers;
    seen.head.content_length = r.content_length;
    if (read) seen.body = bridge::read_body(r, 1 << 20, "too large");
    return Json{{"ok", true}};
  });
  return transport.output;
}

TEST(BridgeHttp, RequestHeadsReachTheRouteAsSent) {
  Seen seen;
  auto out = run(
      "POST /bridge/v1/capture?x=1 HTTP/1.1\r\nHost: 127.0.0.1:17865\r\nX-Bridge-Token: a\r\nx-bridge-token: a\r\n"
      "Content-Length: 5\r\n\r\nhello",
      seen);
  ASSERT_TRUE(seen.called);
  EXPECT_EQ(seen.head.method, "POST");
  EXPECT_EQ(seen.head.target, "/bridge/v1/capture?x=1");
  // Host, both tokens and Content-Length: repeated headers stay separate entries, without which
  // header could not notice a duplicate.
  EXPECT_EQ(seen.head.headers.size(), 4u);
  EXPECT_EQ(seen.head.content_length, 5u);
  EXPECT_EQ(seen.body, "hello");
  EXPECT_EQ(parse_response(out).body, R"({"ok":true})");
}

TEST(BridgeHttp, ChunkedAndShortBodies) {
  Seen chunked;
  run("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", chunked);
  EXPECT_EQ(chunked.body, "abcde");
  EXPECT_EQ(chunked.head.content_length, std::nullopt);

  // A client that stops short of its length: the route gets what came.
  Seen shorter;
  auto out = run("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabcde", shorter);
  EXPECT_EQ(shorter.body, "abcde");
  // The announced length stays 10 although 5 bytes came, so a route that needs the whole body has
  // to compare the two itself.
  EXPECT_EQ(shorter.head.content_length, 10u);
  EXPECT_EQ(parse_response(out).status, 200);

  // Chunks without the last, empty one: the body never ended, and reading it
  // fails instead of handing out what came.
  Seen cut;
  out = run("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n", cut);
  // The route was entered and the failure came out of read_body inside it, yet the client still
  // gets an ordinary refusal.
  EXPECT_TRUE(cut.called);
  EXPECT_TRUE(parse_response(out).refused());
}

TEST(BridgeHttp, ContinueIsSentOnlyWhenTheBodyIsWanted) {
  std::string input = "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi";
  Seen read;
  auto out = run(input, read);
  // The interim answer must come before the final one, as a client that sent Expect may hold back
  // its body until it sees it.
  EXPECT_EQ(out.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(read.body, "hi");
  Seen ignored;
  out = run(input, ignored, /*read=*/false);
  EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

TEST(BridgeHttp, MalformedOrSilentConnections) {
  Seen seen;
  EXPECT_EQ(run("", seen), "");  // closed before a request: nothing to answer
  EXPECT_FALSE(seen.called);
  // In turn: no valid request line, a header without a colon, two lengths that disagree, and a
  // head that breaks off. Unlike the empty connection above, each has sent something and so gets
  // an answer.
  for (std::string bad : {"NOT HTTP\r\n\r\n", "GET / HTTP/1.1\r\nBad Header\r\n\r\n",
                          "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
                          "GET / HTTP/1.1\r\nHost: 127.0.0.1"}) {
    Seen none;
    auto answer = parse_response(run(bad, none));
    EXPECT_TRUE(answer.refused()) << bad;
    EXPECT_FALSE(none.called) << bad;
  }
}

TEST(BridgeHttp, LongWorkTitlesStillParse) {
  // An 8 KiB title written out in percent-encoding is three times as long.
  Seen seen;
  std::string title(3 * 8192, 'A');
  run("POST / HTTP/1.1\r\nX-Work-Title: " + title + "\r\nContent-Length: 0\r\n\r\n", seen);
  EXPECT_TRUE(seen.called);
  Seen too_long;
  // Together the two requests bracket the limit on a head: one with a 24576-byte title passes, one
  // with a 70000-byte header value is refused before the route runs.
  auto answer = parse_response(run("GET / HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", too_long));
  EXPECT_TRUE(answer.refused());
  EXPECT_FALSE(too_long.called);
}

TEST(BridgeHttp, ARouteFailureOfAnyKindIsTheOneRefusal) {
  for (int kind = 0; kind < 3; ++kind) {
    MemoryTransport transport("GET / HTTP/1.1\r\n\r\n");
    // Nothing thrown by a route may leave handle_connection, whatever its type, as it would end
    // this test instead of giving an answer.
    bridge::handle_connection(transport, [kind](Request&) -> Json {
      if (kind == 0) base::fail("Pairing");
      if (kind == 1) throw std::logic_error("bug");
      return Json::parse("1").at("missing");  // a library exception
    });
    EXPECT_TRUE(parse_response(transport.output).refused()) << kind;
  }
}

}  // namespace
