// Originals and covers end to end against the loopback double: ranking,
// groups, cached files, cover fall-backs and conversion, type checks, the
// busy ffmpeg limit, and downloaded files that only survive a committed
// recording.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "base/process.h"
#include "cdn/ensure.h"
#include "db/settings.h"
#include "main/library_fixture.h"
#include "media/run.h"
#include "net_double.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using base::Json;
using testsupport::Reply;
using testsupport::Request;

// Runs cdn::ensure against a server double that answers from the fixture's files map, then checks
// three traces of the call: the requests made, the rows recorded and the files left in the media
// folder. A test fills the map, adds an asset with candidate URLs and calls ensure, whose policy
// leads the built-in media host to the double. Paths absent from the map answer 404, which is how
// tests make a candidate fail and expose the order of attempts. Two table tests check the ranking
// key and the type detection by themselves, without the fixture.
const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "jpeg-bytes";
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "png-bytes";
// The explicit length of 16 keeps the NUL bytes of the size field; without it the string would end
// at the first of them.
const std::string kWebp = std::string("RIFF\x10\0\0\0WEBPVP8 ", 16) + "webp-bytes";
// The box size 0x18 is 24: size, type, major brand, minor version and two brands of 4 bytes each.
// The literal is split after \x18 because the f of ftyp would otherwise be read as another hex
// digit. The body totals 1024 bytes, above the 256-byte limit of the write filter further down.
const std::string kMp4 = std::string("\0\0\0\x18" "ftypisom\0\0\x02\0isomiso2", 24) + std::string(1000, 'm');

// Real media made once with ffmpeg: a video larger than the cover trial
// whose index lies at its end, and a one-frame AVIF.
struct Clips {
  std::string big_mp4, avif;
};

// The clips are encoded on first use and kept for the rest of the process. If ffmpeg fails, the
// exception leaves the static uninitialised, so the next caller tries again.
const Clips& clips() {
  static const Clips c = [] {
    const fs::path ffmpeg = fs::path(MARROWLAKE_BINARY_DIR) / "ffmpeg";
    // The process id keeps test binaries that run side by side out of each other's folder.
    const fs::path dir = fs::temp_directory_path() / ("marrowlake-clips-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto make = [&](std::vector<std::string> args) {
      base::ProcessSpec command;
      command.program = ffmpeg;
      command.args = {"-nostdin", "-loglevel", "error", "-y"};
      command.args.insert(command.args.end(), args.begin(), args.end());
      command.timeout = std::chrono::seconds(120);
      command.max_stderr = 4096;
      auto r = base::run_process(command);
      if (!r.exited_ok()) throw std::runtime_error("ffmpeg: " + r.err);
    };
    // Lossless coding (-qp 0) makes three seconds large enough to exceed the first cover trial of
    // 524288 bytes. The mp4 muxer writes the index last unless told otherwise, so a cut-off
    // beginning cannot be decoded.
    make({"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-t", "3", "-c:v", "libx264", "-preset", "ultrafast",
          "-qp", "0", (dir / "big.mp4").string()});
    make({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=1", "-frames:v", "1", "-c:v", "libaom-av1", "-still-picture",
          "1", "-f", "avif", (dir / "c.avif").string()});
    // Both files are read into memory before the folder is removed, so later tests do not depend
    // on the disk copies.
    Clips out{read_file(dir / "big.mp4"), read_file(dir / "c.avif")};
    fs::remove_all(dir);
    return out;
  }();
  return c;
}

class CdnEnsure : public testlib::Library {
 protected:
  void SetUp() override {
    Library::SetUp();
    net_ = std::make_unique<cdntest::TestNet>([this](const Request& req, Reply& r) { handle(req, r); });
  }
  void TearDown() override {
    // Undoes SetUp in reverse: the double's handler holds this fixture's pointer, so the double
    // goes before the library does.
    net_.reset();
    Library::TearDown();
  }

