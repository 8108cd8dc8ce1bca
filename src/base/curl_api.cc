/*
 * Resolves libcurl's functions at run time into one table that curl_api() hands out. The first
 * call loads the library, looks up the entries and initialises it; later calls reuse that result.
 */
#include "base/curl_api.h"

#include <dlfcn.h>


#include "base/error.h"
#include "base/loaded_library.h"

namespace base {
namespace {

// The library this program is built against: the same major version.
constexpr const char* kLibrary = "libcurl.so.4";

struct Loaded {
  CurlApi api{};
  bool ok = false;
};

Loaded load() {
  Loaded loaded;
  // Never unloaded: handles and callbacks may outlive any one caller.
  void* library = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!library) return loaded;
  CurlApi& a = loaded.api;
  // The chain stops at the first missing entry and leaves the ones after it null, so the table is
  // usable only when ok is true.
  loaded.ok = find_entry(library, "curl_global_init", a.global_init) && find_entry(library, "curl_easy_init", a.easy_init) &&
              find_entry(library, "curl_easy_cleanup", a.easy_cleanup) && find_entry(library, "curl_easy_setopt", a.easy_setopt) &&
              find_entry(library, "curl_easy_perform", a.easy_perform) &&
              find_entry(library, "curl_easy_getinfo", a.easy_getinfo) &&
              find_entry(library, "curl_easy_strerror", a.easy_strerror) &&
              find_entry(library, "curl_slist_append", a.slist_append) &&
              find_entry(library, "curl_slist_free_all", a.slist_free_all) && find_entry(library, "curl_url", a.url) &&
              find_entry(library, "curl_url_cleanup", a.url_cleanup) && find_entry(library, "curl_url_get", a.url_get) &&
              find_entry(library, "curl_url_set", a.url_set) && find_entry(library, "curl_free", a.free);
  if (loaded.ok) loaded.ok = a.global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return loaded;
}

}  // namespace

const CurlApi& curl_api() {
  // A failed load is kept too, so later calls fail without another attempt. Threads arriving
  // together wait for the one load, which keeps global_init from running twice.
  static const Loaded loaded = load();
  if (!loaded.ok) fail("HTTP client unavailable");
  return loaded.api;
}

}  // namespace base
