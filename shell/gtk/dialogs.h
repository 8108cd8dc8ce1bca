// The native file dialogs on GTK: shown modal to the window on the main
// thread while the operation's worker waits for the choice.
#pragma once

#include <gtk/gtk.h>

#include "platform/dialogs.h"

namespace shell {

class GtkDialogs : public platform::Dialogs {
 public:
  explicit GtkDialogs(GtkWindow** parent) : parent_(parent) {}
  std::optional<std::filesystem::path> open_file(const platform::FileFilter& filter) override;
  std::optional<std::filesystem::path> pick_folder() override;
  std::optional<std::filesystem::path> save_file(const std::string& proposed_name) override;

 private:
  GtkWindow** parent_;  // the window, once it exists
};

// A file-name pattern that matches the extension in any letter case:
// "mp4" -> "*.[mM][pP]4".
std::string any_case_pattern(const std::string& extension);

}  // namespace shell
