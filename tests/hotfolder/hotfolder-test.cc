// The hot folder: choosing it, one pass over it, the import of each file and
// the three operations, on a real library and real files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "base/crypto.h"
#include "db/settings.h"
#include "hotfolder/hotfolder.h"
#include "main/library_fixture.h"

namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;

class HotFolder : public testlib::Library {
 protected:
  void SetUp() override {
    Library::SetUp();
    fs::create_directories(hot());
  }

  fs::path hot() { return scratch() / "hot"; }

  std::string pick(const fs::path& folder) {
    return with_db([&](db::Conn& c) { return hotfolder::set(c, folder); });
  }
  std::string pick_failure(const fs::path& folder) {
    try {
      pick(folder);
    } catch (const base::Failure& f) {
      return f.what();
    }
    return "";
  }
  std::uint64_t scan(std::uint64_t settle = 0) { return hotfolder::scan_once(app(), settle); }
  std::optional<std::string> setting(const std::string& key) {
    return with_db([&](db::Conn& c) { return db::setting(c, key); });
  }

  // Writes a file; `age` moves its modification time into the past (or,
  // negative, into the future).
  fs::path put(const std::string& name, const std::string& bytes, std::chrono::milliseconds age = 60s) {
    fs::path path = hot() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
    return path;
  }

  std::vector<fs::path> media_files() {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(media_dir())) files.push_back(entry.path());
    return files;
  }

  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The stored document of the hot-folder asset holding this content.
  Json imported_doc(const std::string& bytes) {
    auto work = base::sha256_hex(bytes).substr(0, 32);
    return with_db([&](db::Conn& c) {
      return c.one("SELECT doc FROM asset_documents WHERE json_extract(doc,'$.workId')=? "
                   "AND json_extract(doc,'$.platform')='wechat_channels'",
                   work)
          .json(0);
    });
  }
};

TEST(HotFolderFiles, KindsOfExtensions) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"mp4", "video"},       {"mov", "video"},      {"m4v", "video"},        {"mkv", "video"},
      {"webm", "video"},      {"mp3", "audio"},      {"wav", "audio"},        {"m4a", "audio"},
      {"jpg", "image_note"},  {"jpeg", "image_note"}, {"png", "image_note"},  {"webp", "image_note"},
      {"MP4", std::nullopt},  {"gif", std::nullopt}, {"", std::nullopt},      {"txt", std::nullopt},
  };
  for (const auto& [ext, kind] : cases) EXPECT_EQ(hotfolder::media_kind(ext), kind) << ext;
}

