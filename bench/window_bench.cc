// The window: time to the first painted frame, memory of the process tree
// 10 s after paint, the web process's threads and the idle CPU, for the
// program on an empty library and on 200 local videos, beside a minimal GTK +
// WebKitGTK program (window_baseline) started and measured the same way in
// the same run.
//
// Everything runs under a private Xvfb; "painted" is read from the screen:
// the interface is painted once its dark brand square shows (the baseline
// page shows the same square), the cards once their cover boxes show (the
// surface grey that neither the loading state nor the empty library paints).
// The videos' stills load lazily into the cards after that; the first one
// (the clips are plain magenta) is timed too and printed beside the cards.
//
//   window_bench [RUNS]   (default 3 starts per case; medians)
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "timing.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// Matching is per channel and inclusive of the tolerance: kBrand's red 0x11 (17) with tolerance 6
// accepts 11 to 23.
struct Colour {
  int r, g, b, tolerance;
};
constexpr Colour kBrand{0x11, 0x13, 0x18, 6};    // the dark brand square
// The tolerance is only 1 because the grey is close to white: red passes from 246 to 248, so a
// white page at 255 does not count as a card.
constexpr Colour kCard{0xf7, 0xf8, 0xfa, 1};     // a card's cover box
constexpr Colour kStill{255, 0, 255, 40};        // a magenta clip's still
// The full square has 841 pixels, so the test still passes with up to 341 of them off colour.
constexpr int kBrandPixels = 500;                // of the 29 x 29 square
constexpr int kCardPixels = 20000;               // a third of one cover box
constexpr int kStillPixels = 4000;               // about one card's picture

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "window_bench: %s\n", message.c_str());
  std::exit(1);
}

// Returns as soon as the child is forked. A program that cannot be executed is seen only later, as
// exit status 127 from waitpid. The entries of `env` are laid over the inherited environment and
// replace variables of the same name.
pid_t launch(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, bool quiet = true) {
  pid_t pid = fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    // Makes the child the leader of a new process group whose id is its own pid. stop() signals
    // that group through -pid, which also reaches helpers that stay in it.
    setpgid(0, 0);
    if (quiet) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
    }
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> args;
    // The pointers borrow the strings of `argv`, which stay alive until exec replaces the process
    // image. execvp needs the closing null pointer to find the end of the list.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails. _exit skips the exit handlers and the stdio buffers copied
    // from the parent, which exit would run and flush a second time.
    _exit(127);
  }
  return pid;
}

// Blocks until the program ends. Death by a signal comes back as 128, so a caller that compares
// with 0 sees it as a failure too.
int run_quiet(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
  pid_t pid = launch(argv, env);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Ends a whole process group. `pid` must be a child that leads its own group and has not been
// reaped yet; afterwards it has been reaped, so its number must not be used again.
void stop(pid_t pid) {
  kill(-pid, SIGTERM);
  // 300 polls of 10 ms give the program about 3 s to leave on SIGTERM.
  for (int i = 0; i < 300; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      // The group's other members (the web processes) go with the signal.
      kill(-pid, SIGKILL);
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  // SIGKILL cannot be caught or ignored, so the blocking wait that follows comes to an end.
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// /proc facts of one process.
struct Proc {
  pid_t pid = 0, ppid = 0;
  std::string comm;
  long long cpu_ticks = 0;  // user + system
  long rss_kib = 0;
  long threads = 0;
};

// Gives nullopt when the process has gone since its pid was listed, which is normal while /proc is
// being walked.
std::optional<Proc> read_proc(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return std::nullopt;
  // The command name may itself hold spaces and parentheses, so it runs from the first '(' to the
  // last ')': "42 (a) b) S 1" yields "a) b".
  auto open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  Proc p;
  p.pid = pid;
  p.comm = text.substr(open + 1, close - open - 1);
  // Skips ") " so that fields[0] is the state, fields[1] the parent's pid, and fields[11] and
  // fields[12] the user and system ticks.
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  if (fields.size() < 13) return std::nullopt;
  p.ppid = std::stoi(fields[1]);
  p.cpu_ticks = std::stoll(fields[11]) + std::stoll(fields[12]);
  // stol skips the padding before the number and stops at the unit. A process without a VmRSS
  // line, such as a kernel thread, keeps 0.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) p.rss_kib = std::stol(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) p.threads = std::stol(line.substr(8));
  }
  return p;
}

// The process and everything below it.
std::vector<Proc> tree(pid_t root) {
  // Reads all processes first, so that the parent links are followed within one snapshot.
  std::map<pid_t, Proc> all;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto p = read_proc(std::stoi(name))) all[p->pid] = *p;
  }
  std::vector<Proc> out;
  for (const auto& [pid, p] : all) {
    // Climbs from each process towards init and keeps it if the climb meets `root`. With root 500,
    // process 520 goes 520, 510, 500 and is kept; the root itself matches at once. A process whose
    // parents no longer lead to `root` is left out.
    for (pid_t up = pid; up > 1;) {
      if (up == root) {
        out.push_back(p);
        break;
      }
      auto it = all.find(up);
      if (it == all.end()) break;
      up = it->second.ppid;
    }
  }
  return out;
}

