#include "platform/secret_store.h"

#include <libsecret/secret.h>

#include <memory>

#include "base/error.h"

namespace platform {
namespace {

constexpr const char* kAccountAttribute = "account";

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// No session bus, or nobody owns the Secret Service name on it.
bool service_missing(const GError* error) {
  if (error->domain == G_IO_ERROR) return true;
  if (error->domain != G_DBUS_ERROR) return false;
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

[[noreturn]] void fail_with(const char* what, const GError* error) {
  base::fail(std::string(what) + "：" + (error && error->message ? error->message : "unknown error"));
}

class Schema {
 public:
  explicit Schema(const std::string& name) {
    schema_.name = name.c_str();
    schema_.flags = SECRET_SCHEMA_NONE;
    schema_.attributes[0] = {kAccountAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema_.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
  }
  const SecretSchema* get() const { return &schema_; }

 private:
  SecretSchema schema_{};
};

}  // namespace

LibsecretStore::LibsecretStore(std::string schema_name, std::string account)
    : schema_name_(std::move(schema_name)), account_(std::move(account)) {}

std::optional<std::string> LibsecretStore::read() {
  Schema schema(schema_name_);
  GError* raw = nullptr;
  gchar* secret = secret_password_lookup_sync(schema.get(), nullptr, &raw, kAccountAttribute, account_.c_str(), nullptr);
  ErrorPtr error(raw);
  if (error) {
    if (service_missing(error.get())) return std::nullopt;
    fail_with("读取系统钥匙串失败", error.get());
  }
  if (!secret) return std::nullopt;
  std::string out(secret);
  secret_password_free(secret);
  return out;
}

bool LibsecretStore::exists() {
  GError* raw = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw);
  ErrorPtr error(raw);
  if (!service) return false;
  Schema schema(schema_name_);
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>(kAccountAttribute), const_cast<char*>(account_.c_str()));
  // Without SECRET_SEARCH_UNLOCK nothing is unlocked: items of a locked
  // keyring are found as they are, with no prompt.
  GList* items = secret_service_search_sync(service, schema.get(), attributes, SECRET_SEARCH_ALL, nullptr, &raw);
  error.reset(raw);
  g_hash_table_unref(attributes);
  g_object_unref(service);
  bool found = items != nullptr;
  g_list_free_full(items, g_object_unref);
  return found;
}

void LibsecretStore::replace(const std::string& secret) {
  Schema schema(schema_name_);
  GError* raw = nullptr;
  gboolean stored = secret_password_store_sync(schema.get(), SECRET_COLLECTION_DEFAULT, "Marrowlake Feishu App Secret",
                                               secret.c_str(), nullptr, &raw, kAccountAttribute, account_.c_str(),
                                               nullptr);
  ErrorPtr error(raw);
  if (!stored || error) fail_with("保存到系统钥匙串失败", error.get());
}

void LibsecretStore::remove() {
  Schema schema(schema_name_);
  GError* raw = nullptr;
  secret_password_clear_sync(schema.get(), nullptr, &raw, kAccountAttribute, account_.c_str(), nullptr);
  ErrorPtr error(raw);
  if (error && !service_missing(error.get())) fail_with("清除系统钥匙串条目失败", error.get());
}

std::optional<std::string> MemorySecretStore::read() {
  std::lock_guard lock(mutex_);
  return secret_;
}

bool MemorySecretStore::exists() {
  std::lock_guard lock(mutex_);
  return secret_.has_value();
}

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
