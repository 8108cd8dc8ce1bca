/*
 * Serves local files over HTTP on a loopback port to a client that uses it as its proxy. The
 * constructor makes the credentials, binds the port and starts one accept thread, which hands each
 * connection to a detached thread running serve. There a request passes the credential, method,
 * target, host and scope checks in turn before its file is opened and sent, whole or as one byte
 * range. Those threads share one Impl through shared_ptr, so it outlives the AssetServer while a
 * connection is still open. Its settings are filled in before the accept thread starts and only
 * read afterwards, so they need no lock.
 */
#include "asset_server.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cerrno>
#include <optional>
#include <system_error>

#include "base/crypto.h"
#include "base/text.h"
#include "base/url.h"
#include "base/uuid.h"

namespace shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kAssetHost = "asset.localhost";
constexpr std::size_t kHeaderLimit = 16 * 1024;
// Upper bound of one read from the file, so the memory a connection uses does not grow with the
// size of the file.
constexpr std::size_t kPiece = 256 * 1024;

// Accepts plain decimal digits only: no sign, no blanks, not empty. The limit of 19 digits is the
// overflow check, since the largest such number, 9999999999999999999, still fits in 64 bits while
// 20 digits may not.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

// Writes `range` only when it returns Partial; the caller relies on its own values surviving the
// other results. A header it cannot read counts as Whole, so the client gets the full file instead
// of an error. With size 1000, "bytes=100-5000" gives 100 to 999, "bytes=-200" gives 800 to 999,
// and "bytes=1000-" is Unsatisfiable.
RangeResult parse_range(std::string_view header, std::uint64_t size, ByteRange& range) {
  constexpr std::string_view unit = "bytes=";
  if (header.substr(0, unit.size()) != unit) return RangeResult::Whole;
  std::string_view range_set = header.substr(unit.size());
  if (range_set.find(',') != std::string_view::npos) return RangeResult::Whole;
  auto dash = range_set.find('-');
  if (dash == std::string_view::npos) return RangeResult::Whole;
  std::string_view a = base::trim(range_set.substr(0, dash)), b = base::trim(range_set.substr(dash + 1));
  if (a.empty()) {  // the last N bytes
    auto n = parse_number(b);
    if (!n) return RangeResult::Whole;
    if (*n == 0 || size == 0) return RangeResult::Unsatisfiable;
    // A suffix longer than the file means all of it: "bytes=-500" on 200 bytes gives 0 to 199. The
    // size of 0 was turned away above, so size - 1 cannot wrap.
    range.first = *n >= size ? 0 : size - *n;
    range.last = size - 1;
    return RangeResult::Partial;
  }
  auto first = parse_number(a);
  if (!first) return RangeResult::Whole;
  std::optional<std::uint64_t> last;
  if (!b.empty()) {
    last = parse_number(b);
    if (!last || *last < *first) return RangeResult::Whole;
  }
  // This also catches every start in an empty file, which keeps size - 1 below from wrapping.
  if (*first >= size) return RangeResult::Unsatisfiable;
  range.first = *first;
  range.last = last && *last < size ? *last : size - 1;
  return RangeResult::Partial;
}

std::optional<std::filesystem::path> asset_target_path(std::string_view target) {
  constexpr std::string_view prefix = "http://";
  if (target.size() < prefix.size() || base::ascii_lower(target.substr(0, prefix.size())) != prefix) return std::nullopt;
  std::string_view rest = target.substr(prefix.size());
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string authority = base::ascii_lower(rest.substr(0, slash));
  if (authority != kAssetHost && authority != std::string(kAssetHost) + ":80") return std::nullopt;
  std::string_view encoded = rest.substr(slash + 1);
  // Cut the query and fragment before decoding, so that an encoded %3F or %23 stays part of the
  // file name.
  encoded = encoded.substr(0, encoded.find_first_of("?#"));
  std::string path = base::percent_decode(encoded);
  // A NUL must be refused because open() takes a C string and would stop there, reading a
  // different path from the one the scope check saw.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return std::nullopt;
  return std::filesystem::path(path);
}