TEST(HotFolderFiles, ModificationTimesInMilliseconds) {
  struct stat info {};
  info.st_mtim = {1'700'000'000, 999'999'999};
  EXPECT_TRUE(hotfolder::mtime_ms(info) == static_cast<hotfolder::MtimeMs>(1'700'000'000'999ULL));
  info.st_mtim = {0, 1'500'000};
  EXPECT_TRUE(hotfolder::mtime_ms(info) == 1);
  info.st_mtim = {-5, 0};
  EXPECT_TRUE(hotfolder::mtime_ms(info) == 0);
}

TEST_F(HotFolder, FingerprintsAreTheWholeContentsSha256) {
  auto file = put("a.mp4", "abc");
  EXPECT_EQ(hotfolder::hash_file(file), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto big = put("big.mp4", std::string(200'000, 'x'));
  EXPECT_EQ(hotfolder::hash_file(big), base::sha256_hex(std::string(200'000, 'x')));
  auto hash_failure = [](const fs::path& path) {
    try {
      hotfolder::hash_file(path);
    } catch (const base::Failure& f) {
      return std::string(f.what());
    }
    return std::string();
  };
  EXPECT_EQ(hash_failure(put("empty.mp4", "")), "Empty file");
  EXPECT_EQ(hash_failure(hot() / "missing.mp4"), "No such file or directory");
}

TEST_F(HotFolder, ChoosingAFolder) {
  fs::create_directories(scratch() / "data" / "media" / "inner");
  fs::create_directories(scratch() / "data" / "media2");
  fs::create_directories(scratch() / "later-media");
  std::ofstream(scratch() / "plain-file") << "x";
  fs::create_directory_symlink(hot(), scratch() / "link-to-hot");

  const std::vector<std::pair<fs::path, std::string>> refused = {
      {scratch() / "missing", "No such file or directory"},
      {scratch() / "plain-file", "热目录必须是常规文件夹"},
      {scratch() / "link-to-hot", "热目录必须是常规文件夹"},
      {scratch() / "data" / "media", "热目录不能与媒体缓存目录重叠"},
      {scratch() / "data" / "media" / "inner", "热目录不能与媒体缓存目录重叠"},
      {scratch() / "data", "热目录不能与媒体缓存目录重叠"},
      {scratch(), "热目录不能与媒体缓存目录重叠"},
  };
  for (const auto& [folder, message] : refused) {
    EXPECT_EQ(pick_failure(folder), message) << folder;
    EXPECT_EQ(setting("hotFolder"), std::nullopt) << folder;
  }

  // A folder whose path is not UTF-8 could never import a file.
  fs::path latin1 = scratch() / "caf\xe9";
  fs::create_directories(latin1);
  EXPECT_EQ(pick_failure(latin1), "热目录路径不是有效的 UTF-8 文本");
  EXPECT_EQ(setting("hotFolder"), std::nullopt);

  // A sibling whose name merely begins with the media folder's name is fine,
  // and the stored text is the canonical path.
  EXPECT_EQ(pick(scratch() / "data" / "media" / ".." / "media2"), (scratch() / "data" / "media2").string());
  EXPECT_EQ(setting("hotFolder"), (scratch() / "data" / "media2").string());

  // A media folder chosen earlier still counts after the user moved on.
  with_db([&](db::Conn& c) { db::set_cache(c, scratch() / "later-media"); });
  EXPECT_EQ(pick_failure(scratch() / "data" / "media" / "inner"), "热目录不能与媒体缓存目录重叠");
  EXPECT_EQ(pick(hot()), hot().string());
}

TEST_F(HotFolder, PassesWithoutAUsableFolder) {
  with_db([](db::Conn& c) { c.run("DELETE FROM settings WHERE key='cache'"); });
  EXPECT_EQ(scan(), 0u);  // no hot folder: the media folder is not needed

  pick(hot());
  try {
    scan();
    ADD_FAILURE() << "scan without a media folder";
  } catch (const base::Failure& f) {
    EXPECT_STREQ(f.what(), "Cache unavailable");
  }
  with_db([&](db::Conn& c) { db::set(c, "cache", media_dir().string()); });

  put("a.mp4", "video bytes");
  fs::rename(hot(), scratch() / "moved");
  EXPECT_EQ(scan(), 0u);
  std::ofstream(hot()) << "now a file";
  EXPECT_EQ(scan(), 0u);
  EXPECT_TRUE(media_files().empty());
}

TEST_F(HotFolder, ImportsOnlyPlainMediaFilesDirectlyInTheFolder) {
  pick(hot());
  put("Clip.MP4", "clip bytes");
  put("  spaced title  .m4a", "voice bytes");
  put("   .jpg", "picture bytes");
  put(".hidden.mp4", "hidden bytes");
  put("notes.txt", "text bytes");
  put("noext", "no extension bytes");
  put("empty.mp3", "");
  fs::create_directories(hot() / "sub");
  std::ofstream(hot() / "sub" / "inner.mp4") << "inner bytes";
  std::ofstream(scratch() / "outside.mp4") << "outside bytes";
  fs::create_symlink(scratch() / "outside.mp4", hot() / "link.mp4");
  {
    std::ofstream(hot() / "huge.mp4") << "";
    fs::resize_file(hot() / "huge.mp4", hotfolder::kMaxFileBytes + 1);  // sparse: nothing is written
  }

  EXPECT_EQ(scan(), 3u);
  EXPECT_EQ(count("SELECT count(*) FROM assets"), 3);
  EXPECT_EQ(media_files().size(), 3u);

  struct Expected {
    std::string bytes, kind, ext, title;
  };
  for (const auto& e : {Expected{"clip bytes", "video", ".mp4", "Clip"},
                        Expected{"voice bytes", "audio", ".m4a", "spaced title"},
                        Expected{"picture bytes", "image_note", ".jpg", "视频号素材"}}) {
    auto doc = imported_doc(e.bytes);
    const auto fingerprint = base::sha256_hex(e.bytes);
    EXPECT_EQ(doc["workId"], fingerprint.substr(0, 32)) << e.title;
    EXPECT_EQ(doc["contentHash"], fingerprint) << e.title;
    EXPECT_EQ(doc["contentType"], e.kind) << e.title;
    EXPECT_EQ(doc["title"], e.title) << e.title;
    EXPECT_EQ(doc["collectionId"], "wechat_channels-hot") << e.title;
    EXPECT_EQ(doc["isPublicWork"], false) << e.title;
    EXPECT_EQ(doc["captureLayer"], "L3_LOCAL_IMPORT") << e.title;
    EXPECT_EQ(doc["sourceScene"], "hot_folder") << e.title;
    fs::path copy = e.kind == "image_note" ? doc["localImages"][0].get<std::string>()
                                           : doc["mediaLocalPath"].get<std::string>();
    EXPECT_EQ(copy.parent_path(), media_dir()) << e.title;
    EXPECT_EQ(copy.extension(), e.ext) << e.title;
    EXPECT_EQ(read(copy), e.bytes) << e.title;
  }
  EXPECT_EQ(with_db([](db::Conn& c) { return c.one("SELECT name FROM collections WHERE id='wechat_channels-hot'").text(0); }),
            "视频号 · 热目录");
  EXPECT_EQ(count("SELECT count(*) FROM hot_folder_imports"), 3);
  // The user's files stay as they were.
  EXPECT_EQ(read(hot() / "Clip.MP4"), "clip bytes");

  // A second pass finds nothing new.
  EXPECT_EQ(scan(), 0u);
  EXPECT_EQ(media_files().size(), 3u);
}

TEST_F(HotFolder, OneContentIsOneAsset) {
  pick(hot());
  put("first.mp4", "same bytes");
  put("second.mp4", "same bytes");
  EXPECT_EQ(scan(), 1u);
  EXPECT_EQ(count("SELECT count(*) FROM assets"), 1);
  EXPECT_EQ(media_files().size(), 1u);

  // Deleting the asset does not make its content new again.
  run("deleteAsset", {{"assetId", imported_doc("same bytes")["id"]}});
  put("third.mp4", "same bytes");
  pick(hot());  // a fresh seen cache: every file is looked at again
  EXPECT_EQ(scan(), 0u);
  EXPECT_EQ(count("SELECT count(*) FROM assets"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM media"), 0);
}

TEST_F(HotFolder, AFileSeenWithTheSameSizeAndTimeIsNotReadAgain) {
  pick(hot());
  auto file = put("clip.mp4", "version one");
  EXPECT_EQ(scan(), 1u);

  // Same size and time, other bytes: the seen cache answers, nothing is read.
  auto stamp = fs::last_write_time(file);
  std::ofstream(file, std::ios::binary) << "version two";
  fs::last_write_time(file, stamp);
  EXPECT_EQ(scan(), 0u);

  // A new time makes it a candidate, and its new content a new asset.
  fs::last_write_time(file, stamp - 5s);
  EXPECT_EQ(scan(), 1u);
  EXPECT_EQ(count("SELECT count(*) FROM assets"), 2);
}

TEST_F(HotFolder, TheWatchersSettleTime) {
  pick(hot());
  put("old.mp4", "settled bytes", 60s);
  put("future.mp4", "future bytes", -1h);
  put("fresh.mp4", "fresh bytes", 0s);
  EXPECT_EQ(scan(3'600'000), 0u);  // nothing has been still for an hour
  EXPECT_EQ(scan(hotfolder::kWatcherSettleMs), 1u);
  EXPECT_FALSE(imported_doc("settled bytes").is_null());
  // Without settle time the future file comes in too, but not the one that
  // changed just now: it may still be being written.
  EXPECT_EQ(scan(0), 1u);
  EXPECT_FALSE(imported_doc("future bytes").is_null());
  fs::last_write_time(hot() / "fresh.mp4", fs::file_time_type::clock::now() - 2s);
  EXPECT_EQ(scan(0), 1u);
}

TEST_F(HotFolder, AGrowingFileIsTakenOnlyOnceItIsComplete) {
  pick(hot());
  // A download written in pieces, with a manual pass at every quiet moment.
  fs::path file = hot() / "growing.mp4";
  std::string written;
  for (int piece = 0; piece < 5; ++piece) {
    written += std::string(1000, static_cast<char>('a' + piece));
    std::ofstream(file, std::ios::binary) << written;
    EXPECT_EQ(scan(0), 0u) << piece;
  }
  EXPECT_EQ(count("SELECT count(*) FROM assets"), 0);
  EXPECT_TRUE(media_files().empty());
  // Once still for the settle time, the whole file comes in, once.
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::milliseconds(hotfolder::kWatcherSettleMs));
  EXPECT_EQ(scan(0), 1u);
  EXPECT_EQ(read(media_files().at(0)), written);
}

TEST_F(HotFolder, AFileWhoseWorkAlreadyHasItsMediaIsNotCountedAndItsCopyDeleted) {
  pick(hot());
  const std::string bytes = "bytes of a known work";
  auto existing = managed_file("mp4", bytes);
  add_media("wechat_channels", base::sha256_hex(bytes).substr(0, 32), 0, existing);
  put("clip.mp4", bytes);

  EXPECT_EQ(scan(), 0u);
  EXPECT_EQ(media_files(), std::vector<fs::path>{existing});
  EXPECT_EQ(count("SELECT count(*) FROM media"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM hot_folder_imports"), 1);
  EXPECT_EQ(scan(), 0u);
  EXPECT_EQ(media_files().size(), 1u);
}

TEST_F(HotFolder, Operations) {
  put("clip.mp4", "operation bytes");

  dialogs_.set_answer(std::nullopt);
  EXPECT_EQ(run("hotFolderPick"), nullptr);
  EXPECT_EQ(setting("hotFolder"), std::nullopt);

  dialogs_.set_answer(hot());
  EXPECT_EQ(run("hotFolderPick"), (Json{{"hotFolder", hot().string()}, {"imported", 1}}));
  put("second.mp4", "more bytes");
  EXPECT_EQ(run("hotFolderScan"), (Json{{"imported", 1}}));

  // Cancelling keeps the folder; an overlapping one is refused.
  dialogs_.set_answer(std::nullopt);
  EXPECT_EQ(run("hotFolderPick"), nullptr);
  EXPECT_EQ(setting("hotFolder"), hot().string());
  dialogs_.set_answer(media_dir());
  EXPECT_EQ(failure("hotFolderPick"), "热目录不能与媒体缓存目录重叠");
  EXPECT_EQ(setting("hotFolder"), hot().string());

  EXPECT_EQ(run("hotFolderClear"), nullptr);
  EXPECT_EQ(setting("hotFolder"), std::nullopt);
  put("third.mp4", "bytes after clearing");
  EXPECT_EQ(run("hotFolderScan"), (Json{{"imported", 0}}));

  // A failed first pass keeps the new folder and reports nothing imported.
  with_db([](db::Conn& c) { c.run("DELETE FROM settings WHERE key='cache'"); });
  dialogs_.set_answer(hot());
  EXPECT_EQ(run("hotFolderPick"), (Json{{"hotFolder", hot().string()}, {"imported", 0}}));
  EXPECT_EQ(failure("hotFolderScan"), "Cache unavailable");
}

}  // namespace
