// Writing the cloud token into the Secret Service as a person (or the
// packager's set-up) does, for the tests: the item the shell looks up, with
// the shell's schema and origin attribute.
#pragma once

#include <libsecret/secret.h>

#include <string>

#include "cloud_credential.h"

namespace keyringtest {

inline const SecretSchema* cloud_token_schema() {
  static const SecretSchema schema = {shell::kCloudTokenSchema,
                                      SECRET_SCHEMA_NONE,
                                      {{shell::kCloudTokenAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
                                      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// "" when done, else the Secret Service's message.
inline std::string finished(GError* error) {
  std::string message = error ? error->message : "";
  if (error) g_error_free(error);
  return message;
}

inline std::string store_cloud_token(const std::string& origin, const std::string& token) {
  GError* error = nullptr;
  secret_password_store_sync(cloud_token_schema(), SECRET_COLLECTION_DEFAULT, "Marrowlake cloud", token.c_str(),
                             nullptr, &error, shell::kCloudTokenAttribute, origin.c_str(), nullptr);
  return finished(error);
}

inline std::string remove_cloud_token(const std::string& origin) {
  GError* error = nullptr;
  secret_password_clear_sync(cloud_token_schema(), nullptr, &error, shell::kCloudTokenAttribute, origin.c_str(),
                             nullptr);
  return finished(error);
}

}  // namespace keyringtest