// Goes by the last extension alone, in any letter case: "CLIP.MP4" gives video/mp4. The content is
// not looked at, and an unknown or missing extension gives the generic binary type.
std::string media_type_for(const std::filesystem::path& file) {
  static const std::pair<std::string_view, std::string_view> types[] = {
      {".mp4", "video/mp4"},   {".m4v", "video/mp4"},   {".mov", "video/quicktime"}, {".webm", "video/webm"},
      {".mkv", "video/x-matroska"}, {".m4a", "audio/mp4"}, {".mp3", "audio/mpeg"},   {".aac", "audio/aac"},
      {".wav", "audio/wav"},   {".ogg", "audio/ogg"},   {".opus", "audio/ogg"},      {".flac", "audio/flac"},
      {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"}, {".png", "image/png"},       {".webp", "image/webp"},
      {".gif", "image/gif"},   {".avif", "image/avif"}, {".heic", "image/heic"},     {".bmp", "image/bmp"},
  };
  std::string ext = base::ascii_lower(file.extension().string());
  for (const auto& [suffix, type] : types)
    if (ext == suffix) return std::string(type);
  return "application/octet-stream";
}

struct AssetServer::Impl {
  // Called from the connection threads, possibly from several at once, so the callable must allow
  // that.
  Allowed allowed;
  std::string cors_origin;
  std::string expected_authorization;
  // Never run: all socket work here is blocking, and the context only backs the sockets. It must
  // stay declared before `acceptor`, which is built from it.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::atomic<bool> stopping{false};

  void serve(tcp::socket socket);

  // A file is served when the scope holds its path as given or, for a path
  // written through a link, the file it really is (in_scope then puts that
  // real path in `path`, so the file read is the one allowed).
  bool in_scope(std::filesystem::path& path) const {
    if (allowed(path)) return true;
    std::error_code ec;
    // canonical resolves links and fails for a path that does not exist, so a missing file outside
    // the scope is refused and not reported as missing.
    auto real = std::filesystem::canonical(path, ec);
    if (ec || !allowed(real)) return false;
    path = real;
    return true;
  }
};

namespace {

// Throws when the connection breaks; the handler in the connection's thread catches it.
void write_all(tcp::socket& socket, std::string_view bytes) { asio::write(socket, asio::buffer(bytes.data(), bytes.size())); }

// Names and values go out exactly as given, so callers must not pass one that holds a line break.
// The blank line at the end closes the header block.
std::string head(int status, std::string_view reason, const std::vector<std::pair<std::string, std::string>>& headers,
                 bool keep_alive) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  out += keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  out += "\r\n";
  return out;
}

void answer_empty(tcp::socket& socket, int status, std::string_view reason, bool keep_alive,
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
  headers.emplace_back("Content-Length", "0");
  headers.emplace_back("Cache-Control", "no-store");
  write_all(socket, head(status, reason, headers, keep_alive));
}

// The size test comes first because sodium_memcmp reads the same number of bytes from both sides.
// That call takes the same time wherever the bytes differ, so timing does not show how much of a
// guess was right.
bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

void AssetServer::Impl::serve(tcp::socket socket) {
  // Lives outside the loop because a read may take in bytes of the next request as well; they must
  // still be here for the next round. The parser, by contrast, serves one message and is made
  // anew.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kHeaderLimit);
    // Only requests without a body are expected; one that carries a body fails the read, which
    // ends the connection.
    parser.body_limit(0);
    beast::error_code ec;
    http::read(socket, buffer, parser, ec);
    if (ec) return;
    const auto& req = parser.get();
    const bool keep_alive = req.keep_alive();

    auto auth = req[http::field::proxy_authorization];
    // Comes before any look at the target, so a client without the credentials learns nothing
    // about paths. The connection stays open if the client asked for that, letting it repeat the
    // request with credentials.
    if (!same_secret(std::string_view(auth.data(), auth.size()), expected_authorization)) {
      answer_empty(socket, 407, "Proxy Authentication Required", keep_alive,
                   {{"Proxy-Authenticate", "Basic realm=\"asset\""}});
      if (!keep_alive) return;
      continue;
    }
    std::string_view target(req.target().data(), req.target().size());
    auto host = base::ascii_lower(std::string_view(req[http::field::host].data(), req[http::field::host].size()));
    auto path = asset_target_path(target);
    bool head_only = req.method() == http::verb::head;
    // The order of these tests matters: in_scope dereferences `path`, so the test for an empty one
    // must precede it, and it may replace `path` with the resolved file that is then opened.
    if (req.method() != http::verb::get && !head_only) {
      answer_empty(socket, 405, "Method Not Allowed", keep_alive, {{"Allow", "GET, HEAD"}});
    } else if (!path || (host != kAssetHost && host != std::string(kAssetHost) + ":80") || !in_scope(*path)) {
      answer_empty(socket, 403, "Forbidden", keep_alive);
    } else {
      int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
      struct stat st {};
      // fstat asks the open descriptor and not the path, so type and size belong to the very file
      // that is read below.
      if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) ::close(fd);
        answer_empty(socket, 404, "Not Found", keep_alive);
      } else {
        const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
        ByteRange range{0, size ? size - 1 : 0};
        auto range_header = req[http::field::range];
        RangeResult kind = range_header.empty()
                               ? RangeResult::Whole
                               : parse_range(std::string_view(range_header.data(), range_header.size()), size, range);
        std::vector<std::pair<std::string, std::string>> headers = {
            {"Content-Type", media_type_for(*path)},
            {"Accept-Ranges", "bytes"},
            {"Cache-Control", "no-store"},
            {"Access-Control-Allow-Origin", cors_origin},
        };
        if (kind == RangeResult::Unsatisfiable) {
          ::close(fd);
          headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
          answer_empty(socket, 416, "Range Not Satisfiable", keep_alive, headers);
        } else {
          // Both ends are inclusive, hence the + 1: 100 to 199 is 100 bytes. An empty file needs
          // its own case, as its range of 0 to 0 would count as one byte. For Whole, `range` still
          // spans the entire file.
          std::uint64_t length = size == 0 ? 0 : range.last - range.first + 1;
          if (kind == RangeResult::Whole) range.first = 0;
          if (kind == RangeResult::Partial)
            headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                      std::to_string(range.last) + "/" + std::to_string(size));
          headers.emplace_back("Content-Length", std::to_string(length));
          boost::system::error_code wec;
          std::string h = kind == RangeResult::Partial ? head(206, "Partial Content", headers, keep_alive)
                                                       : head(200, "OK", headers, keep_alive);
          // Errors go to `wec` here instead of being thrown, so that a failed write still reaches
          // the close of `fd`.
          asio::write(socket, asio::buffer(h), wec);
          std::string piece(kPiece, '\0');
          // HEAD gets the same headers as GET, Content-Length included, but no bytes.
          std::uint64_t offset = range.first, left = head_only ? 0 : length;
          while (!wec && left > 0) {
            // A body of 600 KiB goes out as pieces of 256, 256 and 88 KiB. A read may return less
            // than asked; the offset and the remainder advance by what really came.
            ssize_t n = ::pread(fd, piece.data(), std::min<std::uint64_t>(left, kPiece), static_cast<off_t>(offset));
            if (n <= 0) {
              wec = asio::error::eof;  // the file shrank: the answer cannot be completed
              break;
            }
            asio::write(socket, asio::buffer(piece.data(), static_cast<std::size_t>(n)), wec);
            offset += n;
            left -= n;
          }
          ::close(fd);
          // Even a keep-alive connection must end here: the client was promised `length` bytes and
          // would take the next answer for the rest of this one.
          if (wec) return;
        }
      }
    }
    if (!keep_alive) return;
  }
}

