// Child processes: the one runner for every outside program the core starts
// (ffmpeg, lark-cli).
//
// The program is started directly with an argument vector (no shell, no PATH
// search), with standard input on /dev/null, no other inherited descriptor,
// default signal handling, and in a process group of its own. Whatever is
// left in that group is killed when the call ends, however it ends (the
// program's exit, the time-out, an error), and also when the calling program
// dies: a small supervisor starts the program, waits for it and ends its
// group, and the kernel wakes the supervisor when the caller dies. Only a
// grandchild that left the group (a session of its own) outlives the call.
// The supervisor shares the caller's memory rather than copying it (the
// window is large and keeps writing while ffmpeg runs), and reports the
// program's end on a pipe the caller waits on with the output, so a run ends
// as soon as its program does; that report holds even where something else
// in the calling program reaps the supervisor first (SIGCHLD ignored, a
// thread waiting for any child). Output is read with a bound per stream; the
// rest is drained and dropped, so a talkative child never blocks on a full
// pipe. Once the child has ended, its output is read for a short grace only:
// such an escaped grandchild that keeps the pipes open cannot hold the
// caller. The time-out and the grace are hard limits: output that keeps
// coming, however fast, is not read past them.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace base {

struct ProcessSpec {
  std::filesystem::path program;  // a full path, started as it is
  std::vector<std::string> args;  // argv[1..], each passed byte for byte
  // Set on top of the inherited environment (an inherited value of the same
  // name is replaced).
  std::vector<std::pair<std::string, std::string>> extra_env;
  std::optional<std::filesystem::path> cwd;
  // Measured from the start; once reached the whole process group is killed.
  std::chrono::milliseconds timeout{0};
  bool capture_stdout = true;  // false: the stream goes to /dev/null
  bool capture_stderr = true;
  std::size_t max_stdout = 0;  // bytes kept of each captured stream
  std::size_t max_stderr = 0;
};

struct ProcessResult {
  std::optional<int> exit_code;  // the child exited with this status
  std::optional<int> signal;     // or a signal ended it (SIGKILL after a time-out)
  // The time-out ended the run: the child was still running when it came and
  // the kill ended it (its group killed). A child that ended on its own just
  // as the time-out came did not time out.
  bool timed_out = false;
  std::string out, err;          // what was kept of the captured streams
  bool out_truncated = false, err_truncated = false;  // more came than was kept

  bool exited_ok() const { return exit_code == 0; }
};

// Runs one child to its end or its time-out and reaps it on every path. Fails
// (base::Failure with the operating system's error text) only when the child
// cannot be started, or when its status cannot be asked; a non-zero exit, a
// signal and a time-out are results, for the caller to word. Any number of
// runs may proceed at once on different threads.
ProcessResult run_process(const ProcessSpec& command);

}  // namespace base
