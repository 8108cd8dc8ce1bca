#include "base/process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <iostream>
#include <sstream>
#include <thread>

#include "base/error.h"
#include "base/fd.h"
#include "support/process_life.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Life;
using testsupport::life_of;
using testsupport::read_pid;

// Every run reaps its child: the test program has no children left after it.
bool no_children_left() {
  errno = 0;
  return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// Gives the pipe a process writes its output into `size` bytes, so that
// much can be held unread. The kernel refuses once the user's pipes together
// pass its soft limit (on a crowded machine, without CAP_SYS_RESOURCE); the
// run's checks still hold then, they only show less of the runner.
void enlarge_output_pipe(pid_t writer, int size) {
  base::Fd pipe(::open(("/proc/" + std::to_string(writer) + "/fd/1").c_str(), O_WRONLY | O_CLOEXEC));
  if (::fcntl(pipe.get(), F_SETPIPE_SZ, size) < size)
    std::cerr << "note: the output pipe stays at its size (" << std::strerror(errno) << ")\n";
}

// The descriptors the test program holds open.
std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Something else in the calling program that reaps children: SIGCHLD ignored
// or SA_NOCLDWAIT, which has the kernel reap each child as it ends (an
// ignored SIGCHLD survives exec, so whatever started the program may have
// left it so), or a thread that waits for any child, as some libraries run.
// Undone when it goes.
class OtherReaper {
 public:
  enum class Kind { sigchld_ignored, no_child_wait, thread };
  static const char* name(Kind kind) {
    switch (kind) {
      case Kind::sigchld_ignored: return "SIGCHLD ignored";
      case Kind::no_child_wait: return "SIGCHLD with SA_NOCLDWAIT";
      case Kind::thread: return "a thread waiting for any child";
    }
    return "";
  }

  explicit OtherReaper(Kind kind) {
    if (kind == Kind::thread) {
      thread_ = std::thread([this] {
        while (!stop_) {
          if (::waitpid(-1, nullptr, 0) < 0) std::this_thread::sleep_for(100us);  // no child just now
        }
      });
      return;
    }
    struct sigaction action {};
    action.sa_handler = kind == Kind::sigchld_ignored ? SIG_IGN : SIG_DFL;
    action.sa_flags = kind == Kind::no_child_wait ? SA_NOCLDWAIT : 0;
    ::sigaction(SIGCHLD, &action, &old_);
  }
  OtherReaper(const OtherReaper&) = delete;
  OtherReaper& operator=(const OtherReaper&) = delete;
  ~OtherReaper() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();  // the runs are over: it finds no child and stops
    } else {
      ::sigaction(SIGCHLD, &old_, nullptr);
    }
  }

 private:
  struct sigaction old_ {};
  std::thread thread_;
  std::atomic<bool> stop_ = false;
};

class Process : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "process-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = fs::canonical(pattern);
  }
  void TearDown() override {
    for (pid_t pid : strays_) ::kill(pid, SIGKILL);
    fs::remove_all(dir_);
  }

  // A small /bin/sh script, executable.
  fs::path script(const std::string& name, const std::string& body, bool executable = true) {
    fs::path path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    return path;
  }

  base::ProcessSpec command(fs::path program, std::vector<std::string> args = {}) {
    base::ProcessSpec out;
    out.program = std::move(program);
    out.args = std::move(args);
    out.timeout = 60s;  // a sanity bound only
    out.max_stdout = 1 << 20;
    out.max_stderr = 1 << 20;
    return out;
  }

  fs::path dir_;
  std::vector<pid_t> strays_;  // grandchildren a test leaves running on purpose
};

