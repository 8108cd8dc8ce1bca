// Originals and covers from the platforms' content delivery networks, turned
// into managed files. A downloaded file only survives if the transaction that
// records it commits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "cdn/policy.h"
#include "db/sqlite.h"
#include "app/app.h"

namespace cdn {

inline constexpr std::uint64_t kOriginalLimit = 1073741824;  // 1 GiB
inline constexpr std::uint64_t kCoverLimit = 10485760;       // 10 MiB
inline constexpr std::uint64_t kCoverTrialLimit = 524288;    // first try of a video rendition as a cover
inline constexpr std::size_t kSniffBytes = 4096;             // read to decide a file's type

inline constexpr const char* kExpiredLink = "原片链接已过期或不可直连，请打开原作品页用扩展补采原片";

// Owns one file path: dropping it deletes the file (ignoring failures);
// release() hands the path out and disarms it.
class Pending {
 public:
  Pending() = default;
  explicit Pending(std::filesystem::path path) : path_(std::move(path)) {}
  Pending(Pending&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  Pending& operator=(Pending&& other) noexcept;
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  ~Pending();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path release();

 private:
  std::filesystem::path path_;
};

// The types recognised by a file's first bytes.
enum class Kind { Jpeg, Png, Webp, Mp3, Avif, Mp4 };
std::optional<Kind> kind(std::string_view head);

// Ranking key of a media candidate: DASH in bit 63, AV1 in 61, H.265 in 60,
// the bitrate below (missing or unusable: the largest). Lower goes first.
std::uint64_t sort_key(const base::Json& candidate, const std::vector<std::uint64_t>& dash_bitrates);

// Makes sure the asset's wanted media (cover false) or its cover (cover true)
// is a local file and answers the refreshed asset document, or the cover's
// path as text. Takes the database lock itself, never across a download.
base::Json ensure(app::App& app, std::string_view asset_id, bool cover, const NetPolicy& policy = NetPolicy::system());

// The asset document of an id (no row: the database layer's failure).
base::Json doc(db::Conn& conn, std::string_view asset_id);

// The existing local file of a group (-1: the cover, else a media index), or
// none. Needs the database lock.
std::optional<std::filesystem::path> cached(db::Conn& conn, const base::Json& doc, std::int64_t group);

// Downloads one URL into a new managed file of the media folder and hands
// out its guard. `cover` also asks for a ranged request and a JPEG of a video.
Pending download(app::App& app, std::string_view url, bool image_expected, std::uint64_t limit, bool cover,
                 const std::vector<std::string>& hosts, const NetPolicy& policy = NetPolicy::system());

}  // namespace cdn
