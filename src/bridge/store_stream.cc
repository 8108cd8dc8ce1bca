#include "bridge/store_stream.h"

#include <fcntl.h>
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

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::filesystem::path store_stream(const StreamReader& read, const std::filesystem::path& folder, std::string_view ext,
                                   std::uint64_t limit) {
  auto path = media::target(folder, ext);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) base::fail_os(errno);

  std::uint64_t copied = 0;
  bool ok = true;
  std::vector<char> buffer(kCopyBuffer);
  try {
    // Read one byte past the limit, so an over-long stream is noticed
    // without reading all of it.
    while (copied <= limit) {
      std::uint64_t want = std::min<std::uint64_t>(buffer.size(), limit + 1 - copied);
      std::size_t got = read(buffer.data(), static_cast<std::size_t>(want));
      if (got == 0) break;
      if (!write_all(fd, buffer.data(), got)) {
        ok = false;
        break;
      }
      copied += got;
    }
  } catch (const base::Failure&) {
    ok = false;
  } catch (...) {
    ::close(fd);
    ::unlink(path.c_str());
    throw;
  }
  if (::close(fd) != 0) ok = false;

  if (ok && copied >= 1 && copied <= limit) return path;
  if (::unlink(path.c_str()) != 0) base::fail_os(errno);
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