TEST_F(Process, RunsToItsEnd) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> args = {};
    std::optional<int> exit_code = 0;
    std::optional<int> signal = std::nullopt;
    std::string out = "";
    std::string err = "";
    std::size_t max_stdout = 1 << 20, max_stderr = 1 << 20;
    bool out_truncated = false, err_truncated = false;
    bool capture_stdout = true;
  };
  const std::string dollar = "$(touch pwned)";
  const std::vector<Case> cases = {
      {.name = "both streams", .body = "printf hello; printf oops >&2", .out = "hello", .err = "oops"},
      {.name = "exit status", .body = "echo partial; exit 3", .exit_code = 3, .out = "partial\n"},
      {.name = "ended by a signal", .body = "kill -TERM $$", .exit_code = std::nullopt, .signal = SIGTERM},
      {.name = "standard input is empty",
       .body = "if read line; then echo \"read:$line\"; else echo eof; fi",
       .out = "eof\n"},
      {.name = "arguments byte for byte, never through a shell",
       .body = "for a in \"$@\"; do printf '[%s]' \"$a\"; done",
       .args = {"a b", "", dollar, "'\"; ls", "*", "\xff\xfe"},
       .out = "[a b][][" + dollar + "]['\"; ls][*][\xff\xfe]"},
      {.name = "cap reached exactly", .body = "printf 12345", .out = "12345", .max_stdout = 5},
      {.name = "one byte over the cap",
       .body = "printf 12345",
       .out = "1234",
       .max_stdout = 4,
       .out_truncated = true},
      // A child writing 1 MiB to each stream would block for good on a full
      // pipe if the rest were not drained.
      {.name = "both streams far over their caps",
       .body = "head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2; echo done",
       .out = std::string(262144, '\0'),
       .err = std::string(16384, '\0'),
       .max_stdout = 262144,
       .max_stderr = 16384,
       .out_truncated = true,
       .err_truncated = true},
      {.name = "standard output not captured",
       .body = "head -c 1048576 /dev/zero; echo kept >&2",
       .err = "kept\n",
       .capture_stdout = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = command(script("case.sh", c.body), c.args);
    s.cwd = dir_;
    s.max_stdout = c.max_stdout;
    s.max_stderr = c.max_stderr;
    s.capture_stdout = c.capture_stdout;
    auto result = base::run_process(s);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.signal, c.signal);
    EXPECT_EQ(result.exited_ok(), c.exit_code == 0);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out_truncated, c.out_truncated);
    EXPECT_EQ(result.err_truncated, c.err_truncated);
    EXPECT_TRUE(no_children_left());
  }
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

TEST_F(Process, EnvironmentAndWorkingFolder) {
  auto s = command(script("env.sh",
                       "printf '%s|%s|' \"$LARK_CLI_NO_PROXY\" \"$HOME\"; env | grep -c '^HOME='; "
                       "[ -n \"$PATH\" ] && echo inherited; pwd -P"));
  s.extra_env = {{"LARK_CLI_NO_PROXY", "1"}, {"HOME", "/elsewhere"}};
  s.cwd = dir_;
  auto result = base::run_process(s);
  EXPECT_TRUE(result.exited_ok()) << result.err;
  EXPECT_EQ(result.out, "1|/elsewhere|1\ninherited\n" + dir_.string() + "\n");
}

TEST_F(Process, FailsToStartWithTheSystemsError) {
  script("plain.sh", "exit 0", false);
  std::ofstream(dir_ / "no-interpreter") << "echo hi\n";
  fs::permissions(dir_ / "no-interpreter", fs::perms::owner_all);
  struct Case {
    const char* name;
    base::ProcessSpec command;
    const char* message;
  };
  auto with = [&](fs::path program, auto change) {
    auto s = command(std::move(program));
    change(s);
    return s;
  };
  auto same = [](base::ProcessSpec&) {};
  const std::vector<Case> cases = {
      {"missing program", with(dir_ / "missing", same), "No such file or directory"},
      {"a folder", with(dir_, same), "Permission denied"},
      {"no execute permission", with(dir_ / "plain.sh", same), "Permission denied"},
      {"no interpreter line, and no shell to fall back on", with(dir_ / "no-interpreter", same),
       "Exec format error"},
      {"missing working folder", with("/bin/true", [&](auto& s) { s.cwd = dir_ / "gone"; }),
       "No such file or directory"},
      {"NUL inside an argument", with("/bin/true", [](auto& s) { s.args = {std::string("a\0b", 3)}; }),
       "Invalid argument"},
      {"'=' inside a variable name",
       with("/bin/true", [](auto& s) { s.extra_env = {{"A=B", "1"}}; }), "Invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      base::run_process(c.command);
      ADD_FAILURE() << "started";
    } catch (const base::Failure& failure) {
      EXPECT_STREQ(failure.what(), c.message);
    }
    EXPECT_TRUE(no_children_left());
  }
}

