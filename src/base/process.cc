#include "base/process.h"

#include <fcntl.h>
#include <features.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/error.h"
#include "base/fd.h"

extern char** environ;

namespace base {
namespace {

using Clock = std::chrono::steady_clock;

// How long output is still read once the child has ended. Whatever the child
// wrote before it ended is already in the pipe; only a grandchild that
// inherited the pipe can make a reader wait longer, for as long as it lives.
auto constexpr OutputGrace = std::chrono::milliseconds(200);
auto constexpr ReadChunk = std::size_t{32768};

// Moves a descriptor above the standard ones. A parent started with 0-2
// closed would get them back from pipe2(), and placing one pipe on 1 or 2 in
// the child could then overwrite the other.
void lift(Fd& fd) {
  if (fd.get() > STDERR_FILENO) return;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) fail_os(errno);
  fd.reset(moved);
}

struct Pipe {
  Fd read, write;
};

// Close-on-exec on both ends: a child started by another thread at the same
// moment must not inherit them. Only the read end may be non-blocking.
Pipe make_pipe(bool nonblocking_read) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail_os(errno);
  Pipe pipe{Fd(fds[0]), Fd(fds[1])};
  lift(pipe.read);
  lift(pipe.write);
  if (!nonblocking_read) return pipe;
  int flags = ::fcntl(pipe.read.get(), F_GETFL);
  if (flags < 0 || ::fcntl(pipe.read.get(), F_SETFL, flags | O_NONBLOCK) != 0) fail_os(errno);
  return pipe;
}

// The process facilities a freshly forked child may use: system calls only.
// A child forked from a program with other threads owns nothing but the
// forking thread, so it must not allocate, lock or touch the C library's
// state; everything it needs is prepared before the fork.
namespace forked {

// Forks without the C library's fork handlers, which may take locks that
// threads absent from the child hold for good.
pid_t fork_bare() {
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
  return ::_Fork();
#else
  return ::fork();
#endif
}

// Closes every descriptor from `low` to `high` (inclusive).
void close_range(unsigned low, unsigned high) {
  if (low > high) return;
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, low, high, 0) == 0) return;
#endif
  rlimit limit{};
  unsigned last = high;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur <= high)
    last = static_cast<unsigned>(limit.rlim_cur) - 1;
  for (unsigned fd = low; fd <= last && fd >= low; ++fd) ::close(static_cast<int>(fd));
}

// Every descriptor but `keep`.
void close_all_but(int keep) {
  close_range(0, static_cast<unsigned>(keep) - 1);
  close_range(static_cast<unsigned>(keep) + 1, ~0U);
}

