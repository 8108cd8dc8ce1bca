// The operation `media` on real clips with the real ffmpeg, and with fake
// ffmpeg scripts where timing or a failing step has to be arranged.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "cdn/ensure.h"
#include "db/settings.h"
#include "main/library_fixture.h"
#include "media/clips.h"
#include "media/extract.h"
#include "media/run.h"

namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;

// Each test gives an asset a local original, runs the operation `media` on it through `extract` or
// `failure`, and then checks three things that have to agree: the JSON answer, the asset's
// audio_local_path, and the names in the media folder. Tests that need a certain timing or failure
// swap `app().ffmpeg_path` for a script first.
class Extract : public testlib::Library {
 protected:
  void SetUp() override {
    Library::SetUp();
    // Set after the base SetUp, as the default for each test; a test that needs a fake overwrites
    // it later.
    app().ffmpeg_path = testclips::ffmpeg();
  }

  // An asset whose local original is a copy of `clip`.
  std::string asset_with(const fs::path& clip, std::optional<std::int64_t> duration_ms = std::nullopt,
                         const std::string& ext = "mp4") {
    // The same work id goes into the asset and into its media row, which is what ties the copied
    // file to the asset.
    const std::string work = base::uid();
    Json overrides = {{"workId", work}};
    // Without a duration the key is left out altogether, so the asset counts as one of unknown
    // length.
    if (duration_ms) overrides["durationMs"] = *duration_ms;
    auto id = add_asset(overrides);
    auto original = media_dir() / (base::uid() + "." + ext);
    // A copy, because the clips in the build tree are shared by all test processes and must
    // survive whatever a test does to its original.
    fs::copy_file(clip, original);
    add_media("douyin", work, 0, original);
    return id;
  }

  Json extract(const std::string& id, const std::string& kind) { return run("media", {{"assetId", id}, {"kind", kind}}); }

  // Reads the column itself instead of trusting the operation's answer. An empty string means that
  // no track is recorded.
  std::string stored_audio(const std::string& id) {
    return with_db([&](db::Conn& c) { return c.one("SELECT audio_local_path FROM assets WHERE id=?", id).text(0); });
  }

  // Names in a folder with the given extension (".mp3"), or all names.
  static std::vector<std::string> names_in(const fs::path& folder, const std::string& ext = "") {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
      if (ext.empty() || entry.path().extension() == ext) names.push_back(entry.path().filename().string());
    // Directory order is unspecified; sorting lets two listings be compared with == to prove that
    // nothing was added or removed.
    std::sort(names.begin(), names.end());
    return names;
  }

  // A fake ffmpeg that writes its output file; while `hold` exists the first
  // run to see it takes it, creates `held` and waits for `release`.
  fs::path gated_ffmpeg() {
    // The loop leaves the last argument, the output file, in `last`. The output is written before
    // the gate, so a held run already has its file on disk. Removing `hold` before touching `held`
    // means that a run started after `held` appears passes straight through.
    return testclips::script(scratch() / "gated-ffmpeg",
                             "for a; do last=\"$a\"; done\n"
                             "printf 'ID3 fake track' > \"$last\"\n"
                             "if [ -e '" + hold().string() + "' ]; then rm -f '" + hold().string() + "'; touch '" +
                                 held().string() + "'\n"
                                 "  while [ ! -e '" + release().string() + "' ]; do sleep 0.02; done\nfi");
  }
  fs::path hold() { return scratch() / "hold"; }
  fs::path held() { return scratch() / "held"; }
  fs::path release() { return scratch() / "release"; }
};