TEST_F(Process, TimeOutKillsTheWholeGroup) {
  // The child waits until its grandchild has written its pid, then sleeps.
  auto s = command(script("slow.sh",
                       "sh -c 'echo $$ > \"$1\"; exec sleep 60' sh \"$1\" &\n"
                       "while [ ! -s \"$1\" ]; do sleep 0.01; done\n"
                       "echo started; sleep 60"),
                {(dir_ / "grandchild").string()});
  s.timeout = 500ms;
  auto result = base::run_process(s);
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.signal, SIGKILL);
  EXPECT_FALSE(result.exit_code);
  EXPECT_TRUE(no_children_left());
  pid_t grandchild = read_pid(dir_ / "grandchild");
  ASSERT_GT(grandchild, 0);
  strays_.push_back(grandchild);
  EXPECT_EQ(life_of(grandchild, Life::gone), Life::gone);
}

// A grandchild that inherits the output pipes keeps them open after the child
// has gone. The run ends with the child all the same: what is left in the
// child's group goes with it, and one that escaped into a session of its own
// (still holding the pipes) is only waited for a short grace.
TEST_F(Process, GrandchildHoldingThePipesDoesNotHoldTheRun) {
  struct Case {
    const char* name;
    std::string launch;  // starts the grandchild, which writes its pid to "$1"
    std::chrono::milliseconds timeout;
    bool timed_out;
    Life grandchild_after;
  };
  const std::vector<Case> cases = {
      {"child exits, grandchild in its group", "sh -c 'echo $$ > \"$1\"; exec sleep 60' sh \"$1\" &", 30s, false,
       Life::gone},
      {"time-out, grandchild escaped into its own session",
       "setsid sh -c 'echo $$ > \"$1\"; exec sleep 60' sh \"$1\" &", 500ms, true, Life::alive},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "grandchild");
    std::string body = c.launch + "\nwhile [ ! -s \"$1\" ]; do sleep 0.01; done\necho child-done; echo note >&2\n";
    if (c.timed_out) body += "sleep 60\n";
    auto s = command(script("holder.sh", body), {(dir_ / "grandchild").string()});
    s.timeout = c.timeout;
    auto start = std::chrono::steady_clock::now();
    auto result = base::run_process(s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, c.timeout + 5s);
    pid_t grandchild = read_pid(dir_ / "grandchild");
    ASSERT_GT(grandchild, 0);
    strays_.push_back(grandchild);
    EXPECT_EQ(life_of(grandchild, c.grandchild_after), c.grandchild_after);
    EXPECT_EQ(result.timed_out, c.timed_out);
    EXPECT_EQ(result.exited_ok(), !c.timed_out);
    EXPECT_EQ(result.out, "child-done\n");
    EXPECT_EQ(result.err, "note\n");
    EXPECT_TRUE(no_children_left());
  }
}

// Another reaper in the caller may reap the supervisor before the call does.
// The run's end is what the supervisor reported all the same: exit status,
// signal, time-out and output as without one, the group killed, nothing left
// behind.
TEST_F(Process, RunsBesideOtherReapers) {
  struct Case {
    const char* name;
    std::string body;
    std::chrono::milliseconds timeout = 60s;
    std::optional<int> exit_code = 0;
    std::optional<int> signal = std::nullopt;
    bool timed_out = false;
    std::string out = "", err = "";
    bool grandchild = false;  // one in the child's group writes its pid to "$1"
    int runs = 10;
  };
  const std::vector<Case> cases = {
      {.name = "exits with output", .body = "printf out; printf err >&2", .out = "out", .err = "err"},
      {.name = "exit status", .body = "echo partial; exit 3", .exit_code = 3, .out = "partial\n"},
      {.name = "ended by a signal", .body = "kill -TERM $$", .exit_code = std::nullopt, .signal = SIGTERM},
      {.name = "time-out",
       .body = "sh -c 'echo $$ > \"$1\"; exec sleep 60' sh \"$1\" &\n"
               "while [ ! -s \"$1\" ]; do sleep 0.01; done\necho started; sleep 60",
       .timeout = 500ms,
       .exit_code = std::nullopt,
       .signal = SIGKILL,
       .timed_out = true,
       .out = "started\n",
       .grandchild = true,
       .runs = 2},
  };
  for (auto kind : {OtherReaper::Kind::sigchld_ignored, OtherReaper::Kind::no_child_wait, OtherReaper::Kind::thread}) {
    SCOPED_TRACE(OtherReaper::name(kind));
    const std::size_t descriptors = open_descriptors();
    {
      OtherReaper reaper(kind);
      for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int run = 0; run < c.runs; ++run) {
          fs::remove(dir_ / "grandchild");
          auto s = command(script("case.sh", c.body), {(dir_ / "grandchild").string()});
          s.timeout = c.timeout;
          base::ProcessResult result;
          try {
            result = base::run_process(s);
          } catch (const base::Failure& failure) {
            ADD_FAILURE() << "run " << run << " failed: " << failure.what();
            continue;
          }
          EXPECT_EQ(result.exit_code, c.exit_code) << "run " << run;
          EXPECT_EQ(result.signal, c.signal) << "run " << run;
          EXPECT_EQ(result.timed_out, c.timed_out) << "run " << run;
          EXPECT_EQ(result.out, c.out) << "run " << run;
          EXPECT_EQ(result.err, c.err) << "run " << run;
          if (c.grandchild) {
            pid_t grandchild = read_pid(dir_ / "grandchild");
            ASSERT_GT(grandchild, 0);
            strays_.push_back(grandchild);
            EXPECT_EQ(life_of(grandchild, Life::gone), Life::gone) << "run " << run;
          }
        }
      }
    }
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_TRUE(no_children_left());
  }
}