// Borrows the display connection, which main opens and closes. The size must be set before count()
// is called.
struct ScreenReader {
  Display* display = nullptr;
  int width = 0, height = 0;

  // Copies the whole screen from the server on each call and counts the pixels near `c`. A failed
  // copy counts as 0, which the polling callers take as not painted.
  int count(const Colour& c) const {
    Window root = DefaultRootWindow(display);
    XImage* image = XGetImage(display, root, 0, 0, width, height, AllPlanes, ZPixmap);
    if (!image) return 0;
    int n = 0;
    for (int y = 0; y < height; ++y) {
      // Rows are found by bytes_per_line, since a row may be padded beyond its pixels.
      const auto* row = reinterpret_cast<const std::uint32_t*>(image->data + y * image->bytes_per_line);
      for (int x = 0; x < width; ++x) {
        std::uint32_t px = row[x];
        // Unpacks 0xRRGGBB: 0x111318 gives 0x11, 0x13 and 0x18, the brand colour.
        int r = (px >> 16) & 0xff, g = (px >> 8) & 0xff, b = px & 0xff;
        if (std::abs(r - c.r) <= c.tolerance && std::abs(g - c.g) <= c.tolerance && std::abs(b - c.b) <= c.tolerance) ++n;
      }
    }
    XDestroyImage(image);
    return n;
  }
};

// The value -1 marks a figure that was not taken, as 0 would be a possible idle CPU reading.
struct Figures {
  double paint_ms = 0;
  double still_ms = -1;  // the first still, where the case waits for one
  double rss_mib = 0;
  long web_threads = 0;
  double idle_cpu_percent = -1;
  std::string idle_by_process;
};

// main fills this by position, so the order of the fields matters. A case counts as painted once
// at least `pixels` pixels match `painted`.
struct Case {
  std::string name;
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;
  Colour painted;
  int pixels;
  bool idle_cpu = false;
  std::optional<std::pair<Colour, int>> still;  // shown later, timed too
};

// One start: the time until the screen shows the case's colour (and then
// its still's); with `measure`, the memory 10 s later (and the idle CPU over
// 30 s after that).
Figures start_once(const ScreenReader& screen, const Case& c, bool measure) {
  Figures f;
  // Taken before the fork, so process start-up is part of the paint time.
  auto t0 = bench::Clock::now();
  pid_t pid = launch(c.argv, c.env);
  // Returns the time since t0, not since the call, so the still's figure includes the paint before
  // it. Its resolution is the 5 ms sleep plus one screen copy.
  auto wait_for = [&](const Colour& colour, int pixels) {
    for (;;) {
      if (screen.count(colour) >= pixels) return bench::ms_since(t0);
      // Without this check a program that exits early would only show up as the 120 s timeout.
      if (waitpid(pid, nullptr, WNOHANG) == pid) die(c.name + ": the program ended before it painted");
      if (bench::ms_since(t0) > 120'000) {
        stop(pid);
        die(c.name + ": nothing painted in 120 s");
      }
      std::this_thread::sleep_for(5ms);
    }
  };
  f.paint_ms = wait_for(c.painted, c.pixels);
  if (c.still) f.still_ms = wait_for(c.still->first, c.still->second);
  if (measure) {
    // The ten seconds run from the last wait, which is the still's when the case has one.
    std::this_thread::sleep_for(10s);
    for (const auto& p : tree(pid)) {
      // Resident pages shared between processes are counted once in each of them, so the sum is a
      // figure for comparison rather than the physical memory in use.
      f.rss_mib += p.rss_kib / 1024.0;
      // The kernel cuts command names to 15 characters, hence the name without its last letter.
      if (p.comm.rfind("WebKitWebProces", 0) == 0) f.web_threads += p.threads;
    }
    if (c.idle_cpu) {
      auto ticks = [&] {
        long long sum = 0;
        for (const auto& p : tree(pid)) sum += p.cpu_ticks;
        return sum;
      };
      // Processes with the same command name are added together under it.
      auto per_process = [&] {
        std::map<std::string, long long> by;
        for (const auto& p : tree(pid)) by[p.comm] += p.cpu_ticks;
        return by;
      };
      long long before = ticks();
      auto by_before = per_process();
      auto t = bench::Clock::now();
      std::this_thread::sleep_for(30s);
      long long after = ticks();
      const double seconds = bench::ms_since(t) / 1000.0;
      // Ticks become seconds, then a share of one core: 45 ticks at 100 per second over 30 s make
      // 1.5 %. Several busy threads can take it above 100.
      f.idle_cpu_percent = 100.0 * (after - before) / sysconf(_SC_CLK_TCK) / seconds;
      // This is a new reading made just after `after`, so the parts need not add up exactly to the
      // total. A name that was absent before starts from 0. The text is cut, not rounded: 0.126
      // shows as 0.12.
      for (const auto& [comm, ticks_after] : per_process())
        f.idle_by_process += comm + " " +
                             std::to_string(100.0 * (ticks_after - by_before[comm]) / sysconf(_SC_CLK_TCK) / seconds)
                                 .substr(0, 4) +
                             " %  ";
    }
  }
  stop(pid);
  // Let the screen go blank again before the next start.
  for (int i = 0; i < 200 && screen.count(c.painted) >= c.pixels; ++i) std::this_thread::sleep_for(10ms);
  return f;
}

