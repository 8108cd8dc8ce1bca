#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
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
#include <utility>

#include "base/error.h"
#include "base/fd.h"

extern char** environ;

// clone(2) onto a stack of our own, calling `fn(arg)` there and exiting with
// its result; the child's pid or the error as a negative number. The C
// library's clone sets errno on failure, which in a child sharing the
// caller's memory is the caller's thread's errno.
extern "C" long marrowlake_clone(unsigned long flags, char* stack_top, int (*fn)(void*), void* arg);

#if defined(__x86_64__)
asm(R"(
  .text
  .globl marrowlake_clone
  .hidden marrowlake_clone
  .type marrowlake_clone, @function
  .p2align 4
marrowlake_clone:
  .cfi_startproc
  andq $-16, %rsi
  subq $16, %rsi
  movq %rdx, 0(%rsi)
  movq %rcx, 8(%rsi)
  movl $56, %eax          # SYS_clone (flags, stack, parent_tid, child_tid, tls)
  xorl %edx, %edx
  xorl %r10d, %r10d
  xorl %r8d, %r8d
  syscall
  testq %rax, %rax
  jz 1f
  ret
1:
  .cfi_undefined %rip
  xorl %ebp, %ebp
  popq %rax
  popq %rdi
  call *%rax
  movl %eax, %edi
  movl $60, %eax          # SYS_exit
  syscall
  hlt
  .cfi_endproc
  .size marrowlake_clone, .-marrowlake_clone
)");
#elif defined(__aarch64__)
asm(R"(
  .text
  .globl marrowlake_clone
  .hidden marrowlake_clone
  .type marrowlake_clone, %function
  .p2align 2
marrowlake_clone:
  .cfi_startproc
  and x1, x1, #~15
  stp x2, x3, [x1, #-16]!
  mov x2, xzr             // clone (flags, stack, parent_tid, tls, child_tid)
  mov x3, xzr
  mov x4, xzr
  mov x8, #220            // SYS_clone
  svc #0
  cbz x0, 1f
  ret
1:
  .cfi_undefined x30
  ldp x2, x0, [sp], #16
  mov x29, xzr
  mov x30, xzr
  blr x2
  mov x8, #93             // SYS_exit
  svc #0
  brk #0
  .cfi_endproc
  .size marrowlake_clone, .-marrowlake_clone
)");
#endif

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

// What runs in the supervisor and in the program before its exec.
//
// Both share the caller's memory (clone with CLONE_VM), so starting a child
// copies nothing of the caller, however large it is, and the caller's later
// writes cost nothing either. The price is that neither may use anything but
// its own stack and plain system calls: no C library function (they may take
// locks other threads of the caller hold, and errno and the rest of the
// thread's state belong to the caller's thread, whose registers they
// inherit), no allocation, and no instrumentation of the sanitizers or of
// the fuzzer, whose run-time state is the caller's too. Everything they need
// is prepared before the clone and read, not written.
namespace bare {

// Nor may they run what a compiler flag adds to every function: the
// profiling calls of -pg and -finstrument-functions, the stack-limit check of
// -fsplit-stack (against the caller's thread's limit, not this stack's), the
// calls ThreadSanitizer makes on entry and exit even in a function marked
// no_sanitize("thread"), the second stack of clang's SafeStack (reached
// through a thread-local pointer: here the caller's thread's, written while
// that thread runs). Attributes keep each of the first four out (the
// split-stack one sits on the entry points below). Where none is documented
// to (GCC promises its no_sanitize("thread") for memory accesses only), and
// for SafeStack, the build stops rather than fail at run time.
#if defined(__clang__)
#if __has_feature(thread_sanitizer) && !__has_attribute(disable_sanitizer_instrumentation)
#error "ThreadSanitizer refused: this clang cannot keep it out of the code that runs on the caller's memory after clone"
#endif
#if __has_feature(safe_stack)
#error "SafeStack refused: the code that runs on the caller's memory after clone would share the caller's thread's unsafe stack"
#endif
#define MARROWLAKE_BARE                                                                 \
  __attribute__((no_sanitize("address", "undefined", "coverage", "memory", "thread"), \
                 disable_sanitizer_instrumentation, no_stack_protector, no_instrument_function))
#else
#if defined(__SANITIZE_THREAD__)
#error "GCC's ThreadSanitizer refused: nothing documented keeps all of it out of the code that runs on the caller's memory after clone (use clang)"
#endif
#define MARROWLAKE_BARE \
  __attribute__((no_sanitize("address", "undefined"), no_stack_protector, no_instrument_function))
#endif
#define MARROWLAKE_BARE_INLINE MARROWLAKE_BARE __attribute__((always_inline)) inline

// A system call: the result, or the error as a negative number.
MARROWLAKE_BARE_INLINE long sys(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
#if defined(__x86_64__)
  long result;
  register long r10 asm("r10") = d;
  register long r8 asm("r8") = e;
  asm volatile("syscall"
               : "=a"(result)
               : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
               : "rcx", "r11", "memory");
  return result;
#elif defined(__aarch64__)
  register long x8 asm("x8") = number;
  register long x0 asm("x0") = a;
  register long x1 asm("x1") = b;
  register long x2 asm("x2") = c;
  register long x3 asm("x3") = d;
  register long x4 asm("x4") = e;
  asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory");
  return x0;
#else
#error "base::run_process starts its children with raw system calls: add this architecture"
#endif
}

template <typename T>
MARROWLAKE_BARE_INLINE long arg(T* pointer) {
  return reinterpret_cast<long>(pointer);
}

// The kernel's signal set on 64-bit Linux: one bit per signal, 1 to 64.
using KernelSigset = unsigned long;
auto constexpr KernelSigsetBytes = long{sizeof(KernelSigset)};
MARROWLAKE_BARE_INLINE KernelSigset bit(int sig) { return KernelSigset{1} << (sig - 1); }

// The kernel's struct sigaction (the C library's has another layout).
struct KernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  KernelSigset mask;
};

[[noreturn]] MARROWLAKE_BARE_INLINE void exit_now(int code) {
  for (;;) sys(SYS_exit_group, code);
}

[[noreturn]] MARROWLAKE_BARE_INLINE void report_and_exit(int fd, long err) {
  int value = static_cast<int>(err);
  sys(SYS_write, fd, arg(&value), sizeof value);
  exit_now(127);
}

// Closes every descriptor from `low` to `high` (inclusive).
MARROWLAKE_BARE_INLINE void close_range(unsigned low, unsigned high) {
  if (low > high) return;
#ifdef SYS_close_range
  if (sys(SYS_close_range, low, high, 0) == 0) return;
#endif
  struct {
    unsigned long long cur, max;
  } limit;
  unsigned last = high;
  if (sys(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, arg(&limit)) == 0 && limit.cur != RLIM_INFINITY && limit.cur <= high)
    last = static_cast<unsigned>(limit.cur) - 1;
  for (unsigned fd = low; fd <= last && fd >= low; ++fd) sys(SYS_close, fd);
}

// Whatever the children need, ready before the clone.
struct Plan {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* cwd;            // nullptr: the caller's
  int stdio[3];               // the descriptors for 0, 1 and 2; -1: /dev/null
  int start_report;           // a start error goes here
  int status_report;          // the program's End goes here
  pid_t caller;               // the process that runs the call
  char* program_stack;        // the top of the stack the program starts on
};

// How the program ended, as the supervisor reports it in one write.
struct End {
  int status;  // its wait status
  // The supervisor's kill ended it: it had not ended before the word to end
  // it came, and SIGKILL is what ended it. A program that exits on its own
  // just as the word comes keeps its own end.
  int killed;
};

struct ProgramStart {
  const Plan* plan;
  long supervisor;
};

// Where each new process starts, on a stack of its own. GCC takes
// no_split_stack only on a declaration ahead of the definition; the helpers
// above are always inlined into these two.
[[noreturn]] MARROWLAKE_BARE __attribute__((no_split_stack)) int exec_program(void* data);
[[noreturn]] MARROWLAKE_BARE __attribute__((no_split_stack)) int supervise(void* data);

// The program itself: leader of a process group of its own (before the
// supervisor resumes), default signals, its three standard descriptors and
// no other, then exec. Dies with the supervisor. The supervisor waits
// meanwhile (CLONE_VFORK), its signal handlers already back to the defaults.
[[noreturn]] MARROWLAKE_BARE int exec_program(void* data) {
  const auto* start = static_cast<const ProgramStart*>(data);
  const Plan* plan = start->plan;
  sys(SYS_setpgid, 0, 0);
  if (sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL) != 0 || sys(SYS_getppid) != start->supervisor) exit_now(127);
  KernelSigset none = 0;
  sys(SYS_rt_sigprocmask, SIG_SETMASK, arg(&none), 0, KernelSigsetBytes);
  for (int target = 0; target < 3; ++target) {
    long fd = plan->stdio[target];
    if (fd < 0) fd = sys(SYS_openat, AT_FDCWD, arg("/dev/null"), target == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (fd < 0) report_and_exit(plan->start_report, -fd);
    if (fd != target) {
      long done = sys(SYS_dup3, fd, target, 0);
      if (done < 0) report_and_exit(plan->start_report, -done);
    }
  }
  if (plan->cwd) {
    long done = sys(SYS_chdir, arg(plan->cwd));
    if (done != 0) report_and_exit(plan->start_report, -done);
  }
  // The start report is close-on-exec: a successful exec closes it.
  close_range(STDERR_FILENO + 1, static_cast<unsigned>(plan->start_report) - 1);
  close_range(static_cast<unsigned>(plan->start_report) + 1, ~0U);
  long err = sys(SYS_execve, arg(plan->program), arg(plan->argv), arg(plan->envp));
  report_and_exit(plan->start_report, -err);
}

// Whether the program has ended (and is left to be reaped).
MARROWLAKE_BARE_INLINE bool has_ended(long program) {
  siginfo_t ended;
  ended.si_pid = 0;
  return sys(SYS_waitid, P_PID, program, arg(&ended), WEXITED | WNOHANG | WNOWAIT, 0) == 0 && ended.si_pid == program;
}

// Kills what is left in the program's group, then reaps the program. Until it
// is reaped its pid, and so its group id, cannot go to another process.
MARROWLAKE_BARE_INLINE int end_program(long program) {
  if (sys(SYS_kill, -program, SIGKILL) != 0) sys(SYS_kill, program, SIGKILL);
  int status = 0;
  while (sys(SYS_wait4, program, arg(&status), 0, 0) == -EINTR) {
  }
  return status;
}

// The supervisor: the caller's child and the program's parent. It waits for
// the program to end, or for the word to end it (SIGTERM from the caller at a
// time-out, or from the kernel when the caller dies: the program itself
// cannot be told, as the parent-death signal is not passed on to what it
// starts). Either way it ends the program's whole group before it reaps the
// program, hands the program's wait status to the caller and exits; the
// caller learns of it as the report arrives.
[[noreturn]] MARROWLAKE_BARE int supervise(void* data) {
  const auto* plan = static_cast<const Plan*>(data);
  // Every signal is blocked from the clone on (the caller's mask); the
  // handlers are a copy of the caller's, and they would run here on the
  // caller's memory. Back to the defaults before anything is unblocked.
  KernelSigaction dfl;
  dfl.handler = nullptr;  // SIG_DFL
  dfl.flags = 0;
  dfl.restorer = nullptr;
  dfl.mask = 0;
  for (int sig = 1; sig <= 64; ++sig) sys(SYS_rt_sigaction, sig, arg(&dfl), 0, KernelSigsetBytes);
  sys(SYS_setpgid, 0, 0);  // away from the caller's terminal signals
  KernelSigset waited = bit(SIGCHLD) | bit(SIGTERM) | bit(SIGHUP) | bit(SIGINT);
  sys(SYS_rt_sigprocmask, SIG_SETMASK, arg(&waited), 0, KernelSigsetBytes);
  // The signal comes when the thread that made this process ends. That
  // thread waits in run_process until this process is reaped, so it ends
  // first only when the whole caller does.
  long done = sys(SYS_prctl, PR_SET_PDEATHSIG, SIGTERM);
  if (done != 0) report_and_exit(plan->start_report, -done);
  if (sys(SYS_getppid) != plan->caller) exit_now(127);  // the caller is gone already

  const int status_report = plan->status_report;
  ProgramStart start{plan, sys(SYS_getpid)};
  const long program = ::marrowlake_clone(CLONE_VM | CLONE_VFORK | SIGCHLD, plan->program_stack, exec_program, &start);
  if (program < 0) report_and_exit(plan->start_report, -program);
  // From here on nothing of the caller's memory is read: the caller may be
  // gone, its memory kept only for this process.
  close_range(0, static_cast<unsigned>(status_report) - 1);
  close_range(static_cast<unsigned>(status_report) + 1, ~0U);
  for (;;) {
    siginfo_t info;
    long sig = sys(SYS_rt_sigtimedwait, arg(&waited), arg(&info), 0, KernelSigsetBytes);
    if (sig < 0) continue;  // interrupted
    // Told to end it, the program may have ended on its own a moment before
    // (the word and its end crossing): then the kill ends nothing of it.
    const bool ended_before = has_ended(program);
    if (sig == SIGCHLD && !ended_before) continue;
    End end{end_program(program), 0};
    end.killed = !ended_before && WIFSIGNALED(end.status) && WTERMSIG(end.status) == SIGKILL;
    sys(SYS_write, status_report, arg(&end), sizeof end);
    exit_now(0);
  }
}

}  // namespace bare

