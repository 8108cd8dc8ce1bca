/*
 * Turns a token stored in the Secret Service into an "Authorization" value and remembers it
 * between requests. secret_service_credential binds the origin to a store lookup and hands it to
 * cached_credential, whose returned function refreshes a shared Cache when its time is up or the
 * caller demands it. An empty token means none is stored, while nullopt means the store could not
 * be read.
 */
#include "cloud_credential.h"

#include <libsecret/secret.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

namespace shell {

namespace {

const SecretSchema* token_schema() {
  static const SecretSchema schema = {kCloudTokenSchema,
                                      SECRET_SCHEMA_NONE,
                                      {{kCloudTokenAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
                                      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

std::optional<std::string> look_up(const std::string& origin) {
  GError* error = nullptr;
  gchar* token = secret_password_lookup_sync(token_schema(), nullptr, &error, kCloudTokenAttribute, origin.c_str(),
                                             nullptr);
  if (error) {
    g_error_free(error);
    return std::nullopt;
  }
  if (!token) return "";
  std::string value(token);
  secret_password_free(token);
  return value;
}

struct Cache {
  std::mutex mutex;
  std::string token;
  std::chrono::steady_clock::time_point next_look;  // the clock's start: not read yet
};

}  // namespace

std::function<std::string(bool)> cached_credential(std::function<std::optional<std::string>()> look_up,
                                                   std::chrono::milliseconds kept) {
  // Copies of the returned function share this one cache and its lock.
  auto cache = std::make_shared<Cache>();
  return [look_up = std::move(look_up), kept, cache](bool fresh) {
    std::lock_guard lock(cache->mutex);
    if (fresh || std::chrono::steady_clock::now() >= cache->next_look) {
      if (auto token = look_up()) cache->token = std::move(*token);
      // Moves on after a failed read too: with one minute kept, a failure at 10:00 leaves the old
      // token in use until 10:01 unless `fresh` is passed.
      cache->next_look = std::chrono::steady_clock::now() + kept;
    }
    return cache->token.empty() ? std::string() : "Bearer " + cache->token;
  };
}

std::function<std::string(bool)> secret_service_credential(std::string origin, std::chrono::milliseconds kept) {
  return cached_credential([origin = std::move(origin)] { return look_up(origin); }, kept);
}

}  // namespace shell
