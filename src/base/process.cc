#include "base/process.h"

#include <fcntl.h>
#include <features.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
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
// moment must not inherit them. Only the read end is non-blocking.
Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail_os(errno);
  Pipe pipe{Fd(fds[0]), Fd(fds[1])};
  lift(pipe.read);
  lift(pipe.write);
  int flags = ::fcntl(pipe.read.get(), F_GETFL);
  if (flags < 0 || ::fcntl(pipe.read.get(), F_SETFL, flags | O_NONBLOCK) != 0) fail_os(errno);
  return pipe;
}

void check(int err) {
  if (err != 0) fail_os(err);
}

class FileActions {
 public:
  FileActions() { check(::posix_spawn_file_actions_init(&actions_)); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  void open_null(int fd, int flags) { check(::posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", flags, 0)); }
  void dup_to(int from, int to) { check(::posix_spawn_file_actions_adddup2(&actions_, from, to)); }
  void chdir(const std::filesystem::path& dir) {
    check(::posix_spawn_file_actions_addchdir_np(&actions_, dir.c_str()));
  }
  void close_from(int fd) {
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
    check(::posix_spawn_file_actions_addclosefrom_np(&actions_, fd));
#else
    // Without it only close-on-exec keeps descriptors out of the child; every
    // descriptor this runner creates has it.
    (void)fd;
#endif
  }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() {
    check(::posix_spawnattr_init(&attr_));
    // Its own process group (the group id is the child's pid), an empty signal
    // mask and default handling of every signal: a host that ignores SIGPIPE
    // or blocks signals on this thread must not pass that on.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    check(::posix_spawnattr_setpgroup(&attr_, 0));
    check(::posix_spawnattr_setsigmask(&attr_, &none));
    check(::posix_spawnattr_setsigdefault(&attr_, &all));
    check(::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// A started child until it is reaped. Leaving its scope unreaped (an
// exception while reading) kills its group and reaps it: no zombie, no runaway.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    kill_group();
    wait();
  }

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

  // Only while unreaped: until then the pid, and so the group id, cannot be
  // given to another process.
  void kill_group() {
    if (reaped_) return;
    if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
  }

  std::optional<int> wait() {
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
  FileActions actions;
  actions.open_null(STDIN_FILENO, O_RDONLY);
  std::array<Fd, 2> write_ends;
  const std::array<bool, 2> wanted{command.capture_stdout, command.capture_stderr};
  for (int i = 0; i < 2; ++i) {
    int target = i == 0 ? STDOUT_FILENO : STDERR_FILENO;
    if (!wanted[i]) {
      actions.open_null(target, O_WRONLY);
      continue;
    }
    Pipe pipe = make_pipe();
    actions.dup_to(pipe.write.get(), target);
    captures[i].fd = std::move(pipe.read);
    write_ends[i] = std::move(pipe.write);
  }
  if (command.cwd) actions.chdir(*command.cwd);
  actions.close_from(STDERR_FILENO + 1);
  SpawnAttributes attributes;

  pid_t pid = 0;
  check(::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), envp.data()));
  Child child(pid);
  // From here only the child holds the write ends, so its end is our end of file.
  for (auto& end : write_ends) end.reset();

  const auto interval = std::max(command.poll_interval, std::chrono::milliseconds(1));
  const auto start = Clock::now();
  for (;;) {
    if (auto status = child.try_wait()) {
      record(result, *status);
      break;
    }
    if (std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start) >= command.timeout) {
      child.kill_group();
      if (auto status = child.wait()) record(result, *status);
      result.timed_out = true;
      break;
    }
    pump(captures, Clock::now() + interval, false);
  }
  pump(captures, Clock::now() + OutputGrace, true);
  return result;
}

}  // namespace base