AssetServer::AssetServer(Allowed allowed, std::string cors_origin) : impl_(std::make_shared<Impl>()) {
  impl_->allowed = std::move(allowed);
  impl_->cors_origin = std::move(cors_origin);
  user_ = "asset";
  std::string secret(24, '\0');
  base::random_bytes(secret.data(), secret.size());
  password_ = base::hex(secret);
  impl_->expected_authorization = "Basic " + base::base64_encode(user_ + ":" + password_);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  // Close-on-exec from the start: the web view's helper processes and the
  // program's children must not inherit the listening socket.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "asset server socket");
  impl_->acceptor.assign(endpoint.protocol(), fd);
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // Binding to port 0 lets the system choose, so the real number is known only after the bind.
  port_ = impl_->acceptor.local_endpoint().port();
  // Captures the shared Impl and not `this`, as do the connection threads, which may outlast the
  // AssetServer.
  acceptor_ = std::thread([impl = impl_] {
    for (;;) {
      int fd = ::accept4(impl->acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      // Tested before the result of accept4, so that the thread ends whether the waking call
      // succeeded or failed.
      if (impl->stopping) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) continue;
      boost::system::error_code ec;
      tcp::socket socket(impl->io);
      socket.assign(tcp::v4(), fd, ec);
      if (ec) {
        ::close(fd);
        continue;
      }
      // One thread per connection: the web view keeps a few open for media.
      std::thread([impl, s = std::move(socket)]() mutable {
        // An exception leaving a thread would terminate the whole program, and a client that hangs
        // up is enough to raise one in write_all.
        try {
          impl->serve(std::move(s));
        } catch (const std::exception&) {
          // A connection that breaks mid-answer ends only itself.
        }
      }).detach();
    }
  });
}

AssetServer::~AssetServer() {
  // Must be set before the connection below; otherwise the thread could take that for an ordinary
  // client and block in accept4 again. Only the accept thread is joined; open connections run on
  // until they end by themselves.
  impl_->stopping = true;
  boost::system::error_code ec;
  // Wake the blocking accept with one connection of our own.
  tcp::socket poke(impl_->io);
  poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  if (acceptor_.joinable()) acceptor_.join();
  // Closed only after the join, while no thread can still be using the descriptor.
  impl_->acceptor.close(ec);
}

}  // namespace shell