[[noreturn]] void report_and_exit(int fd, int err) {
  ssize_t ignored = ::write(fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// Whatever the children need, ready before the fork.
struct Plan {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* cwd;            // nullptr: the caller's
  std::array<int, 3> stdio;   // the descriptors for 0, 1 and 2; -1: /dev/null
  int start_report;           // a start error goes here
  int status_report;          // the program's wait status goes here
  pid_t caller;               // the process that runs the call
};

// The program itself: leader of a process group of its own (before the
// supervisor resumes), default signals, its three standard descriptors and
// no other, then exec. Dies with the supervisor.
[[noreturn]] void exec_program(const Plan& plan, pid_t supervisor) {
  ::setpgid(0, 0);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != supervisor) ::_exit(127);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int target = 0; target < 3; ++target) {
    int fd = plan.stdio[target];
    if (fd < 0) fd = ::open("/dev/null", target == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (fd < 0) report_and_exit(plan.start_report, errno);
    if (fd != target && ::dup2(fd, target) < 0) report_and_exit(plan.start_report, errno);
  }
  if (plan.cwd && ::chdir(plan.cwd) != 0) report_and_exit(plan.start_report, errno);
  // The start report is close-on-exec: a successful exec closes it.
  close_range(STDERR_FILENO + 1, static_cast<unsigned>(plan.start_report) - 1);
  close_range(static_cast<unsigned>(plan.start_report) + 1, ~0U);
  ::execve(plan.program, plan.argv, plan.envp);
  report_and_exit(plan.start_report, errno);
}

// Kills what is left in the program's group, then reaps the program. Until it
// is reaped its pid, and so its group id, cannot go to another process.
int end_program(pid_t program) {
  if (::kill(-program, SIGKILL) != 0) ::kill(program, SIGKILL);
  int status = 0;
  while (::waitpid(program, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// The supervisor: the caller's child and the program's parent. It waits for
// the program to end, or for the word to end it (SIGTERM from the caller at a
// time-out, or from the kernel when the caller dies: the program itself
// cannot be told, as the parent-death signal is not passed on to what it
// starts). Either way it ends the program's whole group before it reaps the
// program, hands the program's wait status to the caller and exits.
[[noreturn]] void supervise(const Plan& plan) {
  ::setpgid(0, 0);  // away from the caller's terminal signals
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t waited;
  sigemptyset(&waited);
  for (int sig : {SIGCHLD, SIGTERM, SIGHUP, SIGINT}) sigaddset(&waited, sig);
  ::sigprocmask(SIG_SETMASK, &waited, nullptr);
  // The signal comes when the thread that forked this process ends. That
  // thread waits in run_process until this process is reaped, so it ends
  // first only when the whole caller does.
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) report_and_exit(plan.start_report, errno);
  if (::getppid() != plan.caller) ::_exit(127);  // the caller is gone already

  // vfork: the program shares this process's memory until its exec, so
  // nothing of the caller's memory is copied a second time. This process
  // has one thread, no signal handlers and waits meanwhile.
  const pid_t self = ::getpid();
  const pid_t program = ::vfork();
  if (program == 0) exec_program(plan, self);
  if (program < 0) report_and_exit(plan.start_report, errno);
  close_all_but(plan.status_report);
  for (;;) {
    int sig = ::sigwaitinfo(&waited, nullptr);
    if (sig < 0) continue;  // interrupted
    if (sig == SIGCHLD) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(program), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != program)
        continue;
    }
    int status = end_program(program);
    ssize_t ignored = ::write(plan.status_report, &status, sizeof status);
    (void)ignored;
    ::_exit(0);
  }
}

}  // namespace forked

// The supervisor until it is reaped. Only it is ever signalled from here, and
// only while unreaped, so its pid cannot belong to another process. Leaving
// its scope unreaped (an exception while reading) stops it the same way: no
// zombie, no runaway.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  // The wait status once it has ended, without blocking.
  std::optional<int> try_wait() {
    if (reaped_) return std::nullopt;
    for (;;) {
      int status = 0;
      pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        reaped_ = true;
        return status;
      }
      if (got == 0) return std::nullopt;
      if (errno == EINTR) continue;
      // It can no longer be waited for (someone else reaped it), so its pid
      // may already belong to another process: never signal it again.
      int err = errno;
      reaped_ = true;
      fail_os(err);
    }
  }

  // Has the supervisor end the program's group, and waits for it.
  std::optional<int> stop() {
    if (reaped_) return std::nullopt;
    ::kill(pid_, SIGTERM);
    while (!reaped_) {
      int status = 0;
      pid_t got = ::waitpid(pid_, &status, 0);
      if (got == pid_) {
        reaped_ = true;
        return status;
      }
      if (got < 0 && errno != EINTR) reaped_ = true;
    }
    return std::nullopt;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

// Reads one int, or nothing at the end of the stream.
std::optional<int> read_report(int fd) {
  int value = 0;
  std::size_t got = 0;
  while (got < sizeof value) {
    ssize_t n = ::read(fd, reinterpret_cast<char*>(&value) + got, sizeof value - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return std::nullopt;
    }
  }
  return value;
}

// One captured stream: everything is read, the first `cap` bytes are kept.
struct Capture {
  Fd fd;
  std::string* kept = nullptr;
  bool* truncated = nullptr;
  std::size_t cap = 0;

  // One read; the stream is closed at its end or on a read error (what was
  // read until then counts).
  void read_once() {
    char buffer[ReadChunk];
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      std::size_t room = cap - std::min(cap, kept->size());
      std::size_t take = std::min(room, static_cast<std::size_t>(n));
      kept->append(buffer, take);
      if (take < static_cast<std::size_t>(n)) *truncated = true;
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      fd.reset();
    }
  }
};

