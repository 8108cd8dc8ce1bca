// Replacing a file whole: the new contents go to a temporary file in the
// same folder, which is then renamed over the target, so a reader (or a
// failure halfway) never sees a partly written file and a failed write leaves
// the old file as it was.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

namespace base {

// Creates ".tmp" + 6 random characters beside `target` (mode 0666 before the
// umask), lets `fill` write to its descriptor, flushes it to disk and renames
// it over `target`. On any failure the temporary file is removed and the
// failure (the operating system's error text) passes on.
void replace_file(const std::filesystem::path& target, const std::function<void(int fd)>& fill);

// Writes all of `bytes` to `fd`; fails with the operating system's error.
void write_all(int fd, std::string_view bytes);

}  // namespace base