  // Serves `files` by path, honouring "Range: bytes=0-N"; anything else 404.
  void handle(const Request& req, Reply& r) {
    // Runs before the lookup, so a test can change the database while the caller is still waiting
    // for its answer.
    if (hook) hook(req);
    auto it = files.find(req.path);
    if (it == files.end()) return r.answer(404, "");
    const std::string& body = it->second;
    const std::string range = req.header("Range");
    if (range.starts_with("bytes=0-")) {
      // The end of a byte range is inclusive, hence the + 1. For bytes=0-524287 and a body of 1024
      // bytes, n is min(524288, 1024) = 1024 and the header reads bytes 0-1023/1024.
      const std::size_t n = std::min<std::size_t>(std::stoull(range.substr(8)) + 1, body.size());
      return r.answer(206, body.substr(0, n),
                      "Content-Range: bytes 0-" + std::to_string(n - 1) + "/" + std::to_string(body.size()) + "\r\n");
    }
    r.answer(200, body);
  }

  static std::string url(const std::string& path) { return "https://" + cdntest::kBuiltinHost + path; }

  // Gives the asset document when cover is false and the path of the cover file when it is true.
  Json ensure(const std::string& id, bool cover) { return cdn::ensure(app(), id, cover, net_->policy()); }
  std::string ensure_failure(const std::string& id, bool cover) {
    return cdntest::failure_of([&] { ensure(id, cover); });
  }

  // A video (or the given content type) with these candidates.
  std::string asset_with(const Json& candidates, const Json& extra = Json::object()) {
    Json input = {{"mediaCandidates", candidates}};
    // Extra fields are written last, so they replace a field of the same name.
    for (const auto& [k, v] : extra.items()) input[k] = v;
    return add_asset(input);
  }

  std::vector<std::string> requested() { return net_->paths(); }
  // Pairs the path with its Range header, to show how much of a file was asked for at each
  // attempt.
  std::vector<std::string> ranges() {
    std::vector<std::string> out;
    for (const auto& r : net_->server->requests()) out.push_back(r.path + " " + r.header("Range"));
    return out;
  }

  // Lists whatever lies in the media folder, partial downloads included, so comparing with an
  // exact set also proves that nothing was left behind.
  std::set<std::string> media_files() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(media_dir())) out.insert(e.path().filename().string());
    return out;
  }

  // To be filled before ensure is called, since the handler looks here on each request.
  std::map<std::string, std::string> files;
  std::function<void(const Request&)> hook;
  std::unique_ptr<cdntest::TestNet> net_;
};

TEST(CdnSortKey, Table) {
  const std::uint64_t max = (std::uint64_t{1} << 60) - 1;
  // The key packs the ranking into one number, and smaller keys are tried first. Bit 63 marks
  // DASH, bit 61 AV1 and bit 60 H.265, with the bitrate in the 60 bits below. A flag therefore
  // outweighs any bitrate: H.265 at 5 gives 2^60 + 5, which sorts after H.264 at 1000.
  const std::uint64_t dash = std::uint64_t{1} << 63, av1 = std::uint64_t{1} << 61, h265 = std::uint64_t{1} << 60;
  const std::vector<std::uint64_t> dash_rates = {700};
  // A bitrate that is missing, zero, negative, fractional, text or too large for 60 bits counts as
  // max, so it sorts last among candidates with the same flags. The URL is searched for codec
  // words when the codec field names none that is recognised, and there av1 wins over h265.
  const std::pair<Json, std::uint64_t> cases[] = {
      {{{"url", "https://a/x"}, {"codec", "h264"}, {"bitrate", 1000}}, 1000},
      {{{"url", "https://a/av1/h265"}, {"codec", "h264"}, {"bitrate", 1000}}, 1000},  // a named codec wins
      {{{"url", "https://a/x"}, {"codec", "hevc"}, {"bitrate", 5}}, h265 | 5},
      {{{"url", "https://a/x"}, {"codec", "av1"}}, av1 | max},
      {{{"url", "https://a/x_av1_h265"}, {"codec", "vp9"}, {"bitrate", 9}}, av1 | 9},
      {{{"url", "https://a/x_hevc"}, {"codec", 7}, {"bitrate", 9}}, h265 | 9},
      {{{"url", "https://a/x_H265"}, {"bitrate", 9}}, 9},  // words are case-sensitive
      {{{"url", "https://a/play/dash/x"}, {"bitrate", 9}}, dash | 9},
      {{{"url", "https://a/x"}, {"bitrate", 700}}, dash | 700},  // same bitrate as a DASH rendition
      {{{"url", "https://a/x"}, {"bitrate", 0}}, max},
      {{{"url", "https://a/x"}, {"bitrate", -5}}, max},
      {{{"url", "https://a/x"}, {"bitrate", 2.5}}, max},
      {{{"url", "https://a/x"}, {"bitrate", "800"}}, max},
      {{{"url", "https://a/x"}, {"bitrate", std::uint64_t{1} << 62}}, max},
  };
  for (const auto& [candidate, key] : cases) EXPECT_EQ(cdn::sort_key(candidate, dash_rates), key) << candidate.dump();
}

