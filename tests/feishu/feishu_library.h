// A fresh library whose Feishu App Secret lives in memory, and the fake
// lark-cli first on PATH.
#pragma once

#include "feishu/config.h"
#include "feishu/fake_cli.h"
#include "main/library_fixture.h"

namespace testsupport {

class FeishuLibrary : public testlib::Library {
 protected:
  void SetUp() override {
    Library::SetUp();
    feishu::use_secret_store(&store);
  }
  void TearDown() override {
    feishu::use_secret_store(nullptr);
    Library::TearDown();
  }
  // The fake's stateful Feishu, signed in, with nothing in it yet.
  void start_feishu() {
    fake.set_case("feishu");
    fake.write("state.json", R"({"loggedIn":true,"pendingCode":null,"next":1,"bases":{},"records":{}})");
  }

  platform::MemorySecretStore store;
  FakeCli fake;
  ScopedEnv path{"PATH", FakeCli::folder().string() + ":/usr/bin:/bin"};
};

}  // namespace testsupport
