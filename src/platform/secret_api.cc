#include "platform/secret_api.h"

#include <dlfcn.h>

#include "base/loaded_library.h"

namespace platform {
namespace {

// The library this program is built against: the same major version.
constexpr const char* kLibrary = "libsecret-1.so.0";

// GLib's and GIO's entry points are found through libsecret's handle, which
// reaches the libraries it depends on.
const SecretApi* load() {
  static SecretApi api{};
  // Never unloaded: GLib keeps threads and types of its own.
  void* library = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!library) return nullptr;
  SecretApi& a = api;
  const bool ok = base::find_entry(library, "secret_password_lookup_sync", a.password_lookup_sync) &&
                  base::find_entry(library, "secret_password_store_sync", a.password_store_sync) &&
                  base::find_entry(library, "secret_password_clear_sync", a.password_clear_sync) &&
                  base::find_entry(library, "secret_password_free", a.password_free) &&
                  base::find_entry(library, "secret_service_get_sync", a.service_get_sync) &&
                  base::find_entry(library, "secret_service_search_sync", a.service_search_sync) &&
                  base::find_entry(library, "g_error_free", a.error_free) && base::find_entry(library, "g_hash_table_new", a.hash_table_new) &&
                  base::find_entry(library, "g_hash_table_insert", a.hash_table_insert) &&
                  base::find_entry(library, "g_hash_table_unref", a.hash_table_unref) &&
                  base::find_entry(library, "g_object_unref", a.object_unref) &&
                  base::find_entry(library, "g_list_free_full", a.list_free_full) && base::find_entry(library, "g_str_hash", a.str_hash) &&
                  base::find_entry(library, "g_str_equal", a.str_equal) && base::find_entry(library, "g_io_error_quark", a.io_error_quark) &&
                  base::find_entry(library, "g_dbus_error_quark", a.dbus_error_quark);
  return ok ? &api : nullptr;
}

}  // namespace

const SecretApi* secret_api() {
  static const SecretApi* loaded = load();
  return loaded;
}

}  // namespace platform