// The source clip has 22,050 Hz stereo sound, so the 16,000 Hz and single channel that ffprobe
// reports can only come from the conversion.
TEST_F(Extract, AudioIsAManagedSixteenKilohertzMonoMp3) {
  auto id = asset_with(testclips::video_with_audio_40s());
  auto result = extract(id, "audio");
  ASSERT_EQ(result["paths"].size(), 1u);
  fs::path track = result["paths"][0].get<std::string>();
  EXPECT_EQ(track.parent_path(), media_dir());
  EXPECT_EQ(track.extension(), ".mp3");
  EXPECT_EQ(testclips::probe_audio(track), "mp3,16000,1");
  EXPECT_EQ(stored_audio(id), track.string());
  // The track is made under a .part name; none may remain once the operation has answered.
  EXPECT_TRUE(names_in(media_dir(), ".part").empty());
  // Comparing the whole object also proves that an audio answer carries no key besides `paths`.
  EXPECT_EQ(result, Json::parse(R"({"paths":[)" + Json(track.string()).dump() + "]}"));
}

TEST_F(Extract, AStoredTrackIsReusedWhileItsFileExists) {
  auto id = asset_with(testclips::video_with_audio_40s());
  auto first = extract(id, "audio")["paths"][0].get<std::string>();

  // No process may start for the second call.
  app().ffmpeg_path = scratch() / "no-ffmpeg";
  // The configured program does not exist, so any attempt to convert again would fail here instead
  // of returning the stored path.
  EXPECT_EQ(extract(id, "audio")["paths"][0], first);

  // The row still names the deleted file, so the stored path alone must not count as a track. The
  // replacement gets a new name and the row has to follow it.
  fs::remove(first);
  app().ffmpeg_path = testclips::ffmpeg();
  auto again = extract(id, "audio")["paths"][0].get<std::string>();
  EXPECT_NE(again, first);
  EXPECT_TRUE(fs::exists(again));
  EXPECT_EQ(stored_audio(id), again);
}

TEST_F(Extract, AVideoWithoutSoundLeavesNothingBehind) {
  auto id = asset_with(testclips::silent_video_3s());
  // Taken after the original was copied in, so the listing holds that file and any leftover of the
  // failed run would show up as a difference.
  auto before = names_in(media_dir());
  EXPECT_EQ(failure("media", {{"assetId", id}, {"kind", "audio"}}), "NO_AUDIO_STREAM");
  EXPECT_EQ(names_in(media_dir()), before);
  EXPECT_EQ(stored_audio(id), "");
}

TEST_F(Extract, FramesOfSomethingWithoutAPictureSaySo) {
  // A sound-only original: no frame to take, and not "a video without sound".
  auto id = asset_with(testclips::audio_only_5s());
  auto before = names_in(media_dir());
  EXPECT_EQ(failure("media", {{"assetId", id}, {"kind", "frames"}}), "No video stream");
  EXPECT_EQ(names_in(media_dir()), before);
}

TEST_F(Extract, FramesAreSpacedByTheAssetsDuration) {
  struct Case {
    const char* name;
    fs::path clip;
    std::optional<std::int64_t> duration_ms;
    std::vector<std::uint64_t> times;
  };
  // The spacing is an eighth of the asset's duration but at least 5 s, with at most eight times.
  // 120,000 ms gives 15 s steps, 40,000 ms gives 5 s, and in a 3 s clip only time 0 lies inside.
  // The last case uses the 120 s clip without a recorded duration and gets 5 s steps, which shows
  // that the length comes from the asset and not from the file.
  const std::vector<Case> cases = {
      {"40 s", testclips::video_with_audio_40s(), 40000, {0, 5000, 10000, 15000, 20000, 25000, 30000, 35000}},
      {"3 s", testclips::silent_video_3s(), 3000, {0}},
      {"120 s", testclips::silent_video_120s(), 120000, {0, 15000, 30000, 45000, 60000, 75000, 90000, 105000}},
      {"unknown duration", testclips::silent_video_120s(), std::nullopt,
       {0, 5000, 10000, 15000, 20000, 25000, 30000, 35000}},
  };
  for (const auto& c : cases) {
    auto id = asset_with(c.clip, c.duration_ms);
    auto result = extract(id, "frames");
    EXPECT_EQ(result["timestampsMs"].get<std::vector<std::uint64_t>>(), c.times) << c.name;
    // Fatal, because the loop below is only worth running when there is one path for each time.
    ASSERT_EQ(result["paths"].size(), c.times.size()) << c.name;
    for (const auto& path : result["paths"]) {
      fs::path frame = path.get<std::string>();
      EXPECT_EQ(frame.parent_path(), media_dir()) << c.name;
      EXPECT_EQ(frame.extension(), ".jpg") << c.name;
      EXPECT_GT(fs::file_size(frame), 0u) << c.name;
    }
  }
  // Only managed names remain: no frame under its temporary name.
  for (const auto& name : names_in(media_dir())) EXPECT_EQ(fs::path(name).stem().string().size(), 36u) << name;
}

