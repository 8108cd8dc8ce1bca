// The child-process runner (base::run_process) beside a bare posix_spawn and
// a blocking waitpid, in the same run:
// - starting /bin/true and waiting for its end, with the caller holding no
//   large heap and then 1 GiB of touched heap (a runner that copied the
//   caller would pay for every page of it);
// - a caller rewriting its 1 GiB heap while a 2 s child runs, beside the same
//   rewrite with no child (a runner that copied the caller would copy every
//   page on its first write).
//
//   process_bench [ignored...]
//
// Targets: /bin/true through the runner at most 2.5 x the bare spawn; its
// figure with 1 GiB at most 1.3 x the one without; the rewrite with a child
// running at most 1.3 x the one without.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "timing.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::median;
using bench::ms_since;

constexpr int kStartRounds = 301;
constexpr int kRewriteRounds = 5;
constexpr std::size_t kHeap = std::size_t{1} << 30;

// The heap the caller holds, every page written.
struct Heap {
  explicit Heap(std::size_t size) : size(size), bytes(size ? static_cast<char*>(std::malloc(size)) : nullptr) {
    if (size && !bytes) throw std::runtime_error("no memory for the heap");
    rewrite(1);
  }
  ~Heap() { std::free(bytes); }
  void rewrite(int value) {
    if (!size) return;
    std::memset(bytes, value, size);
    asm volatile("" : : "r"(bytes) : "memory");  // the writes are kept
  }
  std::size_t size;
  char* bytes;
};

double bare_true() {
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  auto start = Clock::now();
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) throw std::runtime_error("posix_spawn failed");
  int status = 0;
  ::waitpid(pid, &status, 0);
  double ms = ms_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("/bin/true failed");
  return ms;
}

base::ProcessSpec command_line(fs::path program, std::vector<std::string> args = {}) {
  base::ProcessSpec command;
  command.program = std::move(program);
  command.args = std::move(args);
  command.timeout = std::chrono::seconds(30);
  command.max_stdout = 4096;
  command.max_stderr = 4096;
  return command;
}

double runner_true() {
  auto command = command_line("/bin/true");
  auto start = Clock::now();
  auto result = base::run_process(command);
  double ms = ms_since(start);
  if (!result.exited_ok()) throw std::runtime_error("/bin/true through the runner failed");
  return ms;
}

struct StartFigures {
  double bare, runner;
};

// Interleaved, so that both see the same machine.
StartFigures start_figures(std::size_t heap_size) {
  Heap heap(heap_size);
  std::vector<double> bare, runner;
  for (int i = 0; i < kStartRounds; ++i) {
    bare.push_back(bare_true());
    runner.push_back(runner_true());
  }
  return {median(bare), median(runner)};
}

// Rewrites the heap once while a 2 s child runs through the runner, once the
// child has surely started (it opens a FIFO this side reads).
double rewrite_with_child(Heap& heap, const fs::path& fifo, int value) {
  auto command = command_line("/bin/sh", {"-c", "echo started > \"$1\"; exec sleep 2", "sh", fifo.string()});
  base::ProcessResult result;
  std::thread runner([&] { result = base::run_process(command); });
  int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
  char buffer[64];
  while (fd >= 0 && ::read(fd, buffer, sizeof buffer) > 0) {
  }
  if (fd >= 0) ::close(fd);
  auto start = Clock::now();
  heap.rewrite(value);
  double ms = ms_since(start);
  runner.join();
  if (!result.exited_ok()) throw std::runtime_error("the 2 s child failed");
  return ms;
}

}  // namespace

int main() {
  try {
    std::string pattern = (fs::temp_directory_path() / "process-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("no temporary folder");
    const fs::path dir = pattern;
    const fs::path fifo = dir / "started";
    if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("no FIFO");

    std::printf("child processes: /bin/true, median of %d\n", kStartRounds);
    auto small = start_figures(0);
    std::printf("  no heap:   bare posix_spawn + waitpid %7.3f ms   run_process %7.3f ms   %5.2f x   (target <= 2.5 x)\n",
                small.bare, small.runner, small.runner / small.bare);
    auto large = start_figures(kHeap);
    std::printf("  1 GiB:     bare posix_spawn + waitpid %7.3f ms   run_process %7.3f ms   %5.2f x\n", large.bare,
                large.runner, large.runner / large.bare);
    std::printf("  run_process with 1 GiB against without: %5.2f x   (target <= 1.3 x)\n", large.runner / small.runner);

    std::printf("caller rewriting 1 GiB, median of %d\n", kRewriteRounds);
    std::vector<double> alone, beside;
    {
      Heap heap(kHeap);
      for (int i = 0; i < kRewriteRounds; ++i) {
        heap.rewrite(2 + 2 * i);  // settles whatever the last round left
        auto start = Clock::now();
        heap.rewrite(3 + 2 * i);
        alone.push_back(ms_since(start));
        beside.push_back(rewrite_with_child(heap, fifo, 4 + 2 * i));
      }
    }
    std::printf("  no child %8.1f ms   a 2 s child running %8.1f ms   %5.2f x   (target <= 1.3 x)\n", median(alone),
                median(beside), median(beside) / median(alone));
    fs::remove_all(dir);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "process_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
