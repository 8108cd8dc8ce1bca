// Native file dialogs. The shell shows them on its main thread while the
// operation's worker waits; tests and the headless runner script them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct FileFilter {
  std::string name;                     // shown to the user
  std::vector<std::string> extensions;  // without dots, matched in any letter case
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Each returns nullopt when the user closes the dialog without a choice.
  virtual std::optional<std::filesystem::path> open_file(const FileFilter& filter) = 0;
  virtual std::optional<std::filesystem::path> pick_folder() = 0;
  // Asks before replacing an existing file.
  virtual std::optional<std::filesystem::path> save_file(const std::string& proposed_name) = 0;
};

// Answers every dialog with one fixed path, or cancels every dialog.
class ScriptedDialogs : public Dialogs {
 public:
  explicit ScriptedDialogs(std::optional<std::filesystem::path> answer) : answer_(std::move(answer)) {}
  std::optional<std::filesystem::path> open_file(const FileFilter& filter) override {
    last_filter = filter;
    ++shown;
    return answer_;
  }
  std::optional<std::filesystem::path> pick_folder() override {
    ++shown;
    return answer_;
  }
  std::optional<std::filesystem::path> save_file(const std::string& proposed_name) override {
    last_proposed_name = proposed_name;
    ++shown;
    return answer_;
  }
  void set_answer(std::optional<std::filesystem::path> answer) { answer_ = std::move(answer); }

  int shown = 0;
  FileFilter last_filter;
  std::string last_proposed_name;

 private:
  std::optional<std::filesystem::path> answer_;
};

}  // namespace platform