// Each frame is reported at its own time, not at the time asked for; a
// frame reached from two of those times is taken once; a still picture
// gives its one frame.
TEST_F(Extract, FramesReportTheirOwnTimes) {
  struct Case {
    const char* name;
    fs::path clip;
    std::optional<std::int64_t> duration_ms;
    const char* ext;
    std::vector<std::uint64_t> times;
  };
  // A time asked for yields the first frame at or after it. At 0.3 frames a second the frames lie
  // at 0, 3333, 6667, 10000 and so on, so 5000 gives 6667 and 15000 gives 16667. With a frame
  // every 10 s, 5000 and 10000 both reach the frame at 10000, which is reported once, and 35000
  // finds no later frame. The last still has a duration that would allow eight times, yet has just
  // one picture.
  const std::vector<Case> cases = {
      {"0.3 frames a second", testclips::slow_video_40s(), 40000, "mp4",
       {0, 6667, 10000, 16667, 20000, 26667, 30000, 36667}},
      {"a frame every 10 s", testclips::sparse_video_40s(), 40000, "mp4", {0, 10000, 20000, 30000}},
      {"a PNG still", testclips::still("png"), std::nullopt, "png", {0}},
      {"a JPEG still", testclips::still("jpg"), std::nullopt, "jpg", {0}},
      {"a JPEG still with a duration", testclips::still("jpg"), 40000, "jpg", {0}},
  };
  for (const auto& c : cases) {
    auto id = asset_with(c.clip, c.duration_ms, c.ext);
    // Counted anew for each case, since the frames of earlier cases stay in the same media folder.
    const auto before = names_in(media_dir()).size();
    Json result;
    // Catches a failure here so that the message names the case; `result` is declared outside
    // because it is used after the macro.
    ASSERT_NO_THROW(result = extract(id, "frames")) << c.name;
    EXPECT_EQ(result["timestampsMs"].get<std::vector<std::uint64_t>>(), c.times) << c.name;
    EXPECT_EQ(result["paths"].size(), c.times.size()) << c.name;
    // Nothing else was left in the media folder.
    EXPECT_EQ(names_in(media_dir()).size(), before + c.times.size()) << c.name;
  }
}

TEST_F(Extract, FramesOfAFailedRunAreDeleted) {
  auto id = asset_with(testclips::silent_video_3s());
  auto before = names_in(media_dir());
  // Writes two frames through the output pattern (printf reads it as ffmpeg
  // does), then fails.
  app().ffmpeg_path = testclips::script(scratch() / "failing-ffmpeg",
                                        "for a; do last=\"$a\"; done\n"
                                        "printf x > \"$(printf \"$last\" 0)\"\nprintf x > \"$(printf \"$last\" 5000)\"\n"
                                        "echo 'Error while filtering' >&2; exit 1");
  // Both frames were completely written, but the exit status decides: a failed run keeps none of
  // its output.
  EXPECT_EQ(failure("media", {{"assetId", id}, {"kind", "frames"}}), "Media conversion failed");
  EXPECT_EQ(names_in(media_dir()), before);

  // A run can also succeed and write nothing. That is an error of its own, not an empty list of
  // frames.
  app().ffmpeg_path = testclips::script(scratch() / "idle-ffmpeg", "exit 0");
  EXPECT_EQ(failure("media", {{"assetId", id}, {"kind", "frames"}}), "No image frames");
  EXPECT_EQ(names_in(media_dir()), before);
}