// A supervisor killed from outside reports nothing; when someone else has
// also reaped it, nothing tells how the run ended, and the run fails rather
// than make an end up.
TEST_F(Process, AnEndNobodyCanTellFailsTheRun) {
  for (auto kind : {OtherReaper::Kind::sigchld_ignored, OtherReaper::Kind::no_child_wait}) {
    SCOPED_TRACE(OtherReaper::name(kind));
    OtherReaper reaper(kind);
    auto s = command(script("kill-parent.sh", "kill -KILL $PPID; exec sleep 60"));
    try {
      auto result = base::run_process(s);
      ADD_FAILURE() << "ended with exit " << result.exit_code.value_or(-1) << ", signal " << result.signal.value_or(-1);
    } catch (const base::Failure& failure) {
      EXPECT_STREQ(failure.what(), "No child processes");
    }
  }
  EXPECT_TRUE(no_children_left());
}

// Has a thread run in short bursts, as on a loaded machine: a timer
// interrupts it after each `run` and its handler keeps the thread for `hold`.
// The next `run` is counted from the handler's end, so however late the
// handler starts, the thread gets all of its burst.
class Bursts {
 public:
  Bursts(pid_t thread, std::chrono::microseconds run, std::chrono::microseconds hold) {
    run_ = run;
    hold_ = hold;
    struct sigaction action {};
    action.sa_handler = [](int) {
      // Asleep rather than busy: a thread that spun would come back behind
      // every other runnable one and lose its burst to them.
      timespec held = to_timespec(hold_.load());
      while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &held, &held) == EINTR) {
      }
      itimerspec next{.it_interval = {}, .it_value = to_timespec(run_.load())};
      ::timer_settime(timer_.load(), 0, &next, nullptr);
    };
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGRTMIN, &action, &old_);
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = SIGRTMIN;
    event._sigev_un._tid = thread;
    timer_t timer{};
    ::timer_create(CLOCK_MONOTONIC, &event, &timer);
    timer_ = timer;
    itimerspec first{.it_interval = {}, .it_value = to_timespec(run)};
    ::timer_settime(timer, 0, &first, nullptr);
  }
  Bursts(const Bursts&) = delete;
  Bursts& operator=(const Bursts&) = delete;
  ~Bursts() {
    ::timer_delete(timer_.load());
    ::sigaction(SIGRTMIN, &old_, nullptr);
  }

 private:
  static timespec to_timespec(std::chrono::microseconds span) {
    return timespec{static_cast<time_t>(span.count() / 1'000'000), static_cast<long>(span.count() % 1'000'000 * 1000)};
  }

  static inline std::atomic<std::chrono::microseconds> run_{}, hold_{};
  static inline std::atomic<timer_t> timer_{};
  struct sigaction old_ {};
};