// The two stacks a start runs on: the supervisor's, for as long as it lives,
// and the program's, until its exec. An inaccessible page lies below each.
// The supervisor, its pid and the stacks go together: it is signalled only
// until it is found reaped, and its stack is released only once it has ended.
// Leaving the scope unreaped (an exception while reading) stops it the same
// way: no zombie, no runaway. Where something else in the program reaps
// children (SIGCHLD ignored, a thread waiting for any child), it may be
// reaped unseen just before a time-out signals it; as pids are handed out in
// turn, that signal then finds no process rather than another one.
class Supervisor {
 public:
  static auto constexpr StackBytes = std::size_t{64} << 10;

  Supervisor() {
    page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    size_ = 2 * (page_ + StackBytes);
    void* mapped = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapped == MAP_FAILED) fail_os(errno);
    base_ = static_cast<char*>(mapped);
    if (::mprotect(base_, page_, PROT_NONE) != 0 || ::mprotect(program_stack(), page_, PROT_NONE) != 0) {
      int err = errno;
      ::munmap(base_, size_);
      fail_os(err);
    }
  }
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;
  // Once stopped it has ended (even when someone else reaped it), so its
  // stacks can go.
  ~Supervisor() {
    stop();
    ::munmap(base_, size_);
  }

  char* program_stack() const { return base_ + page_ + StackBytes; }

  // Starts the supervisor on its stack.
  void start(bare::Plan& plan) {
    plan.program_stack = program_stack();
    // No handler of the caller may run in the supervisor before it has set
    // every signal back to its default: every signal is blocked, the C
    // library's own included, until the clone is done.
    bare::KernelSigset all = ~bare::KernelSigset{0}, old = 0;
    bare::sys(SYS_rt_sigprocmask, SIG_SETMASK, bare::arg(&all), bare::arg(&old), bare::KernelSigsetBytes);
    long pid = ::marrowlake_clone(CLONE_VM | SIGCHLD, base_ + size_, bare::supervise, &plan);
    bare::sys(SYS_rt_sigprocmask, SIG_SETMASK, bare::arg(&old), 0, bare::KernelSigsetBytes);
    if (pid < 0) fail_os(static_cast<int>(-pid));
    pid_ = static_cast<pid_t>(pid);
  }

  // Waits for its end (it has written its report, or died) and reaps it: its
  // own wait status, or nothing when someone else reaped it first (a thread
  // of the caller that waits for any child, or SIGCHLD ignored, which has the
  // kernel reap it). Either way it has ended, and its pid may already belong
  // to another process: it is never signalled again.
  std::optional<int> reap() {
    const pid_t pid = std::exchange(pid_, 0);
    for (;;) {
      int status = 0;
      pid_t got = ::waitpid(pid, &status, 0);
      if (got == pid) return status;
      if (got < 0 && errno == EINTR) continue;
      return std::nullopt;
    }
  }

  // Has the supervisor end the program's group, and reaps it.
  std::optional<int> stop() {
    if (!running()) return std::nullopt;
    ::kill(pid_, SIGTERM);
    return reap();
  }

 private:
  bool running() const { return pid_ > 0; }

  char* base_ = nullptr;
  std::size_t page_ = 0, size_ = 0;
  pid_t pid_ = 0;
};

