// The cloud token as the shell reads it from a real Secret Service (run by
// with_keyring.sh): found for its own origin only, a miss is not asked again
// at every request, and a token replaced or removed in the store stops being
// sent once the service refuses it or a short time has passed.
#include <gtest/gtest.h>

#include <thread>

#include "cloud_credential.h"
#include "token_store.h"

namespace {

void store(const char* origin, const char* token) { ASSERT_EQ(keyringtest::store_cloud_token(origin, token), ""); }

void remove(const char* origin) { ASSERT_EQ(keyringtest::remove_cloud_token(origin), ""); }

TEST(CloudCredential, TheStoredTokenOfTheOriginBecomesABearerHeader) {
  auto early = shell::secret_service_credential("https://api.cloud.test");
  EXPECT_EQ(early(false), "");
  store("https://api.cloud.test", "tok-123");
  EXPECT_EQ(shell::secret_service_credential("https://api.cloud.test")(false), "Bearer tok-123");
  EXPECT_EQ(shell::secret_service_credential("https://other.cloud.test")(false), "");
  // Looked for a moment ago and not found: not asked again within the minute.
  EXPECT_EQ(early(false), "");
  remove("https://api.cloud.test");
}

TEST(CloudCredential, AReplacedOrRemovedTokenIsReadAgain) {
  const char* origin = "https://api.replaced.test";
  store(origin, "tok-1");
  auto credential = shell::secret_service_credential(origin);
  EXPECT_EQ(credential(false), "Bearer tok-1");
  store(origin, "tok-2");
  // Kept for a while; read at once after the service refused it.
  EXPECT_EQ(credential(false), "Bearer tok-1");
  EXPECT_EQ(credential(true), "Bearer tok-2");
  EXPECT_EQ(credential(false), "Bearer tok-2");
  remove(origin);
  EXPECT_EQ(credential(true), "");
  EXPECT_EQ(credential(false), "");

  // Without any refusal, a short time is enough.
  store(origin, "tok-3");
  auto briefly = shell::secret_service_credential(origin, std::chrono::milliseconds(200));
  EXPECT_EQ(briefly(false), "Bearer tok-3");
  remove(origin);
  EXPECT_EQ(briefly(false), "Bearer tok-3");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(briefly(false), "");
}

}  // namespace
