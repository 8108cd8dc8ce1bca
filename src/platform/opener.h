// Opening links, folders and files with the desktop, and showing a file in
// its folder. Implementations start children with an argument vector (never
// a shell) and reap them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // Opens a URL or a folder with the desktop's default handler; fails with
  // the operating system's error when the opener cannot be started.
  virtual void open(const std::string& target) = 0;
  // Shows one file selected in the file manager.
  virtual void reveal(const std::filesystem::path& file) = 0;
};

// Records what would be opened; used by tests and the headless runner.
class RecordingOpener : public Opener {
 public:
  void open(const std::string& target) override {
    if (fail_with.size()) throw_failure();
    opened.push_back(target);
  }
  void reveal(const std::filesystem::path& file) override {
    if (fail_with.size()) throw_failure();
    revealed.push_back(file);
  }
  std::vector<std::string> opened;
  std::vector<std::filesystem::path> revealed;
  std::string fail_with;  // when set, every call fails with this message

 private:
  [[noreturn]] void throw_failure();
};

}  // namespace platform
