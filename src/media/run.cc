/*
 * Runs ffmpeg while holding a Slot, one share of the ACTIVE count, with the fixed options before
 * the caller's arguments, and turns the result into a return or a failure.
 */
#include "media/run.h"

#include <string_view>

#include "base/error.h"
#include "base/process.h"

namespace media {

namespace {

std::atomic<int> ACTIVE{0};

auto constexpr KeptErrorBytes = std::size_t{8192};

// One slot of the program-wide count, held for the whole run and given back
// on every path.
class Slot {
 public:
  Slot() {
    int seen = ACTIVE.load();
    // A failed exchange reloads seen, so the limit is tested again before each retry and ACTIVE
    // cannot pass kMaxRunning. When this throws, the destructor does not run, so a count never
    // raised is not lowered.
    do {
      if (seen >= kMaxRunning) base::fail("Media workers busy");
    } while (!ACTIVE.compare_exchange_weak(seen, seen + 1));
  }
  ~Slot() { ACTIVE.fetch_sub(1); }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

bool says_no_stream(std::string_view err) {
  return err.find("matches no streams") != std::string_view::npos ||
         err.find("does not contain any stream") != std::string_view::npos;
}

}  // namespace

void run(const std::filesystem::path& ffmpeg, const std::vector<std::string>& args,
         std::chrono::milliseconds limit) {
  Slot slot;
  base::ProcessSpec command;
  command.program = ffmpeg;
  command.args = fixed_prefix();
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.timeout = limit;
  command.capture_stdout = false;
  command.capture_stderr = true;
  command.max_stderr = KeptErrorBytes;

  base::ProcessResult result = base::run_process(command);
  // Tested first, so a run that hit the limit is reported as such whatever its exit status or
  // error text.
  if (result.timed_out) base::fail("ffmpeg timed out");
  if (result.exited_ok()) return;
  if (says_no_stream(result.err)) base::fail("NO_AUDIO_STREAM");
  base::fail("Media conversion failed");
}

int running() { return ACTIVE.load(); }

}  // namespace media
