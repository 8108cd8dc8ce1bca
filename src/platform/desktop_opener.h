// The desktop's opener on Linux: links and folders go to the freedesktop
// opener program, started directly with an argument vector and reaped by a
// short-lived thread; a file is shown selected through the file manager's
// D-Bus interface, or else its folder is opened.
#pragma once

#include <filesystem>
#include <string>

#include "platform/opener.h"

namespace platform {

class DesktopOpener : public Opener {
 public:
  struct Options {
    // Started with the target as its one argument.
    std::filesystem::path program = "/usr/bin/xdg-open";
    // The well-known name on the session bus that shows files selected.
    std::string file_manager = "org.freedesktop.FileManager1";
  };

  DesktopOpener() = default;
  explicit DesktopOpener(Options options) : options_(std::move(options)) {}

  // Starts the opener and returns at once; fails with the operating system's
  // error when it cannot be started.
  void open(const std::string& target) override;
  // Asks the file manager to show the file selected. When no file manager
  // answers on the session bus, opens the file's folder and waits for the
  // opener: a start failure is the operating system's error, a non-zero exit
  // fails with "无法打开所在位置".
  void reveal(const std::filesystem::path& file) override;

 private:
  Options options_;
};

}  // namespace platform