// Reads one report, or nothing at the end of the stream.
template <typename Report>
std::optional<Report> read_report(int fd) {
  Report value{};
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

  // One read of at most `most` bytes, how many came; the stream is closed at
  // its end or on a read error (what was read until then counts).
  std::size_t read_once(std::size_t most = ReadChunk) {
    char buffer[ReadChunk];
    ssize_t n = ::read(fd.get(), buffer, std::min(most, sizeof buffer));
    if (n > 0) {
      std::size_t room = cap - std::min(cap, kept->size());
      std::size_t take = std::min(room, static_cast<std::size_t>(n));
      kept->append(buffer, take);
      if (take < static_cast<std::size_t>(n)) *truncated = true;
      return static_cast<std::size_t>(n);
    }
    if (n == 0 || (errno != EINTR && errno != EAGAIN)) fd.reset();
    return 0;
  }

  // Reads what the stream holds now and nothing that arrives meanwhile, so a
  // writer that keeps it full cannot keep the reader here.
  void read_held() {
    int held = 0;
    if (::ioctl(fd.get(), FIONREAD, &held) != 0 || held <= 0) {
      read_once();  // its end, or whatever came since
      return;
    }
    for (auto left = static_cast<std::size_t>(held); left > 0 && fd.valid();) {
      std::size_t got = read_once(left);
      if (got == 0) break;
      left -= std::min(left, got);
    }
  }
};

