// The user's folders, after the XDG base-directory rules.
#pragma once

#include <filesystem>
#include <string_view>

namespace platform {

// $XDG_DATA_HOME, else $HOME/.local/share: the user's application-data folder.
std::filesystem::path user_data_dir();
// The shell's per-application data folder for a bundle identifier.
std::filesystem::path app_local_data_dir(std::string_view bundle_identifier);

}  // namespace platform
