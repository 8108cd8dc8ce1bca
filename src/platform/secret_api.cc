#include "platform/secret_api.h"

#include <dlfcn.h>

namespace platform {
namespace {

// The library this program is built against: the same major version.
constexpr const char* kLibrary = "libsecret-1.so.0";

template <typename F>
bool find(void* library, const char* name, F& slot) {
  slot = reinterpret_cast<F>(::dlsym(library, name));
  return slot != nullptr;
}

// GLib's and GIO's entry points are found through libsecret's handle, which
// reaches the libraries it depends on.
const SecretApi* load() {
  static SecretApi api{};
  // Never unloaded: GLib keeps threads and types of its own.
  void* library = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!library) return nullptr;
  SecretApi& a = api;
  const bool ok = find(library, "secret_password_lookup_sync", a.password_lookup_sync) &&
                  find(library, "secret_password_store_sync", a.password_store_sync) &&
                  find(library, "secret_password_clear_sync", a.password_clear_sync) &&
                  find(library, "secret_password_free", a.password_free) &&
                  find(library, "secret_service_get_sync", a.service_get_sync) &&
                  find(library, "secret_service_search_sync", a.service_search_sync) &&
                  find(library, "g_error_free", a.error_free) && find(library, "g_hash_table_new", a.hash_table_new) &&
                  find(library, "g_hash_table_insert", a.hash_table_insert) &&
                  find(library, "g_hash_table_unref", a.hash_table_unref) &&
                  find(library, "g_object_unref", a.object_unref) &&
                  find(library, "g_list_free_full", a.list_free_full) && find(library, "g_str_hash", a.str_hash) &&
                  find(library, "g_str_equal", a.str_equal) && find(library, "g_io_error_quark", a.io_error_quark) &&
                  find(library, "g_dbus_error_quark", a.dbus_error_quark);
  return ok ? &api : nullptr;
}

}  // namespace

const SecretApi* secret_api() {
  static const SecretApi* loaded = load();
  return loaded;
}

}  // namespace platform