// Reads the open streams as data arrives until `until`. With a `report`
// descriptor (the supervisor's word that the child has ended) it returns,
// true, as soon as that one can be read; without, as soon as every stream
// has ended. `until` is a hard limit: once it has passed, what the streams
// hold is read and no more, however fast more comes.
bool pump(std::array<Capture, 2>& captures, Clock::time_point until, int report = -1) {
  for (;;) {
    std::array<pollfd, 3> fds{};
    std::array<Capture*, 3> owners{};  // none for the report
    nfds_t count = 0;
    for (auto& capture : captures) {
      if (!capture.fd.valid()) continue;
      fds[count] = pollfd{capture.fd.get(), POLLIN, 0};
      owners[count++] = &capture;
    }
    if (report >= 0) fds[count++] = pollfd{report, POLLIN, 0};
    if (count == 0) return false;
    auto now = Clock::now();
    auto wait = now >= until ? 0 : std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    const bool last = wait == 0;
    int ready = ::poll(fds.data(), count, static_cast<int>(std::min<decltype(wait)>(wait, 60'000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      if (report >= 0) fail_os(errno);
      return false;  // what was read so far is kept
    }
    bool reported = false;
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (!owners[i]) reported = true;
      else if (last) owners[i]->read_held();
      else owners[i]->read_once();
    }
    if (reported) return true;
    if (last) return false;  // time up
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
  bare::Plan plan{
      .program = program.c_str(),
      .argv = argv.data(),
      .envp = envp.data(),
      .cwd = command.cwd ? command.cwd->c_str() : nullptr,
      .stdio = {-1, write_ends[0].valid() ? write_ends[0].get() : -1, write_ends[1].valid() ? write_ends[1].get() : -1},
      .start_report = start_report.write.get(),
      .status_report = status_report.write.get(),
      .caller = ::getpid(),
      .program_stack = nullptr,
  };
  // Declared after everything the supervisor reads, so that it has ended
  // before any of it goes.
  Supervisor supervisor;
  supervisor.start(plan);
  // From here only the children hold the write ends, so their end is our end of file.
  for (auto& end : write_ends) end.reset();
  start_report.write.reset();
  status_report.write.reset();
  if (auto start_error = read_report<int>(start_report.read.get())) fail_os(*start_error);

  // The program's wait status as the supervisor passed it on, else the
  // supervisor's own (killed from outside before it could report). The
  // report is the answer even when someone else reaped the supervisor; only
  // a supervisor that neither reported nor could be waited for leaves the
  // run without an end to tell. Once the time-out has passed, the run timed
  // out only if the supervisor's kill is what ended the program: one that
  // ended on its own as the time came (its report just too late for the
  // last look) keeps its own end.
  auto finish = [&](std::optional<int> supervisor_status, bool stopped) {
    auto end = read_report<bare::End>(status_report.read.get());
    if (end) supervisor_status = end->status;
    if (!supervisor_status) fail_os(ECHILD);
    record(result, *supervisor_status);
    result.timed_out = stopped && (!end || end->killed);
  };
  if (pump(captures, Clock::now() + command.timeout, status_report.read.get())) {
    finish(supervisor.reap(), false);
  } else {
    finish(supervisor.stop(), true);
  }
  pump(captures, Clock::now() + OutputGrace);
  return result;
}

}  // namespace base
