// The cloud token as the shell reads it from a real Secret Service (run by
// with_keyring.sh): found for its own origin only, and a miss is not asked
// again at every request.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "cloud_credential.h"

namespace {

void store(const char* origin, const char* token) {
  static const SecretSchema schema = {shell::kCloudTokenSchema,
                                      SECRET_SCHEMA_NONE,
                                      {{shell::kCloudTokenAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
                                      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  GError* error = nullptr;
  secret_password_store_sync(&schema, SECRET_COLLECTION_DEFAULT, "Marrowlake cloud", token, nullptr, &error,
                             shell::kCloudTokenAttribute, origin, nullptr);
  std::string message = error ? error->message : "";
  if (error) g_error_free(error);
  ASSERT_EQ(message, "");
}

TEST(CloudCredential, TheStoredTokenOfTheOriginBecomesABearerHeader) {
  auto early = shell::secret_service_credential("https://api.cloud.test");
  EXPECT_EQ(early(), "");
  store("https://api.cloud.test", "tok-123");
  EXPECT_EQ(shell::secret_service_credential("https://api.cloud.test")(), "Bearer tok-123");
  EXPECT_EQ(shell::secret_service_credential("https://other.cloud.test")(), "");
  // Looked for a moment ago and not found: not asked again within the minute.
  EXPECT_EQ(early(), "");
}

}  // namespace