// `runs` must be at least 1, as the median of an empty list does not exist; main sees to that.
Figures measure(const ScreenReader& screen, const Case& c, int runs) {
  std::vector<double> paints, stills;
  Figures last;
  for (int i = 0; i < runs; ++i) {
    // Only the last start pays for the long waits, so memory, threads and idle CPU come from that
    // single start.
    last = start_once(screen, c, i == runs - 1);
    paints.push_back(last.paint_ms);
    stills.push_back(last.still_ms);
  }
  // Replaces the last start's times with the medians: 410, 395 and 620 ms give 410. Without a
  // still each entry is -1, and so is the median.
  last.paint_ms = bench::median(paints);
  last.still_ms = bench::median(stills);
  std::printf("%-34s paint %7.0f ms   rss %6.0f MiB   web threads %4ld", c.name.c_str(), last.paint_ms, last.rss_mib,
              last.web_threads);
  if (c.still) std::printf("   first still %5.0f ms", last.still_ms);
  if (last.idle_cpu_percent >= 0)
    std::printf("   idle cpu %.2f %% of a core\n%36s(%s)", last.idle_cpu_percent, "", last.idle_by_process.c_str());
  std::printf("\n");
  // Shows each case as it finishes, even when the output goes to a file or a pipe.
  std::fflush(stdout);
  return last;
}

// Gives a case its own home below `work`, so that it shares no settings, data or cache with the
// user or with another case.
std::map<std::string, std::string> fresh_home(const fs::path& work, const std::string& name, const std::string& display) {
  fs::path home = work / name;
  std::map<std::string, std::string> env = {{"HOME", home.string()},
                                            {"XDG_DATA_HOME", (home / ".local/share").string()},
                                            {"XDG_CONFIG_HOME", (home / ".config").string()},
                                            {"XDG_CACHE_HOME", (home / ".cache").string()},
                                            {"XDG_RUNTIME_DIR", (home / "runtime").string()},
                                            {"DISPLAY", display}};
  for (const auto& [k, v] : env)
    if (k != "DISPLAY") fs::create_directories(v);
  // The XDG runtime directory is expected to be accessible to its owner alone.
  fs::permissions(home / "runtime", fs::perms::owner_all);
  return env;
}

// Compares the unrounded ratio, so 1.304 against 1.3 prints x1.30 and NOT MET. The result is only
// printed and does not change the exit status.
void verdict(const char* what, double ratio, double limit) {
  std::printf("  %-52s x%.2f  (target <= %.1f)  %s\n", what, ratio, limit, ratio <= limit ? "met" : "NOT MET");
}

}  // namespace