// The time-out and the grace after the child's end are hard limits: output
// that keeps coming past them does not keep the call, even when it comes
// faster than the caller reads. The child writes without end until its
// time-out; or it ends, and a grandchild that escaped its group keeps writing
// to the inherited pipe. The writer (its pid in "$1") writes a page at a
// time into a pipe of 1 MiB, the caller reads in short bursts, so the pipe
// is never empty when the caller looks; then the child goes on ("$2").
TEST_F(Process, EndlessOutputDoesNotHoldTheRunPastItsLimits) {
  const std::string pages = "exec dd if=/dev/zero bs=1M oflag=direct 2>/dev/null";  // one page per packet
  struct Case {
    const char* name;
    std::string body;
    std::chrono::milliseconds timeout;
    std::optional<int> exit_code;
    std::optional<int> signal;
    bool timed_out;
  };
  const std::vector<Case> cases = {
      {"the child writes past its time-out",
       "echo $$ > \"$1\"\nwhile [ ! -e \"$2\" ]; do sleep 0.01; done\n" + pages, 1s, std::nullopt, SIGKILL, true},
      {"an escaped grandchild writes past the child's end",
       "setsid sh -c 'echo $$ > \"$1\"; " + pages + "' sh \"$1\" &\n"
       "while [ ! -s \"$1\" ] || [ ! -e \"$2\" ]; do sleep 0.01; done",
       60s, 0, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* file : {"writer", "go"}) fs::remove(dir_ / file);
    auto s = command(script("writer.sh", c.body), {(dir_ / "writer").string(), (dir_ / "go").string()});
    s.timeout = c.timeout;
    s.max_stdout = 4096;
    std::promise<pid_t> caller;
    auto run = std::async(std::launch::async, [&] {
      caller.set_value(static_cast<pid_t>(::gettid()));
      return base::run_process(s);
    });
    Bursts bursts(caller.get_future().get(), 100us, 2ms);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (read_pid(dir_ / "writer") <= 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    const pid_t writer = read_pid(dir_ / "writer");
    if (writer > 0) {
      strays_.push_back(writer);
      enlarge_output_pipe(writer, 1 << 20);
    }
    std::ofstream(dir_ / "go").close();
    // Far beyond the limits, even on a loaded machine. Past it, the writer is
    // killed so that the call can end and the test report it.
    const bool ended = run.wait_for(10s) == std::future_status::ready;
    if (!ended && writer > 0) ::kill(writer, SIGKILL);
    auto result = run.get();
    ASSERT_GT(writer, 0);
    EXPECT_TRUE(ended) << "still reading 10 s later";
    EXPECT_EQ(result.timed_out, c.timed_out);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.signal, c.signal);
    EXPECT_EQ(result.out, std::string(4096, '\0'));
    EXPECT_TRUE(result.out_truncated);
    EXPECT_TRUE(no_children_left());
  }
}

// At a limit, what the streams already hold is still read, all of it: the
// child has ended with 1 MiB in its pipe (of 1 MiB, so it never waited for
// the reader), and the caller, running in short bursts far apart, has not
// read it all by the end of the grace.
TEST_F(Process, OutputHeldWhenTheLimitComesIsRead) {
  const std::size_t size = 1 << 20;
  auto s = command(script("held.sh",
                          "echo $$ > \"$1\"\nwhile [ ! -e \"$2\" ]; do sleep 0.01; done\n"
                          "exec head -c 1048576 /dev/zero"),
                   {(dir_ / "writer").string(), (dir_ / "go").string()});
  s.max_stdout = size;
  std::promise<pid_t> caller;
  auto run = std::async(std::launch::async, [&] {
    caller.set_value(static_cast<pid_t>(::gettid()));
    return base::run_process(s);
  });
  const pid_t caller_thread = caller.get_future().get();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (read_pid(dir_ / "writer") <= 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  const pid_t writer = read_pid(dir_ / "writer");
  if (writer > 0) enlarge_output_pipe(writer, static_cast<int>(size));
  // Held longer than the grace: whatever the caller has not read in the
  // moment it runs after the child's end is what the stream holds when the
  // grace ends.
  std::optional<Bursts> bursts(std::in_place, caller_thread, 500us, 250ms);
  std::ofstream(dir_ / "go").close();
  auto result = run.get();
  bursts.reset();
  ASSERT_GT(writer, 0);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out.size(), size);
  EXPECT_EQ(result.out.find_first_not_of('\0'), std::string::npos);
  EXPECT_FALSE(result.out_truncated);
  EXPECT_TRUE(no_children_left());
}

