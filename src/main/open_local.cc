/*
 * Hands local paths to the desktop's opener, checking only folders first.
 */
#include "main/open_local.h"

#include "base/error.h"

namespace app {

void open_dir(platform::Opener& opener, const std::filesystem::path& path) {
  std::error_code ec;
  // With ec, a failed lookup gives false, not a filesystem exception.
  if (!std::filesystem::is_directory(path, ec)) base::fail("目标目录不可用");
  opener.open(path.string());
}

void reveal(platform::Opener& opener, const std::filesystem::path& file) { opener.reveal(file); }

}  // namespace app
