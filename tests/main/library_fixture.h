// A fresh library in a temporary data folder, driven through the dispatcher
// exactly as the interface drives it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <cstdlib>

#include "base/error.h"
#include "base/json.h"
#include "base/uuid.h"
#include "db/assets.h"
#include "main/execute.h"
#include "main/startup.h"
#include "platform/dialogs.h"
#include "platform/opener.h"
#include "support/failure.h"

namespace testlib {

namespace fs = std::filesystem;
using base::Json;

class Library : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "marrowlake-ops-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    dir_ = fs::canonical(pattern);
    started_ = app::start_library(dir_ / "data", app::BridgePorts::AnyFree);
    shell_ = std::make_unique<app::HeadlessShell>(dialogs_, opener_, dir_ / "resources", dir_ / "app-data");
  }
  void TearDown() override {
    shell_.reset();
    started_ = {};
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  app::App& app() { return *started_.app; }
  app::HeadlessShell& shell() { return *shell_; }
  const fs::path& scratch() const { return dir_; }
  fs::path media_dir() { return fs::canonical(dir_ / "data" / "media"); }

  Json run(std::string_view op, const Json& args = Json::object()) { return app::execute(app(), *shell_, op, args); }

  // The failure message of an operation that must fail.
  std::string failure(std::string_view op, const Json& args = Json::object()) {
    std::string message = testsupport::failure_of([&] { run(op, args); });
    if (message == testsupport::kNoFailure) {
      ADD_FAILURE() << op << " succeeded";
      message.clear();
    }
    return message;
  }

  // Runs f(conn) under the database lock.
  template <typename F>
  auto with_db(F&& f) {
    auto guard = app().db();
    return f(*guard);
  }

  std::int64_t count(std::string_view sql) {
    return with_db([&](db::Conn& c) { return c.one(sql).integer(0); });
  }

  // Stores an asset input (defaults: a public Douyin video captured at L1)
  // with the given keys replaced; returns its id.
  std::string add_asset(const Json& overrides = Json::object()) {
    Json input = {
        {"id", base::uid()},           {"collectionId", "like-douyin"}, {"platform", "douyin"},
        {"workId", base::uid()},       {"isPublicWork", true},          {"contentType", "video"},
        {"sourceScene", "like"},       {"captureLayer", "L1_PASSIVE_INTERCEPT"},
        {"title", "标题"},             {"descText", "描述"},
    };
    for (const auto& [key, value] : overrides.items()) input[key] = value;
    return with_db([&](db::Conn& c) {
      db::Tx tx(c);
      auto id = db::asset(c, input);
      tx.commit();
      return id;
    });
  }

  // A managed file (UUID name) in the media folder with the given bytes.
  fs::path managed_file(std::string_view ext, std::string_view bytes = "media") {
    auto path = media_dir() / (base::uid() + "." + std::string(ext));
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // Records a file as media of a platform work.
  void add_media(std::string_view platform, std::string_view work_id, int idx, const fs::path& path) {
    with_db([&](db::Conn& c) { c.run("INSERT INTO media VALUES(?,?,?,?)", platform, work_id, idx, path.string()); });
  }

  // Poisons the database lock the way a bug would.
  void poison() {
    try {
      auto guard = app().db();
      throw std::logic_error("bug while holding the lock");
    } catch (const std::logic_error&) {
    }
  }

  platform::ScriptedDialogs dialogs_{std::nullopt};
  platform::RecordingOpener opener_;

 private:
  fs::path dir_;
  app::Started started_;
  std::unique_ptr<app::HeadlessShell> shell_;
};

}  // namespace testlib
