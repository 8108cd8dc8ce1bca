// What the hot folder knows of one file: its kind, its time and its content
// fingerprint.
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "base/crypto.h"
#include "base/error.h"
#include "base/fd.h"
#include "hotfolder/hotfolder.h"

namespace hotfolder {

namespace {

auto constexpr HashChunk = std::size_t{65536};

}  // namespace

std::optional<std::string> media_kind(std::string_view ext) {
  for (std::string_view video : {"mp4", "mov", "m4v", "mkv", "webm"})
    if (ext == video) return "video";
  for (std::string_view audio : {"mp3", "wav", "m4a"})
    if (ext == audio) return "audio";
  for (std::string_view image : {"jpg", "jpeg", "png", "webp"})
    if (ext == image) return "image_note";
  return std::nullopt;
}

MtimeMs mtime_ms(const struct stat& info) {
  // MtimeMs is unsigned, so a negative time would turn into a huge one. The watcher's pass skips
  // files whose time is 0.
  if (info.st_mtim.tv_sec < 0) return 0;
  // 12 s and 345,678,901 ns give 12,345.
  return static_cast<MtimeMs>(info.st_mtim.tv_sec) * 1000 + static_cast<MtimeMs>(info.st_mtim.tv_nsec / 1'000'000);
}

std::string hash_file(const std::filesystem::path& path) {
  // Non-blocking: a FIFO put in the file's place cannot hold the pass.
  base::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) base::fail_os(errno);
  const int fd = file.get();

  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::array<unsigned char, HashChunk> buffer;
  // Counts the bytes actually read, so a file that grows during the reading still meets the limit.
  // Exactly kMaxFileBytes is accepted; one byte more fails.
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      base::fail_os(errno);
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > kMaxFileBytes) base::fail("File too large");
    crypto_hash_sha256_update(&state, buffer.data(), static_cast<unsigned long long>(n));
  }
  // A FIFO that nobody writes to also ends here, as its first read returns 0.
  if (total == 0) base::fail("Empty file");
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest;
  crypto_hash_sha256_final(&state, digest.data());
  // 32 bytes become 64 hex digits; import_one uses the first 32 digits as the work id.
  return base::hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace hotfolder
