// Whether a process the test started (or that a child started) is still
// running, and the pid a process wrote to a file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>

namespace testsupport {

enum class Life { gone, alive };
inline void PrintTo(Life life, std::ostream* out) { *out << (life == Life::gone ? "gone" : "alive"); }

// A process counts as gone once it no longer exists or is a zombie waiting
// for whoever inherited it. Waits a generous while for a killed one to go.
inline Life life_of(pid_t pid, Life expected) {
  using namespace std::chrono_literals;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    bool gone = !std::getline(stat, line);
    if (!gone) {
      auto close = line.rfind(')');
      gone = close != std::string::npos && line.substr(close + 2, 1) == "Z";
    }
    Life now = gone ? Life::gone : Life::alive;
    if (now == expected || std::chrono::steady_clock::now() > deadline) return now;
    std::this_thread::sleep_for(20ms);
  }
}

// The pid written to a file; 0 while there is none.
inline pid_t read_pid(const std::filesystem::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

}  // namespace testsupport