// A child that ends on its own as its time-out comes: the result says which
// of the two ended it. One the kill ended timed out (SIGKILL, no exit code);
// one that ended on its own did not, its own exit code kept, even when its
// end and the time-out cross (its report arriving just after the caller's
// last look). The caller runs in short bursts, as on a loaded machine, which
// widens the moment they can cross; the child is started directly, so its
// end falls close to the time-out.
TEST_F(Process, AChildEndingAsItsTimeOutComesKeepsItsOwnEnd) {
  struct Case {
    const char* name;
    const char* sleep;  // seconds, beside a time-out of 20 ms
  };
  const std::vector<Case> cases = {
      {"ends a little before", "0.017"}, {"ends just before", "0.019"}, {"ends as it comes", "0.020"},
      {"ends just after", "0.021"},      {"ends a little after", "0.023"},
  };
  std::promise<pid_t> caller_tid;
  std::promise<void> go;
  std::vector<std::vector<base::ProcessResult>> results(cases.size());
  std::thread caller([&] {
    caller_tid.set_value(static_cast<pid_t>(::gettid()));
    go.get_future().wait();
    for (int run = 0; run < 40; ++run) {
      for (std::size_t i = 0; i < cases.size(); ++i) {
        auto s = command("/bin/sleep", {cases[i].sleep});
        s.timeout = 20ms;
        results[i].push_back(base::run_process(s));
      }
    }
  });
  {
    Bursts bursts(caller_tid.get_future().get(), 200us, 1ms);
    go.set_value();
    caller.join();
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    for (std::size_t run = 0; run < results[i].size(); ++run) {
      const auto& result = results[i][run];
      if (result.timed_out) {
        EXPECT_EQ(result.signal, SIGKILL) << "run " << run;
        EXPECT_FALSE(result.exit_code) << "run " << run << ": timed out, yet exited with " << *result.exit_code;
      } else {
        EXPECT_EQ(result.exit_code, 0) << "run " << run;
        EXPECT_FALSE(result.signal) << "run " << run << ": killed by " << *result.signal << ", not timed out";
      }
    }
  }
  EXPECT_TRUE(no_children_left());
}

// The caller is killed while its child runs: the child and what the child
// started go with it, on the main thread and on a worker thread alike.
TEST_F(Process, ChildrenDieWithTheCaller) {
  for (bool on_worker : {false, true}) {
    SCOPED_TRACE(on_worker ? "run on a worker thread" : "run on the caller's thread");
    for (const char* file : {"child", "grandchild"}) fs::remove(dir_ / file);
    auto s = command(script("stay.sh",
                            "sh -c 'echo $$ > \"$1/grandchild\"; exec sleep 60' sh \"$1\" &\n"
                            "echo $$ > \"$1/child\"; sleep 60"),
                     {dir_.string()});
    pid_t caller = ::fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) {
      auto run = [&] {
        try {
          base::run_process(s);
        } catch (...) {
        }
      };
      if (on_worker) std::thread(run).join();
      else run();
      ::_exit(0);
    }
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((read_pid(dir_ / "child") <= 0 || read_pid(dir_ / "grandchild") <= 0) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    pid_t child = read_pid(dir_ / "child"), grandchild = read_pid(dir_ / "grandchild");
    ::kill(caller, SIGKILL);
    ::waitpid(caller, nullptr, 0);
    ASSERT_GT(child, 0);
    ASSERT_GT(grandchild, 0);
    strays_.push_back(child);
    strays_.push_back(grandchild);
    EXPECT_EQ(life_of(child, Life::gone), Life::gone);
    EXPECT_EQ(life_of(grandchild, Life::gone), Life::gone);
  }
}