// Reads the open streams as data arrives until `until`; with `until_closed`,
// returns as soon as every stream has ended.
void pump(std::array<Capture, 2>& captures, Clock::time_point until, bool until_closed) {
  for (;;) {
    std::array<pollfd, 2> fds{};
    std::array<Capture*, 2> owners{};
    nfds_t count = 0;
    for (auto& capture : captures) {
      if (!capture.fd.valid()) continue;
      fds[count] = pollfd{capture.fd.get(), POLLIN, 0};
      owners[count++] = &capture;
    }
    if (count == 0 && until_closed) return;
    auto now = Clock::now();
    if (now >= until) return;
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    int ready = ::poll(fds.data(), count, static_cast<int>(std::min<decltype(wait)>(wait, 60'000)));
    if (ready < 0 && errno != EINTR) std::this_thread::sleep_until(until);  // no busy loop on a poll error
    if (ready <= 0) continue;  // time up, or interrupted: both re-checked above
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents != 0) owners[i]->read_once();
    }
  }
}

void record(ProcessResult& result, int status) {
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
}

// Text handed to the child as a C string must not hold a NUL byte: it would
// silently cut the value short.
void check_text(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) fail_os(EINVAL);
}

}  // namespace

ProcessResult run_process(const ProcessSpec& command) {
  const std::string& program = command.program.native();
  check_text(program);
  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : command.args) {
    check_text(arg);
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);

  std::vector<std::string> env;
  for (const auto& [name, value] : command.extra_env) {
    check_text(name);
    check_text(value);
    if (name.empty() || name.find('=') != std::string::npos) fail_os(EINVAL);
  }
  // The environment is only changed while the program starts, before any
  // child is run, so reading it here needs no lock.
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    auto name = text.substr(0, text.find('='));
    bool replaced = std::any_of(command.extra_env.begin(), command.extra_env.end(),
                                [&](const auto& extra) { return extra.first == name; });
    if (!replaced) env.emplace_back(text);
  }
  for (const auto& [name, value] : command.extra_env) env.push_back(name + "=" + value);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  if (command.cwd) check_text(command.cwd->native());

  ProcessResult result;
  std::array<Capture, 2> captures{
      Capture{Fd(), &result.out, &result.out_truncated, command.max_stdout},
      Capture{Fd(), &result.err, &result.err_truncated, command.max_stderr},
  };
  std::array<Fd, 2> write_ends;
  const std::array<bool, 2> wanted{command.capture_stdout, command.capture_stderr};
  for (int i = 0; i < 2; ++i) {
    if (!wanted[i]) continue;
    Pipe pipe = make_pipe(true);
    captures[i].fd = std::move(pipe.read);
    write_ends[i] = std::move(pipe.write);
  }
  Pipe start_report = make_pipe(false), status_report = make_pipe(true);
  const forked::Plan plan{
      .program = program.c_str(),
      .argv = argv.data(),
      .envp = envp.data(),
      .cwd = command.cwd ? command.cwd->c_str() : nullptr,
      .stdio = {-1, write_ends[0].valid() ? write_ends[0].get() : -1, write_ends[1].valid() ? write_ends[1].get() : -1},
      .start_report = start_report.write.get(),
      .status_report = status_report.write.get(),
      .caller = ::getpid(),
  };

  // No signal handler of the caller may run in the child before it has set
  // every signal back to its default.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &old);
  pid_t pid = forked::fork_bare();
  if (pid == 0) forked::supervise(plan);
  int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) fail_os(fork_error);
  Child child(pid);
  // From here only the children hold the write ends, so their end is our end of file.
  for (auto& end : write_ends) end.reset();
  start_report.write.reset();
  status_report.write.reset();
  if (auto start_error = read_report(start_report.read.get())) fail_os(*start_error);

  // The program's wait status as the supervisor passed it on, else the
  // supervisor's own (killed from outside).
  auto finish = [&](std::optional<int> supervisor_status) {
    if (auto status = read_report(status_report.read.get())) supervisor_status = status;
    if (supervisor_status) record(result, *supervisor_status);
  };
  const auto interval = std::max(command.poll_interval, std::chrono::milliseconds(1));
  const auto start = Clock::now();
  for (;;) {
    if (auto status = child.try_wait()) {
      finish(status);
      break;
    }
    if (std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start) >= command.timeout) {
      finish(child.stop());
      result.timed_out = true;
      break;
    }
    pump(captures, Clock::now() + interval, false);
  }
  pump(captures, Clock::now() + OutputGrace, true);
  return result;
}

}  // namespace base
