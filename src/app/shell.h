// What the operations need of the desktop shell: the asset-protocol scope,
// the application's folders, native dialogs and the desktop opener. The GTK
// shell implements it; tests and the headless runner use HeadlessShell.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "platform/dialogs.h"
#include "platform/opener.h"

namespace app {

class AssetScope {
 public:
  virtual ~AssetScope() = default;
  // Allows exactly this file through the asset protocol; the scope only grows.
  virtual void allow_file(const std::filesystem::path& file) = 0;
  // Whether exactly this file was allowed already; a scope that keeps no
  // record answers false, so callers check and allow again.
  virtual bool allowed(const std::filesystem::path& file) const { return false; }
  // Whether what it allows serves any later request. One that serves none
  // (a run that ends with its answer) needs no file checked for it.
  virtual bool serves_later_requests() const { return true; }
};

// A scope that remembers what it allowed, so a path is passed on once.
class RememberingScope : public AssetScope {
 public:
  void allow_file(const std::filesystem::path& file) override;
  bool allowed(const std::filesystem::path& file) const override;
  std::size_t size() const;

 protected:
  // Called once per new path, under the scope's lock.
  virtual void on_allow(const std::filesystem::path& file) {}

 private:
  mutable std::mutex mutex_;
  std::set<std::string> allowed_;
};

class ShellHandle {
 public:
  virtual ~ShellHandle() = default;
  virtual AssetScope& asset_scope() = 0;
  virtual platform::Dialogs& dialogs() = 0;
  virtual platform::Opener& opener() = 0;
  // The application's resource folder (holds "extension").
  virtual std::filesystem::path resource_dir() = 0;
  // The shell's per-application data folder (not the library's data folder).
  virtual std::filesystem::path app_data_dir() = 0;
};

class HeadlessShell : public ShellHandle {
 public:
  HeadlessShell(platform::Dialogs& dialogs, platform::Opener& opener, std::filesystem::path resource_dir,
                std::filesystem::path app_data_dir)
      : dialogs_(dialogs), opener_(opener), resource_dir_(std::move(resource_dir)), app_data_dir_(std::move(app_data_dir)) {}
  AssetScope& asset_scope() override { return scope_; }
  RememberingScope& scope() { return scope_; }
  platform::Dialogs& dialogs() override { return dialogs_; }
  platform::Opener& opener() override { return opener_; }
  std::filesystem::path resource_dir() override { return resource_dir_; }
  std::filesystem::path app_data_dir() override { return app_data_dir_; }

 private:
  RememberingScope scope_;
  platform::Dialogs& dialogs_;
  platform::Opener& opener_;
  std::filesystem::path resource_dir_;
  std::filesystem::path app_data_dir_;
};

}  // namespace app
