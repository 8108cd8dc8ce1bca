// The asset protocol: "http://asset.localhost/<encoded path>" reaches this
// loopback server because the web view sends scheme http to it as its proxy.
// It answers only host asset.localhost, only for files in the asset scope,
// supports Range (media playback and seeking), and requires the per-run
// proxy credentials, which only the web view is given: no other local
// process can read files through it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace shell {

class AssetServer {
 public:
  using Allowed = std::function<bool(const std::filesystem::path&)>;

  // Binds 127.0.0.1 on a free port and starts accepting. `cors_origin` is
  // sent as Access-Control-Allow-Origin so the page may read what it shows.
  AssetServer(Allowed allowed, std::string cors_origin);
  ~AssetServer();
  AssetServer(const AssetServer&) = delete;
  AssetServer& operator=(const AssetServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  std::string proxy_uri() const { return "http://127.0.0.1:" + std::to_string(port_); }

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::string user_, password_;
  std::thread acceptor_;
};

// Pure pieces, for tests.
struct ByteRange {
  std::uint64_t first = 0, last = 0;  // inclusive
};
enum class RangeResult { Whole, Partial, Unsatisfiable };
// One "bytes=" range against a file size; several ranges or another unit
// count as Whole.
RangeResult parse_range(std::string_view header, std::uint64_t size, ByteRange& range);

// The file path of a proxied request target "http://asset.localhost/<enc>",
// or nothing for any other target.
std::optional<std::filesystem::path> asset_target_path(std::string_view target);

std::string media_type_for(const std::filesystem::path& file);

}  // namespace shell
