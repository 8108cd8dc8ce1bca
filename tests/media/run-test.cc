// The ffmpeg runner against fake ffmpeg scripts: arguments, outcomes, the
// program-wide limit of two runs and the time limit.
#include <gtest/gtest.h>

#include <future>

#include "base/error.h"
#include "media/clips.h"
#include "media/run.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets a temporary folder for its scripts and the files they leave as evidence. Most
// tests call `outcome`, which turns a run into the text of its failure so that results can be
// compared as strings.
class MediaRun : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "marrowlake-run-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer, and
    // `pattern` holds the real name afterwards.
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    dir = fs::canonical(pattern);
  }
  void TearDown() override {
    // The count of runs is shared by the whole program, so a slot that a test failed to give back
    // would make later runs report busy.
    EXPECT_EQ(media::running(), 0);
    // The overload with an error code keeps a failed clean-up from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // The failure message of a run, or "" when it succeeded.
  static std::string outcome(const fs::path& program, std::chrono::milliseconds limit = 30s) {
    try {
      media::run(program, {"-i", "in", "out"}, limit);
      return "";
    } catch (const base::Failure& f) {
      // Only base::Failure is turned into text; any other exception leaves the helper and fails
      // the test.
      return f.what();
    }
  }

  fs::path dir;
};

TEST_F(MediaRun, PutsTheFixedOptionsBeforeTheCallersArguments) {
  // Prints one argument per line, so a path with a space in it still shows up as a single entry.
  auto fake = testclips::script(dir / "ffmpeg", "for a; do printf '%s\\n' \"$a\"; done > '" +
                                                    (dir / "args").string() + "'");
  media::run(fake, {"-i", "/some where/in.mp4", "out %d.jpg"}, 30s);
  std::ifstream in(dir / "args");
  std::vector<std::string> seen;
  for (std::string line; std::getline(in, line);) seen.push_back(line);
  // The caller's arguments come last and unchanged. "-t 14400" stands before "-i", where it limits
  // how much of the input is read, here to four hours.
  std::vector<std::string> expected = {"-nostdin", "-nostats", "-loglevel", "error", "-n", "-protocol_whitelist",
                                       "file,pipe", "-format_whitelist",
                                       "mov,matroska,webm,mp3,wav,mpjpeg,image2,jpeg_pipe,png_pipe,webp_pipe", "-t",
                                       "14400", "-i", "/some where/in.mp4", "out %d.jpg"};
  EXPECT_EQ(seen, expected);
}

TEST_F(MediaRun, SortsEndingsIntoTheirMessages) {
  struct Case {
    const char* name;
    std::string body;
    std::string message;
  };
  // The exit status is judged first, and the error text matters only for a failed run: the same
  // complaint is ignored with exit 0. In the case past the kept bytes the phrase starts after
  // 9,000 bytes of filler, outside the 8,192 that are kept, so the general message applies.
  const std::vector<Case> cases = {
      {"success", "exit 0", ""},
      {"success despite a stream complaint", "echo 'matches no streams' >&2; exit 0", ""},
      {"map without audio", "echo \"Stream map '0:a:0' matches no streams.\" >&2; exit 1", "NO_AUDIO_STREAM"},
      {"output without streams", "echo 'Output file #0 does not contain any stream' >&2; exit 1", "NO_AUDIO_STREAM"},
      {"other error", "echo 'Invalid data found when processing input' >&2; exit 1", "Media conversion failed"},
      {"silent error", "exit 3", "Media conversion failed"},
      {"killed by a signal", "kill -9 $$", "Media conversion failed"},
      // Only the first 8,192 bytes of the error output are looked at.
      {"complaint past the kept bytes", "head -c 9000 /dev/zero | tr '\\0' x >&2; echo 'matches no streams' >&2; exit 1",
       "Media conversion failed"},
      // Megabytes of error output must not stall the child on a full pipe.
      {"talkative", "head -c 3000000 /dev/zero | tr '\\0' x >&2; exit 0", ""},
  };
  for (const auto& c : cases) {
    auto fake = testclips::script(dir / (base::uid() + ".sh"), c.body);
    EXPECT_EQ(outcome(fake), c.message) << c.name;
    // Checked after each case, so a slot leaked by one kind of ending is reported under that
    // case's name.
    EXPECT_EQ(media::running(), 0) << c.name;
  }
}

TEST_F(MediaRun, AMissingProgramFailsWithTheSystemsError) {
  // A program that cannot be started gives the system's text, unlike one that started and then
  // failed.
  EXPECT_EQ(outcome(dir / "no-ffmpeg-here"), "No such file or directory");
}

TEST_F(MediaRun, ARunPastItsLimitIsKilled) {
  auto fake = testclips::script(dir / "ffmpeg", "sleep 30");
  // The script would sleep for 30 s; TearDown then checks that the stopped run gave back its slot.
  EXPECT_EQ(outcome(fake, 300ms), "ffmpeg timed out");
}

TEST_F(MediaRun, AThirdRunFailsAtOnceWhileTwoAreGoing) {
  const auto log = dir / "started";
  const auto release = dir / "release";
  // Each run logs its start, announces itself and waits to be released.
  auto fake = testclips::script(dir / "ffmpeg", "echo start >> '" + log.string() + "'\ntouch '" + dir.string() +
                                                    "/running-'$$\nwhile [ ! -e '" + release.string() +
                                                    "' ]; do sleep 0.02; done");
  // `outcome` blocks until its run ends, so the two runs that fill the slots need threads of their
  // own.
  auto first = std::async(std::launch::async, [&] { return outcome(fake); });
  auto second = std::async(std::launch::async, [&] { return outcome(fake); });
  // Each script names its file after its own process id, so the number of files is the number of
  // scripts that have started.
  auto count_running = [&] {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(dir))
      if (entry.path().filename().string().rfind("running-", 0) == 0) ++n;
    return n;
  };
  // Polls for up to a minute (6,000 times 10 ms). The third run may only be tried once both others
  // are known to be going.
  for (int i = 0; i < 6000 && count_running() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(count_running(), 2);
  EXPECT_EQ(media::running(), 2);

  EXPECT_EQ(outcome(fake), "Media workers busy");

  // The scripts wait only for this file to exist; what is in it does not matter.
  testclips::script(release, "");
  EXPECT_EQ(first.get(), "");
  EXPECT_EQ(second.get(), "");
  std::ifstream in(log);
  int starts = 0;
  for (std::string line; std::getline(in, line);) ++starts;
  // The log has a line for each script that started, so two lines prove that the third run was
  // refused before a process was launched.
  EXPECT_EQ(starts, 2);
  // Both slots are free again.
  EXPECT_EQ(outcome(testclips::script(dir / "ok.sh", "exit 0")), "");
}

}  // namespace
