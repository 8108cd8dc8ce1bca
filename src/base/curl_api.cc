#include "base/curl_api.h"

#include <dlfcn.h>

#include <mutex>

#include "base/error.h"

namespace base {
namespace {

// The library this program is built against: the same major version.
constexpr const char* kLibrary = "libcurl.so.4";

struct Loaded {
  CurlApi api{};
  bool ok = false;
};

template <typename F>
bool find(void* library, const char* name, F& slot) {
  slot = reinterpret_cast<F>(::dlsym(library, name));
  return slot != nullptr;
}

Loaded load() {
  Loaded loaded;
  // Never unloaded: handles and callbacks may outlive any one caller.
  void* library = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!library) return loaded;
  CurlApi& a = loaded.api;
  loaded.ok = find(library, "curl_global_init", a.global_init) && find(library, "curl_easy_init", a.easy_init) &&
              find(library, "curl_easy_cleanup", a.easy_cleanup) && find(library, "curl_easy_setopt", a.easy_setopt) &&
              find(library, "curl_easy_perform", a.easy_perform) &&
              find(library, "curl_easy_getinfo", a.easy_getinfo) &&
              find(library, "curl_easy_strerror", a.easy_strerror) &&
              find(library, "curl_slist_append", a.slist_append) &&
              find(library, "curl_slist_free_all", a.slist_free_all) && find(library, "curl_url", a.url) &&
              find(library, "curl_url_cleanup", a.url_cleanup) && find(library, "curl_url_get", a.url_get) &&
              find(library, "curl_url_set", a.url_set) && find(library, "curl_free", a.free);
  if (loaded.ok) loaded.ok = a.global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return loaded;
}

}  // namespace

const CurlApi& curl_api() {
  static const Loaded loaded = load();
  if (!loaded.ok) fail("HTTP client unavailable");
  return loaded.api;
}

}  // namespace base