TEST_F(Extract, FrameSpacingTable) {
  // Durations are in milliseconds, intervals in whole seconds: duration / 8000, raised to 5 when
  // smaller. 48000 gives 6 and 1000000 gives 125, while 39999 would give 4 and a negative duration
  // a negative step, so both become 5.
  const std::vector<std::pair<std::optional<std::int64_t>, std::int64_t>> cases = {
      {std::nullopt, 5}, {0, 5}, {39999, 5}, {40000, 5}, {48000, 6}, {120000, 15}, {1000000, 125}, {-8000000, 5}};
  for (const auto& [duration, interval] : cases) EXPECT_EQ(media::frame_interval(duration), interval);
  EXPECT_EQ(media::frame_times(120000), (std::vector<std::int64_t>{0, 15000, 30000, 45000, 60000, 75000, 90000, 105000}));
  EXPECT_EQ(media::frame_times(std::nullopt), (std::vector<std::int64_t>{0, 5000, 10000, 15000, 20000, 25000, 30000, 35000}));
}

TEST_F(Extract, APercentSignInTheMediaFolderIsTakenLiterally) {
  auto id = asset_with(testclips::video_with_audio_40s(), 40000);
  // ffmpeg reads the name of an image output as a pattern, so percent signs in the folder part
  // must be protected while the number in the file name is still filled in.
  const fs::path odd = scratch() / "media %d %s 100%";
  // Moves the media folder after the original was stored, so the original stays in the old folder
  // and the new one holds only results.
  with_db([&](db::Conn& c) { db::set_cache(c, odd); });

  auto frames = extract(id, "frames");
  EXPECT_EQ(frames["paths"].size(), 8u);
  for (const auto& path : frames["paths"]) EXPECT_EQ(fs::path(path.get<std::string>()).parent_path(), odd);
  auto track = fs::path(extract(id, "audio")["paths"][0].get<std::string>());
  EXPECT_EQ(track.parent_path(), odd);
  EXPECT_EQ(testclips::probe_audio(track), "mp3,16000,1");
  // Eight frames and one track. A file written under a wrongly expanded name would change the
  // count.
  EXPECT_EQ(names_in(odd).size(), 9u);
}

TEST_F(Extract, RefusedRequests) {
  // The asset has a usable original, so the refusals below come from the arguments and not from a
  // failed download.
  auto id = asset_with(testclips::silent_video_3s());
  // Kinds are matched with their case. An empty kind counts as unknown, while an absent one is
  // reported as missing.
  EXPECT_EQ(failure("media", {{"assetId", id}, {"kind", "Audio"}}), "Unknown extraction");
  EXPECT_EQ(failure("media", {{"assetId", id}, {"kind", ""}}), "Unknown extraction");
  EXPECT_EQ(failure("media", {{"assetId", id}}), "Missing kind");
  EXPECT_EQ(failure("media", {{"kind", "audio"}}), "Missing assetId");
  EXPECT_EQ(failure("media", {{"assetId", base::uid()}, {"kind", "audio"}}), db::kNoRows);
}

TEST_F(Extract, WithoutAnOriginalTheDownloadsFailureEndsItBeforeAnyRun) {
  auto log = scratch() / "ffmpeg-ran";
  app().ffmpeg_path = testclips::script(scratch() / "logging-ffmpeg", "touch '" + log.string() + "'");
  auto id = add_asset();  // no local original, no candidates to fetch
  // The unknown kind "Audio" is in the list on purpose: it too ends with the download's failure,
  // so the original is looked for before the kind is judged.
  for (const char* kind : {"audio", "frames", "Audio"})
    EXPECT_EQ(failure("media", {{"assetId", id}, {"kind", kind}}), cdn::kExpiredLink) << kind;
  EXPECT_FALSE(fs::exists(log));
}

