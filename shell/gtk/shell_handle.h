// What the operations get of the real shell: the asset scope (which the
// asset server reads), the GTK dialogs, the desktop opener and the folders.
#pragma once

#include <memory>

#include "dialogs.h"
#include "app/shell.h"
#include "platform/opener.h"

namespace shell {

class GtkShellHandle : public app::ShellHandle {
 public:
  GtkShellHandle(GtkWindow** window, std::unique_ptr<platform::Opener> opener, std::filesystem::path resource_dir,
                 std::filesystem::path app_data_dir)
      : dialogs_(window), opener_(std::move(opener)), resource_dir_(std::move(resource_dir)),
        app_data_dir_(std::move(app_data_dir)) {}

  app::AssetScope& asset_scope() override { return scope_; }
  const app::RememberingScope& scope() const { return scope_; }
  platform::Dialogs& dialogs() override { return dialogs_; }
  platform::Opener& opener() override { return *opener_; }
  std::filesystem::path resource_dir() override { return resource_dir_; }
  std::filesystem::path app_data_dir() override { return app_data_dir_; }

 private:
  app::RememberingScope scope_;
  GtkDialogs dialogs_;
  std::unique_ptr<platform::Opener> opener_;
  std::filesystem::path resource_dir_;
  std::filesystem::path app_data_dir_;
};

}  // namespace shell
