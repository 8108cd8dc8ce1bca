/*
 * Builds per-user data paths afresh from the environment and password database, without creating
 * or checking any folder.
 */
#include "platform/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace platform {

namespace {
std::filesystem::path home() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}
}  // namespace

std::filesystem::path user_data_dir() {
  // A relative value such as "data" is ignored, as is an empty one; home() then decides.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') return x;
  return home() / ".local" / "share";
}

std::filesystem::path app_local_data_dir(std::string_view bundle_identifier) {
  return user_data_dir() / std::string(bundle_identifier);
}

}  // namespace platform
