// Headless runner: one operation through the program's own dispatcher, or
// `serve` to run what the set-up hook starts, without a window.
//
//   marrowlake-ops [--dialog PATH | --dialog-cancel] DATA_DIR OP [JSON]
//   marrowlake-ops DATA_DIR serve
//   marrowlake-ops [--dialog ...] DATA_DIR -     one process, operations from
//                                                 stdin (see run_script)
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "base/error.h"
#include "base/json.h"
#include "main/execute.h"
#include "main/startup.h"
#include "platform/dialogs.h"
#include "platform/opener.h"

namespace {

int usage() {
  std::cerr << "usage: marrowlake-ops [--dialog PATH | --dialog-cancel] DATA_DIR OP [JSON]\n"
               "       marrowlake-ops DATA_DIR serve\n";
  return 2;
}

// Prints what the desktop would open instead of opening it.
class PrintingOpener : public platform::Opener {
 public:
  void open(const std::string& target) override { std::cerr << "open " << target << "\n"; }
  void reveal(const std::filesystem::path& file) override { std::cerr << "reveal " << file.string() << "\n"; }
};

// A single operation's process ends with its answer: the files it allows
// serve no later request, so none is checked or kept for it.
class OneShotScope : public app::AssetScope {
 public:
  void allow_file(const std::filesystem::path&) override {}
  bool serves_later_requests() const override { return false; }
};

// The headless shell with the one-shot scope.
class OneShotShell : public app::ShellHandle {
 public:
  explicit OneShotShell(app::HeadlessShell& shell) : shell_(shell) {}
  app::AssetScope& asset_scope() override { return scope_; }
  platform::Dialogs& dialogs() override { return shell_.dialogs(); }
  platform::Opener& opener() override { return shell_.opener(); }
  std::filesystem::path resource_dir() override { return shell_.resource_dir(); }
  std::filesystem::path app_data_dir() override { return shell_.app_data_dir(); }

 private:
  app::HeadlessShell& shell_;
  OneShotScope scope_;
};

std::filesystem::path source_resources() {
  // Beside the build tree the extension folder is in the source tree.
  auto exe = std::filesystem::read_symlink("/proc/self/exe");
  for (auto dir = exe.parent_path(); !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    if (std::filesystem::exists(dir / "resources" / "extension")) return dir / "resources";
  }
  return exe.parent_path() / "resources";
}

// Runs operations read from stdin in one process, for roads whose steps
// share in-memory state (a sign-in's device code, a running step's guard).
// Each line is "OP [JSON]"; "& OP [JSON]" starts it on a thread of its own,
// "wait" waits for every started one, "sleep MS" pauses. Each answer prints
// as "OP <json>" or "OP error <message>" when the operation ends.
int run_script(app::App& app, app::ShellHandle& shell) {
  std::mutex out;
  std::vector<std::thread> started;
  auto run = [&](std::string op, std::string json) {
    base::Json input = base::Json::object();
    app::CommandAnswer answer{};
    try {
      if (!json.empty()) input = base::parse_json(json);
      answer = app::run_command(app, shell, op, input);
    } catch (const base::Failure& f) {
      answer.message = f.what();
    }
    std::lock_guard lock(out);
    if (answer.ok) {
      std::cout << op << " ";
      base::write_json(answer.result, stdout);
      std::cout << std::endl;
    } else {
      std::cout << op << " error " << answer.message << std::endl;
    }
  };
  for (std::string line; std::getline(std::cin, line);) {
    if (line.empty()) continue;
    if (line == "wait") {
      for (auto& thread : started) thread.join();
      started.clear();
      continue;
    }
    if (line.rfind("sleep ", 0) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(line.substr(6))));
      continue;
    }
    bool background = line.rfind("& ", 0) == 0;
    if (background) line.erase(0, 2);
    auto space = line.find(' ');
    std::string op = line.substr(0, space), json = space == std::string::npos ? "" : line.substr(space + 1);
    if (background) started.emplace_back(run, op, json);
    else run(op, json);
  }
  for (auto& thread : started) thread.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<std::filesystem::path> dialog_answer;
  bool dialog_given = false;
  while (!args.empty() && args.front().rfind("--", 0) == 0) {
    if (args.front() == "--dialog" && args.size() >= 2) {
      dialog_answer = args[1];
      dialog_given = true;
      args.erase(args.begin(), args.begin() + 2);
    } else if (args.front() == "--dialog-cancel") {
      dialog_answer.reset();
      dialog_given = true;
      args.erase(args.begin());
    } else {
      return usage();
    }
  }
  (void)dialog_given;
  if (args.size() < 2 || args.size() > 3) return usage();

  // The program never uses a proxy.
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"}) {
    unsetenv(name);
  }

  const std::filesystem::path data_dir = args[0];
  const std::string op = args[1];
  app::Started started;
  try {
    // Only `serve` answers the extension; a single operation leaves the
    // bridge's ports to the program that does.
    started = app::start_library(data_dir, op == "serve" ? app::BridgePorts::Program : app::BridgePorts::None);
  } catch (const base::Failure& f) {
    std::cerr << f.what() << "\n";
    return 1;
  }

  platform::ScriptedDialogs dialogs(dialog_answer);
  PrintingOpener opener;
  app::HeadlessShell shell(dialogs, opener, source_resources(), data_dir / "app-data");

  if (op == "serve") {
    if (args.size() != 2) return usage();
    // Block the stop signals before any worker thread exists, so they all
    // inherit the mask and the main thread alone waits for them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    started.start_workers();
    std::cout << "port " << started.app->bridge_port << std::endl;
    int sig = 0;
    sigwait(&set, &sig);
    app::close_library(*started.app);
    return 0;
  }

  if (op == "-") {
    int status = run_script(*started.app, shell);
    app::close_library(*started.app);
    return status;
  }

  base::Json input = base::Json::object();
  if (args.size() == 3) {
    try {
      input = base::parse_json(args[2]);
    } catch (const base::Failure& f) {
      std::cerr << f.what() << "\n";
      app::close_library(*started.app);
      return 2;
    }
  }
  OneShotShell one_shot(shell);
  auto answer = app::run_command(*started.app, one_shot, op, input);
  if (!answer.ok) {
    app::close_library(*started.app);
    std::cerr << answer.message << "\n";
    return 1;
  }
  // Written as it is produced: a long answer is not held twice.
  bool written = base::write_json(answer.result, stdout);
  std::fputc('\n', stdout);
  // An answer that did not get out (a full disk, a closed pipe) is a failure.
  written = std::fflush(stdout) == 0 && !std::ferror(stdout) && written;
  if (!written) std::perror("marrowlake-ops: writing the answer");
  app::close_library(*started.app);
#if defined(__SANITIZE_ADDRESS__)
  // The leak check runs at an ordinary exit.
  return written ? 0 : 1;
#else
  // Nothing is left to write: the answer is out and the library closed. The
  // process ends without taking a large answer and the program's state apart
  // piece by piece.
  std::_Exit(written ? 0 : 1);
#endif
}
