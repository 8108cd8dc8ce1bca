// libsecret's entry points (and the few GLib ones used with them), loaded
// the first time the credential store is used.
//
// libsecret brings GLib, GIO and some ten more libraries; most runs of the
// headless runner never touch the credential store, so they are spared
// loading them at every start.
#pragma once

#include <libsecret/secret.h>

namespace platform {

struct SecretApi {
  decltype(&secret_password_lookup_sync) password_lookup_sync;
  decltype(&secret_password_store_sync) password_store_sync;
  decltype(&secret_password_clear_sync) password_clear_sync;
  decltype(&secret_password_free) password_free;
  decltype(&secret_service_get_sync) service_get_sync;
  decltype(&secret_service_search_sync) service_search_sync;
  decltype(&g_error_free) error_free;
  decltype(&g_hash_table_new) hash_table_new;
  decltype(&g_hash_table_insert) hash_table_insert;
  decltype(&g_hash_table_unref) hash_table_unref;
  decltype(&g_object_unref) object_unref;
  decltype(&g_list_free_full) list_free_full;
  decltype(&g_str_hash) str_hash;
  decltype(&g_str_equal) str_equal;
  decltype(&g_io_error_quark) io_error_quark;
  decltype(&g_dbus_error_quark) dbus_error_quark;
};

// The loaded library, or nullptr when it cannot be loaded.
const SecretApi* secret_api();

}  // namespace platform
