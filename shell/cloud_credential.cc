#include "cloud_credential.h"

#include <libsecret/secret.h>

#include <chrono>
#include <memory>
#include <mutex>

namespace shell {

namespace {

const SecretSchema* token_schema() {
  static const SecretSchema schema = {kCloudTokenSchema,
                                      SECRET_SCHEMA_NONE,
                                      {{kCloudTokenAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
                                      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

std::string look_up(const std::string& origin) {
  GError* error = nullptr;
  gchar* token = secret_password_lookup_sync(token_schema(), nullptr, &error, kCloudTokenAttribute, origin.c_str(),
                                             nullptr);
  if (error) g_error_free(error);
  if (!token) return "";
  std::string value(token);
  secret_password_free(token);
  return value;
}

struct Cache {
  std::mutex mutex;
  std::string token;
  std::chrono::steady_clock::time_point next_look;
  bool looked = false;
};

}  // namespace

std::function<std::string()> secret_service_credential(std::string origin) {
  auto cache = std::make_shared<Cache>();
  return [origin = std::move(origin), cache] {
    std::lock_guard lock(cache->mutex);
    auto now = std::chrono::steady_clock::now();
    if (cache->token.empty() && (!cache->looked || now >= cache->next_look)) {
      cache->looked = true;
      cache->next_look = now + std::chrono::minutes(1);
      cache->token = look_up(origin);
    }
    return cache->token.empty() ? std::string() : "Bearer " + cache->token;
  };
}

}  // namespace shell
