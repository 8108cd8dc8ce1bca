#include "base/replace_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/error.h"
#include "base/uuid.h"

namespace base {
namespace {

constexpr int kNameAttempts = 16;

std::string temporary_name() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[6];
  random_bytes(random, sizeof random);
  std::string name = ".tmp";
  for (unsigned char r : random) name += kAlphabet[r % kAlphabet.size()];
  return name;
}

}  // namespace

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_os(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void replace_file(const std::filesystem::path& target, const std::function<void(int fd)>& fill) {
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temp = folder / temporary_name();
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0 && (errno != EEXIST || attempt + 1 == kNameAttempts)) fail_os(errno);
  }
  try {
    fill(fd);
    if (::fsync(fd) != 0) fail_os(errno);
    int closed = ::close(fd);
    fd = -1;
    if (closed != 0) fail_os(errno);
    if (::rename(temp.c_str(), target.c_str()) != 0) fail_os(errno);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
}

}  // namespace base
