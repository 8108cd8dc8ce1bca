// One download into the media folder: fetched under a temporary name, typed
// by its first bytes, converted when a JPEG is wanted of an AVIF or a video,
// then moved to its managed name.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/error.h"
#include "base/fd.h"
#include "base/text.h"
#include "base/uuid.h"
#include "cdn/ensure.h"
#include "cdn/fetch.h"
#include "media/managed.h"
#include "media/run.h"

namespace cdn {

namespace fs = std::filesystem;

namespace {

constexpr auto kConvertLimit = std::chrono::seconds(45);

std::uint32_t be32(std::string_view b, std::size_t at) {
  return (std::uint32_t{static_cast<unsigned char>(b[at])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(b[at + 1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(b[at + 2])} << 8) | static_cast<unsigned char>(b[at + 3]);
}

bool at(std::string_view head, std::size_t offset, std::string_view what) {
  return head.size() >= offset + what.size() && head.substr(offset, what.size()) == what;
}

// The head of the file, at most kSniffBytes.
std::string read_head(const fs::path& path) {
  const base::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) base::fail_os(errno);
  std::string head(kSniffBytes, '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    ssize_t n = ::read(file.get(), head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) base::fail_os(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  head.resize(got);
  return head;
}

bool is_image(Kind k) { return k == Kind::Jpeg || k == Kind::Png || k == Kind::Webp || k == Kind::Avif; }

}  // namespace

Pending& Pending::operator=(Pending&& other) noexcept {
  if (this != &other) {
    Pending dropped(std::move(path_));
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

Pending::~Pending() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove(path_, ignored);
}

fs::path Pending::release() {
  fs::path out = std::move(path_);
  path_.clear();
  return out;
}

std::optional<Kind> kind(std::string_view h) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(h[i]); };
  if (h.size() >= 3 && byte(0) == 0xFF && byte(1) == 0xD8 && byte(2) == 0xFF) return Kind::Jpeg;
  if (at(h, 0, std::string_view("\x89PNG\r\n\x1a\n", 8))) return Kind::Png;
  if (h.size() >= 12 && at(h, 0, "RIFF") && at(h, 8, "WEBP")) return Kind::Webp;
  if (at(h, 0, "ID3")) return Kind::Mp3;
  // An MPEG audio frame header: sync bits, a known version, a known layer.
  if (h.size() >= 2 && byte(0) == 0xFF && byte(1) >= 0xE0 && ((byte(1) >> 3) & 3) != 1 && ((byte(1) >> 1) & 3) != 0) {
    return Kind::Mp3;
  }
  if (h.size() >= 16 && at(h, 4, "ftyp")) {
    const std::uint32_t box = be32(h, 0);
    if (box >= 8 && box <= h.size()) {
      bool avif = false, mp4 = false;
      for (std::size_t off = 8; off + 4 <= box; off += 4) {
        if (off == 12) continue;  // the minor version, not a brand
        const std::string_view brand = h.substr(off, 4);
        if (brand == "avif" || brand == "avis") avif = true;
        for (std::string_view known : {"isom", "iso2", "iso4", "iso5", "iso6", "mp41", "mp42", "avc1", "av01", "hev1",
                                       "hvc1", "dash", "M4V "}) {
          if (brand == known) mp4 = true;
        }
      }
      if (avif) return Kind::Avif;
      if (mp4) return Kind::Mp4;
    }
  }
  return std::nullopt;
}

Pending download(app::App& app, std::string_view url, bool image_expected, std::uint64_t limit, bool cover,
                 const std::vector<std::string>& hosts, const NetPolicy& policy) {
  const fs::path folder = app.cache();
  Pending part(folder / (base::uid() + ".part"));

  std::string wanted(url);
  if (wanted.starts_with("http://")) wanted = "https://" + wanted.substr(7);
  fetch(wanted, part.path(), limit, cover, hosts, policy);

  const auto type = kind(read_head(part.path()));
  if (!type) base::fail("无法识别媒体格式");
  const bool accepted = image_expected ? (is_image(*type) || (cover && *type == Kind::Mp4))
                                       : (*type == Kind::Mp3 || *type == Kind::Mp4);
  if (!accepted) base::fail("媒体类型不符");

  const bool convert = *type == Kind::Avif || (cover && *type == Kind::Mp4);
  const char* ext = "jpg";
  switch (*type) {
    case Kind::Png: ext = "png"; break;
    case Kind::Webp: ext = "webp"; break;
    case Kind::Mp3: ext = "mp3"; break;
    case Kind::Mp4: ext = convert ? "jpg" : "mp4"; break;
    case Kind::Jpeg:
    case Kind::Avif: break;
  }
  Pending final_file(media::target(folder, ext));

  if (convert) {
    if (!base::valid_utf8(part.path().native()) || !base::valid_utf8(final_file.path().native())) {
      base::fail("无效路径");
    }
    // A ".jpg" output goes to ffmpeg's image-sequence writer, which would
    // read a "%" in the media folder's name as a number pattern (and a
    // doubled "%%" is only undone when a real pattern follows). "-update 1"
    // makes it write the one image under exactly the name given.
    media::run(app.ffmpeg_path,
               {"-i", part.path().native(), "-frames:v", "1", "-update", "1", final_file.path().native()},
               kConvertLimit);
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(final_file.path(), ec);
    if (ec) base::fail(ec.message());
    if (size > (cover ? kCoverLimit : limit)) base::fail("图片过大");
  } else {
    std::error_code ec;
    fs::rename(part.path(), final_file.path(), ec);
    if (ec) base::fail(ec.message());
    part.release();
  }
  // On the disk before the row that will name it commits.
  media::sync_file(final_file.path());
  media::sync_folder(folder);
  return final_file;
}

}  // namespace cdn