int main(int argc, char** argv) {
  // An argument that is not a number parses as 0 and is raised to 1 start, not to the default 3.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  // Goes from the executable up past its folder to the build root, so the current directory does
  // not matter.
  const fs::path build = fs::canonical("/proc/self/exe").parent_path().parent_path();
  const fs::path program = build / "shell" / "marrowlake", ops = build / "marrowlake-ops",
                 baseline = build / "bench" / "window_baseline";
  for (const auto& p : {program, ops, baseline})
    if (!fs::exists(p)) die(p.string() + " is missing");
  char pattern[] = "/tmp/window-bench-XXXXXX";
  // mkdtemp writes the final name into `pattern`, so the path is taken from it only afterwards.
  if (!mkdtemp(pattern)) die("mkdtemp failed");
  const fs::path work = pattern;

  // A private X server.
  int fds[2];
  // Xvfb picks a free display number itself and writes it to this pipe, which avoids clashes with
  // other servers.
  if (pipe(fds) != 0) die("pipe failed");
  pid_t xvfb = fork();
  if (xvfb == 0) {
    // stop() needs the server to lead its own group.
    setpgid(0, 0);
    close(fds[0]);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp", nullptr);
    _exit(127);
  }
  // The parent must drop its write end: otherwise the read below would never see end of file, and
  // would hang if Xvfb failed to start.
  close(fds[1]);
  char number[32] = {};
  if (read(fds[0], number, sizeof number - 1) <= 0) die("Xvfb did not start");
  close(fds[0]);
  // Cuts at the newline: "99\n" becomes ":99".
  const std::string display = ":" + std::string(number, std::strcspn(number, "\n"));
  ScreenReader screen;
  screen.display = XOpenDisplay(display.c_str());
  if (!screen.display) die("cannot open " + display);
  screen.width = DisplayWidth(screen.display, 0);
  screen.height = DisplayHeight(screen.display, 0);

  // 200 short local videos imported through the hot folder.
  auto library_env = fresh_home(work, "library", display);
  fs::path hot = work / "hot";
  fs::create_directories(hot);
  fs::path clip = work / "clip.mp4";
  if (run_quiet({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=magenta:s=320x568:r=10:d=1",
                 "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", clip.string()}) != 0)
    die("ffmpeg could not make the clip");
  for (int i = 0; i < 200; ++i) {
    // Each file its own bytes, so each is its own asset.
    std::string name = (hot / ("素材 " + std::to_string(i + 1) + ".mp4")).string();
    // The streams are copied without encoding them again, so only the first clip costs an encode.
    if (run_quiet({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", clip.string(), "-c", "copy", "-metadata",
                   "comment=" + std::to_string(i), name}) != 0)
      die("ffmpeg could not copy the clip");
  }
  fs::path data = fs::path(library_env["XDG_DATA_HOME"]) / "Marrowlake";
  if (run_quiet({ops.string(), "--dialog", hot.string(), data.string(), "hotFolderPick"}, library_env) != 0)
    die("the hot-folder import failed");

  // Decides which of the two baselines the program is compared with; both are measured either way.
  const bool no_gpu = !fs::exists("/dev/dri");
  std::printf("window benchmark: %d starts per case (medians), Xvfb %dx%d, %s\n", runs, screen.width, screen.height,
              no_gpu ? "no GPU (the program paints without compositing)" : "a GPU render node");
  auto composited = fresh_home(work, "baseline-composited", display);
  auto plain = fresh_home(work, "baseline", display);
  // Apart from the separate homes, this is the only difference between the two baseline cases.
  plain["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
  Figures base_plain =
      measure(screen, {"baseline, no compositing", {baseline.string()}, plain, kBrand, kBrandPixels, false, {}}, runs);
  Figures base_comp = measure(
      screen, {"baseline, compositing", {baseline.string()}, composited, kBrand, kBrandPixels, false, {}}, runs);
  Figures empty = measure(screen,
                          {"empty library", {program.string()}, fresh_home(work, "empty", display), kBrand,
                           kBrandPixels, false, {}},
                          runs);
  // The only case that waits for a still and measures idle CPU. It waits for the card grey first
  // and the magenta second.
  Figures videos = measure(screen,
                           {"200 local videos (cards)", {program.string()}, library_env, kCard, kCardPixels, true,
                            std::make_pair(kStill, kStillPixels)},
                           runs);

  const Figures& base = no_gpu ? base_plain : base_comp;
  std::printf("against the baseline in the program's own rendering mode:\n");
  verdict("empty library: time to the painted interface", empty.paint_ms / base.paint_ms, 1.3);
  verdict("empty library: RSS of the process tree", empty.rss_mib / base.rss_mib, 1.3);
  verdict("200 videos: cards painted against the empty library", videos.paint_ms / empty.paint_ms, 1.5);
  std::printf("  %-52s x%.2f  (no target: the stills load lazily into painted cards)\n",
              "200 videos: first still painted against the empty library", videos.still_ms / empty.paint_ms);
  verdict("200 videos: RSS against the empty library", videos.rss_mib / empty.rss_mib, 1.5);
  std::printf("  %-52s %+ld  (target: a few dozen at most)\n", "200 videos: web process threads added",
              videos.web_threads - empty.web_threads);
  std::printf("  %-52s %.2f %%  (target <= 1 %% of a core)\n", "200 videos: idle CPU over 30 s", videos.idle_cpu_percent);
  std::printf("compositing on against off (baseline): paint x%.2f, RSS x%.2f\n", base_comp.paint_ms / base_plain.paint_ms,
              base_comp.rss_mib / base_plain.rss_mib);

  // Closed while the server still runs: Xlib ends the whole process when it finds the connection
  // broken, and the clean-up below would be skipped.
  XCloseDisplay(screen.display);
  stop(xvfb);
  fs::remove_all(work);
  return 0;
}
