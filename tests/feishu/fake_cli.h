// The fake `lark-cli` (tests/feishu/fake/lark-cli) and the environment it
// reads: a temporary folder with its case, reply and exit status, where it
// records each call (argv, LARK_CLI_NO_PROXY, whether stdin was at its end).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/files.h"

namespace testsupport {

// Sets (or, with nullopt, unsets) an environment variable until destroyed.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class FakeCli {
 public:
  FakeCli() {
    std::string pattern = (std::filesystem::temp_directory_path() / "fake-lark-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    env_.emplace("FAKE_LARK_DIR", dir_.string());
  }
  ~FakeCli() {
    env_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  static std::filesystem::path program() {
    return std::filesystem::path(MARROWLAKE_SOURCE_DIR) / "tests" / "feishu" / "fake" / "lark-cli";
  }
  static std::filesystem::path folder() { return program().parent_path(); }

  const std::filesystem::path& dir() const { return dir_; }
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name, std::ios::binary) << text; }
  // Answers `text` on standard output and `errors` on standard error.
  void reply(const std::string& text, int exit_status = 0, const std::string& errors = "") {
    write("reply", text);
    write("stderr", errors);
    write("exit", std::to_string(exit_status));
    write("case", "reply");
  }
  void set_case(const std::string& name) { write("case", name); }

  // The recorded calls, oldest first.
  std::vector<base::Json> calls() const {
    std::vector<base::Json> out;
    std::istringstream lines(read_file(dir_ / "calls.jsonl"));
    for (std::string line; std::getline(lines, line);) out.push_back(base::parse_json(line));
    return out;
  }

 private:
  std::filesystem::path dir_;
  std::optional<ScopedEnv> env_;
};

}  // namespace testsupport