TEST(CdnKind, Table) {
  using cdn::Kind;
  // Builds a file that starts with an ftyp box. Left at 0, size is computed: mp42 with one brand
  // gives 4 + 4 + 4 bytes plus the 8-byte header, so 20. Another value is written as it stands, to
  // declare a box that is too long or too short.
  auto ftyp = [](std::string major, std::string brands, std::uint32_t size = 0) {
    std::string box = major + std::string("\0\0\0\0", 4) + brands;
    const std::uint32_t n = size ? size : static_cast<std::uint32_t>(box.size() + 8);
    // Box sizes are stored with the highest byte first.
    std::string out{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    return out + "ftyp" + box + std::string(64, '\0');
  };
  // The declared size bounds the search for brands: 12 ends the box right after the major brand, 7
  // is less than the header itself, and 4000 exceeds the 84 bytes supplied.
  const std::pair<std::string, std::optional<Kind>> cases[] = {
      {kJpeg, Kind::Jpeg},
      {kPng, Kind::Png},
      {kWebp, Kind::Webp},
      {"ID3\x04", Kind::Mp3},
      {std::string("\xFF\xFB\x90", 3), Kind::Mp3},  // MPEG-1 layer III
      {std::string("\xFF\xF3", 2), Kind::Mp3},      // MPEG-2 layer III
      {std::string("\xFF\xE9", 2), std::nullopt},   // reserved version
      {std::string("\xFF\xF9", 2), std::nullopt},   // reserved layer (AAC in ADTS)
      {ftyp("isom", "isomiso2avc1mp41"), Kind::Mp4},
      {ftyp("mp42", "M4V "), Kind::Mp4},
      {ftyp("avif", "mif1miaf"), Kind::Avif},
      {ftyp("mif1", "mif1avis"), Kind::Avif},
      {ftyp("isom", "avifmp41"), Kind::Avif},      // an AVIF brand wins
      {ftyp("qt  ", "qt  "), std::nullopt},
      {ftyp("mif1", "mif1", 4000), std::nullopt},  // box larger than the bytes read
      {ftyp("isom", "xxxx", 12), Kind::Mp4},       // the major brand counts
      {ftyp("xxxx", "isom", 12), std::nullopt},    // brands past the box end do not
      {ftyp("isom", "isom", 7), std::nullopt},
      {"RIFF\0\0\0\0WAVE", std::nullopt},
      {"GIF89a", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(cdn::kind(bytes), want) << testing::PrintToString(bytes);
  // The minor version (offset 12) is not a brand.
  std::string minor_only = ftyp("qt  ", "");
  // Size, type and major brand take 4 bytes each, which puts the minor version at offset 12.
  minor_only.replace(12, 4, "isom");
  EXPECT_EQ(cdn::kind(minor_only), std::nullopt);
}

// No file is served, so every candidate answers 404 and the requests reveal the whole ranking. /d
// has no bitrate and gets 2^60 - 1, still below the 2^60 + 500000 of the H.265 rendition /b; the
// DASH rendition comes last although its bitrate is below that of /a.
TEST_F(CdnEnsure, RanksVideoRenditions) {
  const std::string id = asset_with(Json::array({
      {{"index", 0}, {"url", url("/a")}, {"codec", "h264"}, {"bitrate", 1000000}},
      {{"index", 0}, {"url", url("/b")}, {"codec", "h265"}, {"bitrate", 500000}},
      {{"index", 0}, {"url", url("/play/dash/c")}, {"codec", "h264"}, {"bitrate", 800000}},
      {{"index", 0}, {"url", url("/d")}},
  }));
  EXPECT_EQ(ensure_failure(id, false), cdn::kExpiredLink);
  EXPECT_EQ(requested(), (std::vector<std::string>{"/a", "/d", "/b", "/play/dash/c"}));
  EXPECT_EQ(count("SELECT count(*) FROM media"), 0);
}

// The rising bitrates fix the order. The first two answers succeed as downloads but are not video,
// so the type must come from the bytes and not from the status.
TEST_F(CdnEnsure, WrongTypeTriesTheNextRendition) {
  files = {{"/photo", kJpeg}, {"/clip", kMp4}, {"/text", "not media"}};
  const std::string id = asset_with(Json::array({
      {{"url", url("/photo")}, {"bitrate", 1}},
      {{"url", url("/text")}, {"bitrate", 2}},
      {{"url", "http://" + cdntest::kBuiltinHost + "/clip"}, {"bitrate", 3}},  // upgraded to https
  }));
  const Json doc = ensure(id, false);
  EXPECT_EQ(requested(), (std::vector<std::string>{"/photo", "/text", "/clip"}));
  const std::string path = doc.at("mediaLocalPath").get<std::string>();
  EXPECT_EQ(fs::path(path).extension(), ".mp4");
  EXPECT_EQ(read_file(path), kMp4);
  // The two rejected bodies have left no file behind.
  EXPECT_EQ(media_files(), (std::set<std::string>{fs::path(path).filename().string()}));
}

// The URLs carry no extension, so the stored .jpg, .png and .webp can come from the content alone.
TEST_F(CdnEnsure, ImageNotesFetchEveryIndexVideosOnlyTheFirst) {
  files = {{"/0", kJpeg}, {"/1", kPng}, {"/2", kWebp}, {"/v0", kMp4}, {"/v1", kMp4}};
  const std::string note = asset_with(Json::array({
                                          {{"index", 2}, {"url", url("/2")}},
                                          {{"index", 0}, {"url", url("/0")}},
                                          {{"index", 1}, {"url", url("/1")}},
                                      }),
                                      {{"contentType", "image_note"}, {"platform", "xiaohongshu"}});
  ensure(note, false);
  EXPECT_EQ(requested(), (std::vector<std::string>{"/0", "/1", "/2"}));  // groups in index order
  std::vector<std::string> exts;
  with_db([&](db::Conn& c) {
    auto s = c.prepare("SELECT path FROM media ORDER BY idx");
    while (s.step()) exts.push_back(fs::path(s.text(0)).extension().string());
  });
  EXPECT_EQ(exts, (std::vector<std::string>{".jpg", ".png", ".webp"}));

  // Index 1 is listed first to show that the lowest index is chosen, not the first entry.
  const std::string video =
      asset_with(Json::array({{{"index", 1}, {"url", url("/v1")}}, {{"index", 0}, {"url", url("/v0")}}}));
  ensure(video, false);
  EXPECT_EQ(requested().back(), "/v0");
  EXPECT_EQ(requested().size(), 4u);
  // Three rows belong to the image note and one to the video.
  EXPECT_EQ(count("SELECT count(*) FROM media"), 4);
}

TEST_F(CdnEnsure, MediaIndexes) {
  files = {{"/v", kMp4}};
  // A negative index drops the candidate and leaves nothing to fetch, whereas the fractional, text
  // and 2^63 indexes below are errors; 2^63 does not fit a signed 64-bit integer.
  EXPECT_EQ(ensure_failure(asset_with(Json::array({{{"index", -1}, {"url", url("/v")}}})), false), cdn::kExpiredLink);
  EXPECT_EQ(ensure_failure(asset_with(Json::array({{{"index", 1.5}, {"url", url("/v")}}})), false), "媒体序号无效");
  EXPECT_EQ(ensure_failure(asset_with(Json::array({{{"index", "0"}, {"url", url("/v")}}})), false), "媒体序号无效");
  EXPECT_EQ(ensure_failure(asset_with(Json::array({{{"index", std::uint64_t{1} << 63}, {"url", url("/v")}}})), false),
            "媒体序号无效");
  // A bad index fails the call even after a good candidate.
  EXPECT_EQ(ensure_failure(asset_with(Json::array({{{"url", url("/v")}}, {{"index", true}, {"url", url("/v")}}})), false),
            "媒体序号无效");
  // Indexes are validated for all candidates before the first download starts.
  EXPECT_TRUE(requested().empty());

  // A missing index and a null one both count as 0. The second candidate has a number for its URL,
  // which does not make the call fail.
  const std::string id = asset_with(Json::array({{{"url", url("/v")}}, {{"index", nullptr}, {"url", 5}}}));
  ensure(id, false);
  EXPECT_EQ(count("SELECT count(*) FROM media WHERE idx=0"), 1);
}

TEST_F(CdnEnsure, CachedOriginalsAreReused) {
  const std::string work = base::uid();
  const std::string id = asset_with(Json::array({{{"url", url("/v")}}}), {{"workId", work}});
  const fs::path local = managed_file("mp4", kMp4);
  // The local file is found through platform, work id and index, so the row must carry the same
  // work id as the asset.
  add_media("douyin", work, 0, local);
  // The detached mark must be cleared even when the original is already present and nothing is
  // downloaded.
  with_db([&](db::Conn& c) { db::set(c, db::detached_key(id), "1"); });

  const Json doc = ensure(id, false);
  EXPECT_TRUE(requested().empty());
  EXPECT_EQ(doc.at("id"), id);
  EXPECT_EQ(count("SELECT count(*) FROM settings WHERE key LIKE 'detached:%'"), 0);

  // Without candidates the call fails even though a local original exists.
  const std::string other_work = base::uid();
  const std::string bare = asset_with(Json::array(), {{"workId", other_work}});
  add_media("douyin", other_work, 0, managed_file("mp4", kMp4));
  // Proves that the local original is visible through the document, so the failure below can be
  // put down to the empty candidate list.
  ASSERT_TRUE(with_db([&](db::Conn& c) { return cdn::doc(c, bare); }).at("mediaLocalPath").is_string());
  EXPECT_EQ(ensure_failure(bare, false), cdn::kExpiredLink);

  // A recorded file that vanished is fetched again.
  files = {{"/v", kMp4}};
  fs::remove(local);
  const Json again = ensure(id, false);
  EXPECT_EQ(requested(), (std::vector<std::string>{"/v"}));
  // The new download gets a path of its own instead of reusing the recorded one.
  EXPECT_NE(again.at("mediaLocalPath"), local.string());
}

TEST_F(CdnEnsure, CachedCoverIsAnsweredWithoutNetwork) {
  const std::string id = asset_with(Json::array(), {{"coverUrl", url("/cover")}});
  const fs::path cover = managed_file("jpg", kJpeg);
  with_db([&](db::Conn& c) { c.run("INSERT INTO cached_covers VALUES(?,?)", id, cover.string()); });
  // Through the operation table, with the program's own network policy.
  EXPECT_EQ(run("cacheCover", {{"assetId", id}}), cover.string());
  // Answering from the cache must also open the file to the shell's scope, or the returned path
  // could not be used there.
  EXPECT_TRUE(shell().scope().allowed(cover));
  EXPECT_TRUE(requested().empty());
}

// An asset with neither candidates nor a cover URL gives the expired-link text for both
// operations, while a missing argument and an unknown id keep their own messages.
TEST_F(CdnEnsure, OperationsReportTheirFailures) {
  const std::string id = asset_with(Json::array());
  EXPECT_EQ(failure("ensureOriginal", {{"assetId", id}}), cdn::kExpiredLink);
  EXPECT_EQ(failure("cacheCover", {{"assetId", id}}), cdn::kExpiredLink);
  EXPECT_EQ(failure("cacheCover", Json::object()), "Missing assetId");
  EXPECT_EQ(failure("ensureOriginal", {{"assetId", "no-such-asset"}}), db::kNoRows);
}

TEST_F(CdnEnsure, CoverFallsBackToVideoRenditionsAndTakesTheFirstFrame) {
  files = {{"/big.mp4", clips().big_mp4}};
  const std::string id = asset_with(Json::array({
                                        {{"url", url("/big.mp4")}, {"codec", "av1"}},  // not ranked for covers
                                        {{"url", url("/other.mp4")}, {"codec", "h264"}, {"bitrate", 1}},
                                    }),
                                    {{"coverUrl", url("/cover.jpg")}});
  const Json path = ensure(id, true);
  // The cover URL answers 404, so the video is tried with its first 524288 bytes. The index is not
  // among them, so the request is repeated with a limit of 10485760 bytes. /other.mp4 is not asked
  // for, as the first video yields a frame.
  EXPECT_EQ(ranges(), (std::vector<std::string>{"/cover.jpg bytes=0-10485759", "/big.mp4 bytes=0-524287",
                                                "/big.mp4 bytes=0-10485759"}));
  ASSERT_TRUE(path.is_string());
  EXPECT_EQ(fs::path(path.get<std::string>()).extension(), ".jpg");
  EXPECT_EQ(cdn::kind(read_file(path.get<std::string>()).substr(0, 16)), cdn::Kind::Jpeg);
  EXPECT_EQ(count("SELECT count(*) FROM cached_covers"), 1);
  // The partial video used for the frame is gone; the extracted picture is all that remains.
  EXPECT_EQ(media_files(), (std::set<std::string>{fs::path(path.get<std::string>()).filename().string()}));
}

TEST_F(CdnEnsure, CoverImagesAreStoredOrConverted) {
  files = {{"/c.avif", clips().avif}, {"/c.webp", kWebp}};
  const std::string avif = asset_with(Json::array(), {{"coverUrl", url("/c.avif")}});
  // AVIF is turned into JPEG, while the WebP below is stored byte for byte.
  const std::string converted = ensure(avif, true).get<std::string>();
  EXPECT_EQ(fs::path(converted).extension(), ".jpg");
  EXPECT_EQ(cdn::kind(read_file(converted)), cdn::Kind::Jpeg);

  const std::string webp = asset_with(Json::array(), {{"coverUrl", url("/c.webp")}, {"contentType", "image_note"}});
  const std::string stored = ensure(webp, true).get<std::string>();
  EXPECT_EQ(fs::path(stored).extension(), ".webp");
  EXPECT_EQ(read_file(stored), kWebp);
  // One file per cover: the downloaded AVIF does not stay beside its JPEG.
  EXPECT_EQ(media_files().size(), 2u);
}

TEST_F(CdnEnsure, PercentInTheMediaFolderIsTakenLiterally) {
  files = {{"/c.avif", clips().avif}};
  // ffmpeg's image writer expands %03d in an output name to a frame number, so an unescaped folder
  // name would send the picture to a different path.
  const fs::path folder = scratch() / "covers %03d";  // a valid number pattern
  with_db([&](db::Conn& c) { db::set_cache(c, folder); });
  const std::string id = asset_with(Json::array(), {{"coverUrl", url("/c.avif")}});
  const fs::path converted = ensure(id, true).get<std::string>();
  // Compared in canonical form, since the stored path has its symbolic links resolved.
  EXPECT_EQ(converted.parent_path(), fs::canonical(folder));
  EXPECT_EQ(cdn::kind(read_file(converted)), cdn::Kind::Jpeg);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST_F(CdnEnsure, BusyConversionEndsTheCall) {
  files = {{"/c.avif", clips().avif}, {"/c2.avif", clips().avif}};
  const fs::path fake = scratch() / "slow-ffmpeg";
  const fs::path release = scratch() / "release";
  std::ofstream(fake) << "#!/bin/sh\nwhile [ ! -e '" << release.string() << "' ]; do sleep 0.02; done\n";
  fs::permissions(fake, fs::perms::owner_all);
  std::vector<std::thread> holders;
  for (int i = 0; i < 2; ++i) {
    holders.emplace_back([&] {
      // An exception that leaves a thread function ends the whole process, so a failed run is
      // swallowed here.
      try {
        media::run(fake, {}, std::chrono::seconds(60));
      } catch (const base::Failure&) {
      }
    });
  }
  // Both holders must be running before the cover is asked for (a guard
  // against hanging if they could not start, not a time measurement).
  for (int i = 0; i < 6000 && media::running() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The holders have had up to 6000 waits of 5 ms, about 30 seconds. They must be released and
  // joined before FAIL returns, because destroying a joinable thread terminates the program.
  if (media::running() < 2) {
    std::ofstream(release) << "go";
    for (auto& t : holders) t.join();
    FAIL() << "the slow ffmpeg stand-ins did not start";
  }

  const std::string id = asset_with(Json::array({{{"url", url("/c2.avif")}}}),
                                    {{"coverUrl", url("/c.avif")}, {"contentType", "image_note"}});
  // The message is kept and compared after the holders are joined, so a mismatch cannot leave them
  // waiting.
  const std::string message = ensure_failure(id, true);
  std::ofstream(release) << "go";
  for (auto& t : holders) t.join();
  EXPECT_EQ(message, "媒体处理繁忙，请稍后重试");
  EXPECT_EQ(requested(), (std::vector<std::string>{"/c.avif"}));  // no further candidate
  EXPECT_TRUE(media_files().empty());
}

TEST_F(CdnEnsure, FilesOnlySurviveACommittedRecording) {
  files = {{"/v", kMp4}};
  with_db([&](db::Conn& c) {
    // The trigger lets the download succeed and makes the recording fail, the moment at which a
    // finished file could be orphaned.
    c.exec("CREATE TRIGGER refuse_media BEFORE INSERT ON media BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  });
  const std::string id = asset_with(Json::array({{{"url", url("/v")}}}));
  EXPECT_EQ(ensure_failure(id, false), "refused by test");
  EXPECT_EQ(requested().size(), 1u);
  EXPECT_TRUE(media_files().empty());  // neither the ".part" file nor the managed file is left

  // A failed later group deletes the files of earlier groups too.
  with_db([&](db::Conn& c) { c.exec("DROP TRIGGER refuse_media"); });
  files = {{"/0", kJpeg}};
  const std::string note = asset_with(Json::array({{{"index", 0}, {"url", url("/0")}}, {{"index", 1}, {"url", url("/1")}}}),
                                      {{"contentType", "image_note"}});
  // /0 is downloaded and /1 answers 404, so the note fails as a whole and the first picture must
  // go as well.
  EXPECT_EQ(ensure_failure(note, false), cdn::kExpiredLink);
  EXPECT_TRUE(media_files().empty());
  EXPECT_EQ(count("SELECT count(*) FROM media"), 0);
}

TEST_F(CdnEnsure, AFileRecordedMeanwhileWins) {
  files = {{"/v", kMp4}};
  const std::string work = base::uid();
  const std::string id = asset_with(Json::array({{{"url", url("/v")}}}), {{"workId", work}});
  // This file stands for the other call's result; after the race it must be the single file left,
  // and the copy downloaded here must be deleted.
  const fs::path theirs = managed_file("mp4", kMp4);
  // Another call records index 0 while this one is downloading.
  hook = [&](const Request&) { add_media("douyin", work, 0, theirs); };
  const Json doc = ensure(id, false);
  EXPECT_EQ(doc.at("mediaLocalPath"), theirs.string());
  EXPECT_EQ(media_files(), (std::set<std::string>{theirs.filename().string()}));
}

TEST_F(CdnEnsure, UnwritableMediaFolderEndsTheCall) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  files = {{"/v", kMp4}};
  const std::string id = asset_with(Json::array({{{"url", url("/v")}}, {{"url", url("/w")}}}));
  // Read and execute still allow listing the folder, but no file can be created in it.
  fs::permissions(media_dir(), fs::perms::owner_read | fs::perms::owner_exec);
  // Permissions are restored before the checks, so the later steps and the teardown find a usable
  // folder.
  const std::string message = ensure_failure(id, false);
  fs::permissions(media_dir(), fs::perms::owner_all);
  EXPECT_EQ(message, "无法写入缓存，请检查空间和权限");
  // A local write error would hit the next candidate too, so /w is not requested.
  EXPECT_EQ(requested().size(), 1u);
}

// From here on every write(2) of 256 bytes or more by the calling thread
// (and threads it starts) fails with `code`; other threads and other calls
// are untouched. Smaller writes pass: the sanitizers probe memory by writing
// a few bytes to a pipe, and the downloads write whole chunks of a body.
// False where the kernel refuses the filter.
bool refuse_writes_on_this_thread(int code) {
  constexpr unsigned kSmallestRefused = 256;
  // Jump offsets count from the following instruction: a call other than write skips 5 to the
  // final allow, and a non-zero high half skips 2 to the errno return. BPF loads 32-bit words, so
  // the 64-bit count has to be tested in two halves. Inserting an instruction means recounting the
  // offsets.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_write, 0, 5),
      // The count's high half (little-endian): any bit set is large enough.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2]) + 4),
      BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, 0, 2, 0),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kSmallestRefused, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(code) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // Without extra privileges the kernel accepts a filter only after no_new_privs is set, so the
  // order of the two calls matters.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

TEST_F(CdnEnsure, AnExceededDiskQuotaEndsTheCallLikeAFullDisk) {
  files = {{"/v", kMp4}, {"/w", kMp4}};
  const std::string id = asset_with(Json::array({{{"url", url("/v")}}, {{"url", url("/w")}}}));
  // Stays empty when the filter could not be installed, which tells a skip apart from a call that
  // ended without the expected failure.
  std::optional<std::string> message;
  // An installed filter cannot be removed, so it is confined to a thread that ends with the call.
  // Joining at once also makes it valid to capture the locals by reference.
  std::thread([&] {
    if (refuse_writes_on_this_thread(EDQUOT)) message = ensure_failure(id, false);
  }).join();
  if (!message) GTEST_SKIP() << "no seccomp filters here";
  EXPECT_EQ(*message, "无法写入缓存，请检查空间和权限");
  // Both files are available, so a single request shows that the quota error ended the call
  // instead of leading on to /w.
  EXPECT_EQ(requested().size(), 1u);
  EXPECT_TRUE(media_files().empty());
}

}  // namespace
