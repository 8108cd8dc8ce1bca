// The loopback asset server: only with the run's proxy credentials, only
// host asset.localhost, only files in the scope, with byte ranges.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "asset_server.h"
#include "base/crypto.h"
#include "base/url.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A file path as the page puts it in an asset URL.
std::string encode(const std::string& path) { return base::percent_encode_component(path); }

// Each test gets its own server, one file in scope and one beside it that is not. Requests go out
// as hand-written text on raw sockets, so a test can set the target, the Host header and the
// method independently, even to combinations a normal client would not send.
class AssetServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir = std::filesystem::temp_directory_path() / ("asset-server-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The name has to survive percent-encoding: a raw space would split the request line and a raw
    // "#" would start a fragment.
    file = dir / "视频 #1.mp4";
    // The unnamed stream is destroyed at the end of the statement, so the content is flushed to
    // disk before a request reads it.
    std::ofstream(file, std::ios::binary) << content;
    outside = dir / "secret.txt";
    std::ofstream(outside) << "secret";
    // Only this path enters the set. The other file exists too, so its refusal comes from the
    // scope and not from a missing file.
    allowed.insert(file.string());
    // The callback looks at the set when it is called, so a path a test inserts after the server
    // has started still counts.
    server = std::make_unique<shell::AssetServer>(
        [this](const std::filesystem::path& p) { return allowed.count(p.string()) > 0; }, "marrowlake://localhost");
    // Ends with its own line break, so that get() can take it as a whole header line and further
    // headers can be appended to it.
    auth = "Proxy-Authorization: Basic " + base::base64_encode(server->user() + ":" + server->password()) + "\r\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // One request on a fresh connection; the whole answer as text.
  std::string exchange(const std::string& request) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), server->port()});
    asio::write(socket, asio::buffer(request));
    std::string answer;
    boost::system::error_code ec;
    char buffer[4096];
    // Reads until the server closes the connection, so the last request sent must carry
    // "Connection: close"; otherwise the loop would wait on a connection kept open. The bytes are
    // appended before the error is checked, which adds nothing when the read fails with a count of
    // zero.
    for (;;) {
      std::size_t n = socket.read_some(asio::buffer(buffer), ec);
      answer.append(buffer, n);
      if (ec) break;
    }
    return answer;
  }
  std::string get(const std::string& target, const std::string& extra = "", const std::string& host = "asset.localhost",
                  const std::string& method = "GET") {
    // The extra text sits between two header lines, so each header in it must end in a line break.
    // The empty line closes the head.
    return exchange(method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "Connection: close\r\n\r\n");
  }
  static std::string status(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
  static std::string body(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

  // Twenty bytes whose offsets can be read off: digits at 0 to 9, letters at 10 to 19.
  const std::string content = "0123456789abcdefghij";
  std::filesystem::path dir, file, outside;
  std::set<std::string> allowed;
  // Declared after the set its callback reads: members are destroyed in reverse order, so the
  // server goes first.
  std::unique_ptr<shell::AssetServer> server;
  std::string auth;
};

TEST_F(AssetServerTest, AsksForTheProxyCredentialsFirst) {
  const std::string target = "http://asset.localhost/" + encode(file.string());
  auto answer = get(target);
  EXPECT_EQ(status(answer), "HTTP/1.1 407 Proxy Authentication Required");
  EXPECT_NE(answer.find("Proxy-Authenticate: Basic realm=\"asset\""), std::string::npos);
  // Well-formed credentials that are not the server's get the same answer as none. The last
  // request differs only in its header, so the target itself is not what was refused.
  EXPECT_EQ(status(get(target, "Proxy-Authorization: Basic " + base::base64_encode("asset:wrong") + "\r\n")),
            "HTTP/1.1 407 Proxy Authentication Required");
  EXPECT_EQ(status(get(target, auth)), "HTTP/1.1 200 OK");
}

TEST_F(AssetServerTest, ServesOnlyScopedFilesOnItsOwnHost) {
  const std::string target = "http://asset.localhost/" + encode(file.string());
  auto whole = get(target, auth);
  EXPECT_EQ(status(whole), "HTTP/1.1 200 OK");
  EXPECT_EQ(body(whole), content);
  EXPECT_NE(whole.find("Content-Type: video/mp4"), std::string::npos);
  EXPECT_NE(whole.find("Accept-Ranges: bytes"), std::string::npos);
  EXPECT_NE(whole.find("Access-Control-Allow-Origin: marrowlake://localhost"), std::string::npos);

  // The rows carry valid credentials, so each refusal has another cause: a file out of scope, a
  // ".." path that would normalise to the allowed file, a foreign host in both target and Host or
  // in Host alone, a target without scheme and host, a path that is not absolute, and a method
  // other than reading.
  struct Case {
    std::string target, host, method, status;
  } refused[] = {
      {"http://asset.localhost/" + encode(outside.string()), "asset.localhost", "GET", "HTTP/1.1 403 Forbidden"},
      {"http://asset.localhost/" + encode((dir / "x" / ".." / file.filename()).string()), "asset.localhost", "GET",
       "HTTP/1.1 403 Forbidden"},
      {"http://example.com/" + encode(file.string()), "example.com", "GET", "HTTP/1.1 403 Forbidden"},
      {target, "example.com", "GET", "HTTP/1.1 403 Forbidden"},
      {"/" + encode(file.string()), "asset.localhost", "GET", "HTTP/1.1 403 Forbidden"},
      {"http://asset.localhost/relative", "asset.localhost", "GET", "HTTP/1.1 403 Forbidden"},
      {target, "asset.localhost", "POST", "HTTP/1.1 405 Method Not Allowed"},
  };
  for (const auto& c : refused) EXPECT_EQ(status(get(c.target, auth, c.host, c.method)), c.status) << c.target;

  // A path through a link to an allowed file reaches that file, and only it.
  std::filesystem::create_directory_symlink(dir, dir / "link");
  // The set holds only the direct path, so this succeeds only if the link is resolved before the
  // scope is asked.
  EXPECT_EQ(body(get("http://asset.localhost/" + encode((dir / "link" / file.filename()).string()), auth)), content);
  EXPECT_EQ(status(get("http://asset.localhost/" + encode((dir / "link" / "secret.txt").string()), auth)),
            "HTTP/1.1 403 Forbidden");

  // Allowed but gone: not found.
  allowed.insert((dir / "gone.mp4").string());
  // Being in scope comes first and existence second: the answer is 404 here, where a path outside
  // the set gets 403.
  EXPECT_EQ(status(get("http://asset.localhost/" + encode((dir / "gone.mp4").string()), auth)), "HTTP/1.1 404 Not Found");
}

TEST_F(AssetServerTest, AnswersByteRanges) {
  const std::string target = "http://asset.localhost/" + encode(file.string());
  // With 20 bytes, "-5" means the last five, 20 - 5 = 15 up to 19, and "18-100" is cut at 19. A
  // start of 20 is already past the end, hence 416 with only the size. Several ranges, another
  // unit or a reversed range are ignored and the whole file is sent. An empty content_range skips
  // the header check.
  struct Case {
    std::string range, status, body, content_range;
  } cases[] = {
      {"bytes=0-3", "HTTP/1.1 206 Partial Content", "0123", "bytes 0-3/20"},
      {"bytes=10-", "HTTP/1.1 206 Partial Content", "abcdefghij", "bytes 10-19/20"},
      {"bytes=-5", "HTTP/1.1 206 Partial Content", "fghij", "bytes 15-19/20"},
      {"bytes=18-100", "HTTP/1.1 206 Partial Content", "ij", "bytes 18-19/20"},
      {"bytes=20-", "HTTP/1.1 416 Range Not Satisfiable", "", "bytes */20"},
      {"bytes=0-1,4-5", "HTTP/1.1 200 OK", content, ""},
      {"items=0-1", "HTTP/1.1 200 OK", content, ""},
      {"bytes=5-2", "HTTP/1.1 200 OK", content, ""},
  };
  for (const auto& c : cases) {
    auto answer = get(target, auth + "Range: " + c.range + "\r\n");
    EXPECT_EQ(status(answer), c.status) << c.range;
    EXPECT_EQ(body(answer), c.body) << c.range;
    if (!c.content_range.empty()) {
      EXPECT_NE(answer.find("Content-Range: " + c.content_range + "\r\n"), std::string::npos) << c.range;
    }
  }
  // HEAD reports the status the same GET would have, but sends no body.
  auto head = get(target, auth + "Range: bytes=0-3\r\n", "asset.localhost", "HEAD");
  EXPECT_EQ(status(head), "HTTP/1.1 206 Partial Content");
  EXPECT_EQ(body(head), "");
}

TEST_F(AssetServerTest, ItsSocketsAreNotInheritedByChildren) {
  // The listening socket is the one bound to the server's port.
  int listening = -1;
  // The server runs inside the test process, so its socket is among the process's own descriptors.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_in address{};
    socklen_t length = sizeof address;
    // The call fails for descriptors that are not sockets, which skips them. No request has been
    // made in this test, so no accepted connection shares the port.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET &&
        ntohs(address.sin_port) == server->port())
      listening = fd;
  }
  ASSERT_GE(listening, 0);
  // With this flag the kernel closes the descriptor on exec, so a started program cannot keep the
  // port occupied.
  EXPECT_TRUE(::fcntl(listening, F_GETFD) & FD_CLOEXEC);
}

TEST_F(AssetServerTest, KeepsAConnectionForSeveralRequests) {
  const std::string target = "http://asset.localhost/" + encode(file.string());
  // Has no "Connection: close", and HTTP/1.1 then keeps the connection open; the second request
  // has it, which lets exchange() finish.
  std::string one = "GET " + target + " HTTP/1.1\r\nHost: asset.localhost\r\n" + auth + "Range: bytes=0-1\r\n\r\n";
  std::string two = "GET " + target + " HTTP/1.1\r\nHost: asset.localhost\r\n" + auth +
                    "Range: bytes=2-3\r\nConnection: close\r\n\r\n";
  auto answer = exchange(one + two);
  // The first body, "01", must be followed directly by the next status line: both answers came
  // over one connection, in order, with no stray bytes between.
  EXPECT_NE(answer.find("\r\n\r\n01HTTP/1.1 206"), std::string::npos) << answer;
  EXPECT_EQ(answer.substr(answer.size() - 2), "23");
}

}  // namespace