TEST_F(Extract, ARunPastTheLimitLeavesNoTemporaryTrack) {
  auto id = asset_with(testclips::silent_video_3s());
  // The script writes its output at once and then sleeps, so there is a partial track to clean up
  // when the run is stopped.
  app().ffmpeg_path =
      testclips::script(scratch() / "slow-ffmpeg", "for a; do last=\"$a\"; done\nprintf x > \"$last\"\nsleep 30");
  auto before = names_in(media_dir());
  try {
    // Called directly, not through the operation, because the test needs to pass its own limit of
    // 300 ms.
    media::extract(app(), id, "audio", 300ms);
    ADD_FAILURE() << "no time-out";
  } catch (const base::Failure& f) {
    EXPECT_STREQ(f.what(), "ffmpeg timed out");
  }
  EXPECT_EQ(names_in(media_dir()), before);
}

TEST_F(Extract, TwoExtractionsOfOneAssetKeepOneTrack) {
  auto id = asset_with(testclips::silent_video_3s());
  app().ffmpeg_path = gated_ffmpeg();
  // `script` serves only to create the file here; the gate tests for existence and never reads the
  // content.
  testclips::script(hold(), "");
  auto slow = std::async(std::launch::async, [&] { return extract(id, "audio"); });
  // Once `held` exists the slow run has consumed `hold`, so the extraction below cannot be caught
  // by the gate.
  ASSERT_TRUE(testclips::wait_for(held()));

  auto quick = extract(id, "audio");
  testclips::script(release(), "");
  auto late = slow.get();

  // The quick run recorded its track first. The slow one finds it on finishing, returns that path
  // and drops its own file, so both callers name the same track.
  EXPECT_EQ(late, quick);
  EXPECT_EQ(stored_audio(id), quick["paths"][0]);
  EXPECT_EQ(names_in(media_dir(), ".mp3").size(), 1u);
  EXPECT_TRUE(names_in(media_dir(), ".part").empty());
}

TEST_F(Extract, ATrackThatCannotBeRecordedIsDeleted) {
  auto id = asset_with(testclips::silent_video_3s());
  app().ffmpeg_path = gated_ffmpeg();
  with_db([](db::Conn& c) {
    // The conversion succeeds and only the update of the row is refused, which isolates the
    // clean-up after it. A temporary trigger is seen only by the connection that created it, so
    // this depends on the operation using the same connection as `with_db`.
    c.exec("CREATE TEMP TRIGGER refuse_audio BEFORE UPDATE OF audio_local_path ON main.assets "
           "BEGIN SELECT RAISE(ABORT, 'audio refused'); END;");
  });
  EXPECT_EQ(failure("media", {{"assetId", id}, {"kind", "audio"}}), "audio refused");
  EXPECT_TRUE(names_in(media_dir(), ".mp3").empty());
  // Dropped so that the second half fails because of the deleted asset and not because of the
  // trigger.
  with_db([](db::Conn& c) { c.exec("DROP TRIGGER temp.refuse_audio"); });

  // The asset goes away while its track is being made.
  testclips::script(hold(), "");
  auto slow = std::async(std::launch::async, [&] { return failure("media", {{"assetId", id}, {"kind", "audio"}}); });
  ASSERT_TRUE(testclips::wait_for(held()));
  // Runs while the conversion is held at the gate: the asset existed when the extraction began and
  // is gone when its track is to be recorded.
  run("deleteAsset", {{"assetId", id}});
  testclips::script(release(), "");
  EXPECT_EQ(slow.get(), db::kNoRows);
  EXPECT_TRUE(names_in(media_dir(), ".mp3").empty());
  EXPECT_TRUE(names_in(media_dir(), ".part").empty());
}

}  // namespace
