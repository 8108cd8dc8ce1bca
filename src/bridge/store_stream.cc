/*
 * Copies a stream chunk by chunk into a staged file, whose growing size both ends the loop and
 * decides the result.
 */
#include "bridge/store_stream.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <algorithm>
#include <vector>

#include "base/error.h"
#include "media/managed.h"

namespace bridge {
namespace {

constexpr std::size_t kCopyBuffer = 1 << 16;

}  // namespace

media::Staged store_stream(const StreamReader& read, const std::filesystem::path& folder, std::string_view ext,
                           std::uint64_t limit) {
  // Built outside the try, so a refused extension keeps its own message instead of becoming
  // "Invalid stream length".
  media::Staged file(folder, ext);
  bool ok = true;
  std::vector<char> buffer(kCopyBuffer);
  try {
    // Read one byte past the limit, so an over-long stream is noticed
    // without reading all of it.
    while (file.size() <= limit) {
      // With a limit of 100,000, a full first read takes 65,536 bytes and the next asks for
      // 34,465; if all arrive, the size is 100,001 and the check after the loop refuses it.
      std::uint64_t want = std::min<std::uint64_t>(buffer.size(), limit + 1 - file.size());
      std::size_t got = read(buffer.data(), static_cast<std::size_t>(want));
      if (got == 0) break;
      file.write(buffer.data(), got);
    }
    file.finish();
  } catch (const base::Failure&) {
    ok = false;
  }
  if (ok && file.size() >= 1 && file.size() <= limit) return file;
  base::fail("Invalid stream length");
}

StreamReader fd_reader(int fd) {
  return [fd](char* buffer, std::size_t size) -> std::size_t {
    while (true) {
      ssize_t n = ::read(fd, buffer, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) base::fail_os(errno);
    }
  };
}

}  // namespace bridge
