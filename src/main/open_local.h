// Opening a folder and showing one file in the file manager.
#pragma once

#include <filesystem>

#include "platform/opener.h"

namespace app {

// Opens an existing folder (symbolic links followed) with the desktop and
// returns without waiting; fails with "目标目录不可用" for anything else.
void open_dir(platform::Opener& opener, const std::filesystem::path& path);

// Shows one file selected in the file manager; waits until the request is
// handed over. Fails with the opener's message.
void reveal(platform::Opener& opener, const std::filesystem::path& file);

}  // namespace app
