// The Secret Service entry against a real gnome-keyring. CTest runs it once
// more beside a private unlocked keyring (MARROWLAKE_TEST_KEYRING set, see
// tests/e2e/CMakeLists.txt); elsewhere it is skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/uuid.h"
#include "platform/secret_store.h"

namespace {

TEST(SecretStore, StoresReadsAndClearsOneEntryInTheKeyring) {
  if (!std::getenv("MARROWLAKE_TEST_KEYRING")) GTEST_SKIP() << "no test keyring in this session";
  // An account of its own, so parallel runs never share an entry.
  platform::LibsecretStore store("com.marrowlake.desktop.Test", base::uid());
  EXPECT_EQ(store.read(), std::nullopt);
  EXPECT_EQ(store.read_required(), std::nullopt);  // the keyring answers: no entry
  EXPECT_FALSE(store.exists());
  store.remove();  // a missing entry is no error

  store.replace("first secret");
  EXPECT_EQ(store.read(), "first secret");
  EXPECT_EQ(store.read_required(), "first secret");
  EXPECT_TRUE(store.exists());
  store.replace("秘密 second");
  EXPECT_EQ(store.read(), "秘密 second");

  store.remove();
  EXPECT_EQ(store.read(), std::nullopt);
  EXPECT_FALSE(store.exists());
}

}  // namespace
