// Built-in values shared with the web interface (config/marrowlake.json),
// compiled in. Read-only: never a user setting.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace config {

const base::Json& shared();

inline constexpr const char* kAppVersion = "1.5.3";
inline constexpr const char* kBundleIdentifier = "com.marrowlake.desktop";

// Convenience readers over shared(); an absent key gives an empty list/text.
std::vector<std::string> strings(const char* json_pointer);
std::string text(const char* json_pointer);

}  // namespace config
