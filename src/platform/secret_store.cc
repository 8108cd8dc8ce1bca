/*
 * Keeps one secret, either in the Secret Service through the entry points that secret_api() loads,
 * or in memory. LibsecretStore addresses its entry by schema name plus account, so the methods
 * must pass the same pair to meet the same entry. Each method copes with a null API first, then
 * sorts GLib errors into an absent service, which reading and removing tolerate, and real
 * failures, which are raised. MemorySecretStore gives the same answers from a mutex-guarded
 * optional and two switches.
 */
#include "platform/secret_store.h"

#include <memory>

#include "base/error.h"
#include "platform/secret_api.h"

namespace platform {
namespace {

constexpr const char* kAccountAttribute = "account";

// Can use secret_api() unchecked: a GError to free exists only once the library has loaded.
// unique_ptr skips the deleter for null, so a call without an error costs nothing.
struct ErrorFree {
  void operator()(GError* e) const { secret_api()->error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// No session bus, or nobody owns the Secret Service name on it.
bool service_missing(const SecretApi& api, const GError* error) {
  // Every code in the GIO error domain counts as a missing service, while the D-Bus domain counts
  // only for the codes listed below. An access-denied reply, for example, stays a real failure.
  if (error->domain == api.io_error_quark()) return true;
  if (error->domain != api.dbus_error_quark()) return false;
  switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_FILE_NOT_FOUND:
      return true;
    default:
      return false;
  }
}

// Copes with a null error or message, since a call can report failure without setting one; the
// text then ends in "unknown error".
[[noreturn]] void fail_with(const char* what, const GError* error) {
  base::fail(std::string(what) + "：" + (error && error->message ? error->message : "unknown error"));
}

// Borrows the characters of the name it is given, so that string must outlive it; callers pass the
// store's own schema_name_.
class Schema {
 public:
  explicit Schema(const std::string& name) {
    schema_.name = name.c_str();
    schema_.flags = SECRET_SCHEMA_NONE;
    schema_.attributes[0] = {kAccountAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    // The null name marks the end of the attribute list.
    schema_.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
  }
  const SecretSchema* get() const { return &schema_; }

 private:
  SecretSchema schema_{};
};

// Without the library there is no Secret Service to ask, as without a
// session bus: nothing is found, and storing fails with this.
constexpr const char* kNoLibrary = "libsecret-1.so.0 无法载入";

}  // namespace

LibsecretStore::LibsecretStore(std::string schema_name, std::string account)
    : schema_name_(std::move(schema_name)), account_(std::move(account)) {}

std::optional<std::string> LibsecretStore::read() { return lookup(false); }

std::optional<std::string> LibsecretStore::read_required() { return lookup(true); }

// Only an unreachable service depends on `required`: it raises when true and reads as no entry
// when false. Other errors raise either way, and a missing entry gives nullopt either way.
std::optional<std::string> LibsecretStore::lookup(bool required) {
  const SecretApi* api = secret_api();
  if (!api && required) base::fail(std::string(kKeyringUnreachable) + "（" + kNoLibrary + "）");
  if (!api) return std::nullopt;
  Schema schema(schema_name_);
  GError* raw = nullptr;
  // The attribute pairs are variadic, so the closing nullptr is what ends them.
  gchar* secret = api->password_lookup_sync(schema.get(), nullptr, &raw, kAccountAttribute, account_.c_str(), nullptr);
  ErrorPtr error(raw);
  if (error) {
    if (!service_missing(*api, error.get())) fail_with("读取系统钥匙串失败", error.get());
    if (required) base::fail(std::string(kKeyringUnreachable) + "（" + (error->message ? error->message : "") + "）");
    return std::nullopt;
  }
  if (!secret) return std::nullopt;
  // Copied out first because the buffer belongs to libsecret and must go back through
  // password_free.
  std::string out(secret);
  api->password_free(secret);
  return out;
}

bool LibsecretStore::exists() {
  const SecretApi* api = secret_api();
  if (!api) return false;
  GError* raw = nullptr;
  SecretService* service = api->service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw);
  ErrorPtr error(raw);
  if (!service) return false;
  Schema schema(schema_name_);
  // Created without destroy functions, the table only borrows the key and account text, and
  // releasing it frees neither.
  GHashTable* attributes = api->hash_table_new(api->str_hash, api->str_equal);
  api->hash_table_insert(attributes, const_cast<char*>(kAccountAttribute), const_cast<char*>(account_.c_str()));
  // Without SECRET_SEARCH_UNLOCK nothing is unlocked: items of a locked
  // keyring are found as they are, with no prompt.
  GList* items = api->service_search_sync(service, schema.get(), attributes, SECRET_SEARCH_ALL, nullptr, &raw);
  error.reset(raw);
  api->hash_table_unref(attributes);
  api->object_unref(service);
  bool found = items != nullptr;
  // Releases each item's reference along with the list; a null list is accepted.
  api->list_free_full(items, api->object_unref);
  return found;
}

// Unlike reading and removing, storing raises when the library is absent, so a caller never takes
// an unsaved secret for a saved one.
void LibsecretStore::replace(const std::string& secret) {
  const SecretApi* api = secret_api();
  if (!api) base::fail(std::string("保存到系统钥匙串失败：") + kNoLibrary);
  Schema schema(schema_name_);
  GError* raw = nullptr;
  gboolean stored = api->password_store_sync(schema.get(), SECRET_COLLECTION_DEFAULT, "Marrowlake Feishu App Secret",
                                               secret.c_str(), nullptr, &raw, kAccountAttribute, account_.c_str(),
                                               nullptr);
  ErrorPtr error(raw);
  if (!stored || error) fail_with("保存到系统钥匙串失败", error.get());
}

void LibsecretStore::remove() {
  const SecretApi* api = secret_api();
  if (!api) return;
  Schema schema(schema_name_);
  GError* raw = nullptr;
  api->password_clear_sync(schema.get(), nullptr, &raw, kAccountAttribute, account_.c_str(), nullptr);
  ErrorPtr error(raw);
  // The boolean result is not needed: false without an error means that nothing matched, which is
  // as good as removed.
  if (error && !service_missing(*api, error.get())) fail_with("清除系统钥匙串条目失败", error.get());
}

std::optional<std::string> MemorySecretStore::read() {
  std::lock_guard lock(mutex_);
  if (unreachable) return std::nullopt;
  return secret_;
}

std::optional<std::string> MemorySecretStore::read_required() {
  std::lock_guard lock(mutex_);
  if (unreachable) base::fail(kKeyringUnreachable);
  return secret_;
}

bool MemorySecretStore::exists() {
  std::lock_guard lock(mutex_);
  return !unreachable && secret_.has_value();
}

// Raises before assigning, so a scripted failure leaves the earlier secret in place. Only
// fail_with matters here; `unreachable` affects the reading methods alone.
void MemorySecretStore::replace(const std::string& secret) {
  std::lock_guard lock(mutex_);
  if (!fail_with.empty()) base::fail(fail_with);
  secret_ = secret;
}

void MemorySecretStore::remove() {
  std::lock_guard lock(mutex_);
  if (!fail_with.empty()) base::fail(fail_with);
  secret_.reset();
}

}  // namespace platform