// Starting a child copies nothing of the caller: while the child runs, the
// caller rewrites memory it had written before without a single page fault
// for it. Had the start copied the caller (a fork), every page would be
// copied on its first write after it, one fault each.
TEST_F(Process, CallerMemoryIsNotCopiedWhileAChildRuns) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t pages = (std::size_t{64} << 20) / page;
  std::vector<char> memory(pages * page, 1);
  auto s = command(script("wait.sh",
                          "echo > \"$1/started\"\n"
                          "while [ ! -e \"$1/done\" ]; do sleep 0.01; done\necho ended"),
                   {dir_.string()});
  base::ProcessResult result;
  std::thread runner([&] { result = base::run_process(s); });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(dir_ / "started") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  bool started = fs::exists(dir_ / "started");

  rusage before{}, after{};
  ::getrusage(RUSAGE_THREAD, &before);
  volatile char* bytes = memory.data();
  for (std::size_t i = 0; i < pages; ++i) bytes[i * page] = 2;
  ::getrusage(RUSAGE_THREAD, &after);
  std::ofstream(dir_ / "done").close();
  runner.join();

  ASSERT_TRUE(started);
  EXPECT_LT(after.ru_minflt - before.ru_minflt, static_cast<long>(pages / 8));
  EXPECT_TRUE(result.exited_ok());
  EXPECT_EQ(result.out, "ended\n");
  EXPECT_TRUE(no_children_left());
}

// The host may ignore SIGPIPE and block signals on the calling thread; the
// child starts with neither.
TEST_F(Process, ChildStartsWithDefaultSignals) {
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  sigset_t term, old_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, &old_mask);
  auto s = command(
      script("signals.sh", "(yes; echo \"yes:$?\" >&2) | head -c 1 >/dev/null\nkill -TERM $$\necho survived"));
  auto result = base::run_process(s);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::signal(SIGPIPE, old_pipe);
  EXPECT_EQ(result.err, "yes:141\n");  // 128 + SIGPIPE: killed, not told EPIPE
  EXPECT_EQ(result.signal, SIGTERM);
  EXPECT_EQ(result.out, "");
}

// The child sees standard input on /dev/null, its captured output on a pipe,
// and nothing else: not a descriptor the host left inheritable, nor the pipes
// of runs started by other threads at the same time.
TEST_F(Process, NoDescriptorReachesTheChild) {
  // Inheritable on purpose, and above 0-2 even when the test runs with its
  // standard descriptors closed.
  auto lifted = [](int fd) {
    int moved = ::fcntl(fd, F_DUPFD, 10);
    ::close(fd);
    return moved;
  };
  int leaked_pipe[2];
  ASSERT_EQ(::pipe(leaked_pipe), 0);
  const std::array<int, 3> leaked{lifted(::open("/dev/null", O_RDONLY)), lifted(leaked_pipe[0]),
                                  lifted(leaked_pipe[1])};
  for (int fd : leaked) ASSERT_GE(fd, 10);

  auto list = [&] {
    auto s = command("/bin/ls", {"-l", "/proc/self/fd"});
    s.capture_stderr = false;
    auto result = base::run_process(s);
    std::map<int, std::string> fds;  // descriptor -> what it points to
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
      auto arrow = line.find(" -> ");
      if (arrow == std::string::npos) continue;
      auto number = line.rfind(' ', arrow - 1);
      fds[std::stoi(line.substr(number + 1, arrow - number - 1))] = line.substr(arrow + 4);
    }
    return std::make_pair(result, fds);
  };
  auto check = [](const std::pair<base::ProcessResult, std::map<int, std::string>>& listing) {
    const auto& [result, fds] = listing;
    EXPECT_TRUE(result.exited_ok());
    ASSERT_GE(fds.size(), 3u) << result.out;
    EXPECT_EQ(fds.at(0), "/dev/null");
    EXPECT_EQ(fds.at(1).rfind("pipe:", 0), 0u) << fds.at(1);
    EXPECT_EQ(fds.at(2), "/dev/null");
    for (const auto& [fd, target] : fds) {
      // Besides 0-2, only the listing's own handle on the folder it reads.
      if (fd > 2) {
        EXPECT_EQ(target.rfind("/proc/", 0), 0u) << fd << " -> " << target;
      }
    }
  };

  check(list());
  std::vector<std::thread> threads;
  std::vector<std::vector<std::pair<base::ProcessResult, std::map<int, std::string>>>> seen(6);
  for (std::size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) seen[t].push_back(list());
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& runs : seen) {
    for (const auto& listing : runs) check(listing);
  }
  EXPECT_TRUE(no_children_left());
  for (int fd : leaked) ::close(fd);
}

}  // namespace
