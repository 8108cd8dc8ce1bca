// Local-file import through execute, with a scripted file dialog.
#include <sys/stat.h>

#include "library_fixture.h"
#include "main/import.h"
#include "support/files.h"

namespace {

using testlib::Json;
using testlib::Library;
namespace fs = std::filesystem;

struct Import : Library {
  // Writes a file to pick in the scratch folder, outside the media folder, so that media_files()
  // counts only stored copies. The default contents are not empty because an empty file is
  // refused.
  fs::path source(const std::string& name, std::string_view bytes = "local bytes") {
    auto path = scratch() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // The answer stays set in the dialog after the call. Tests that expect a refusal set the answer
  // themselves and use failure() instead.
  Json import(const fs::path& picked) {
    dialogs_.set_answer(picked);
    return run("import");
  }
  // Counts every entry of the media folder, temporary files included, so a copy left half done is
  // noticed too.
  std::size_t media_files() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(media_dir()), fs::directory_iterator()));
  }
};

TEST_F(Import, OffersOneMediaFilterAndCancelsCleanly) {
  EXPECT_EQ(run("import"), nullptr);
  EXPECT_EQ(dialogs_.shown, 1);
  EXPECT_EQ(dialogs_.last_filter.name, "媒体");
  // The order counts as well as the contents, because whole vectors are compared.
  EXPECT_EQ(dialogs_.last_filter.extensions,
            (std::vector<std::string>{"mp4", "mov", "m4v", "mkv", "webm", "mp3", "wav", "m4a", "png", "jpeg", "jpg",
                                      "webp"}));
  EXPECT_EQ(count("SELECT count(*) FROM assets"), 0);
  EXPECT_EQ(media_files(), 0u);
}

TEST_F(Import, StoresACopyAsAPrivateLocalAsset) {
  // The upper-case extension is deliberate: the title drops it and the stored copy gets it in
  // lower case, as checked below.
  auto picked = source("Clip.MP4", "video bytes");
  auto doc = import(picked);
  EXPECT_EQ(doc["platform"], "local");
  EXPECT_EQ(doc["isPublicWork"], false);
  EXPECT_EQ(doc["captureLayer"], "L3_LOCAL_IMPORT");
  EXPECT_EQ(doc["sourceScene"], "local_upload");
  EXPECT_EQ(doc["collectionId"], "本地素材");
  // A local file has no work id from a platform, so the asset's own id takes its place.
  EXPECT_EQ(doc["workId"], doc["id"]);
  EXPECT_EQ(doc["status"], "queued");
  EXPECT_EQ(doc["contentType"], "video");
  EXPECT_EQ(doc["title"], "Clip");
  EXPECT_EQ(doc["url"], "");
  EXPECT_EQ(doc["localImages"], Json::array());

  fs::path stored = doc["mediaLocalPath"].get<std::string>();
  EXPECT_EQ(stored.parent_path(), media_dir());
  EXPECT_EQ(stored.extension(), ".mp4");
  EXPECT_EQ(testsupport::read_file(stored), "video bytes");
  EXPECT_TRUE(fs::exists(picked));  // the source is only read
  // The import creates the collection row itself; its id and its name are the same text.
  EXPECT_EQ(count("SELECT count(*) FROM collections WHERE id='本地素材' AND name='本地素材'"), 1);

  // The same file again is a second asset with a second copy.
  auto again = import(picked);
  EXPECT_NE(again["id"], doc["id"]);
  EXPECT_EQ(media_files(), 2u);
}

TEST_F(Import, KindAndTitleFollowTheName) {
  struct Case {
    const char* name;
    const char* kind;
    const char* title;
    const char* stored_ext;
  };
  // The mixed-case names show that the extension is matched without regard to case. Only the last
  // extension goes: "talk.tar.mp3" is audio titled "talk.tar".
  for (const auto& c : {Case{"photo.JPEG", "image_note", "photo", ".jpeg"}, Case{"talk.tar.mp3", "audio", "talk.tar", ".mp3"},
                        Case{"Voice.M4a", "audio", "Voice", ".m4a"}, Case{"still.webp", "image_note", "still", ".webp"},
                        Case{"movie.MkV", "video", "movie", ".mkv"}}) {
    auto doc = import(source(c.name));
    EXPECT_EQ(doc["contentType"], c.kind) << c.name;
    EXPECT_EQ(doc["title"], c.title) << c.name;
    fs::path stored = doc["mediaLocalPath"].get<std::string>();
    EXPECT_EQ(stored.extension(), c.stored_ext) << c.name;
    // The kind is turned into a std::string because comparing the two char pointers would compare
    // addresses. For an image, the one stored path is also the only entry of localImages.
    if (std::string(c.kind) == "image_note") {
      EXPECT_EQ(doc["localImages"], Json::array({stored.string()})) << c.name;
    }
  }
}

TEST_F(Import, RefusedFilesLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  // ".mp4" is refused for its type, not accepted as a video: std::filesystem treats a name that
  // only starts with a dot as having no extension.
  for (const auto& c : {Case{"empty.mp4", "", "Invalid stream length"}, Case{"clip.gif", "gif", "Unsupported file type"},
                        Case{"noext", "x", "Unsupported file type"}, Case{".mp4", "x", "Unsupported file type"}}) {
    dialogs_.set_answer(source(c.name, c.bytes));
    EXPECT_EQ(failure("import"), c.message) << c.name;
  }
  dialogs_.set_answer(scratch() / "missing.mp4");
  EXPECT_EQ(failure("import"), "No such file or directory");
  // A FIFO with no writer would block an ordinary open for ever.
  ASSERT_EQ(::mkfifo((scratch() / "pipe.mp4").c_str(), 0600), 0);
  dialogs_.set_answer(scratch() / "pipe.mp4");
  EXPECT_EQ(failure("import"), "Not a regular file");
  // The folder has a permitted extension, so it gets past the type check and is refused for what
  // it is.
  fs::create_directory(scratch() / "folder.mp4");
  dialogs_.set_answer(scratch() / "folder.mp4");
  EXPECT_EQ(failure("import"), "Not a regular file");
  EXPECT_EQ(count("SELECT count(*) FROM assets"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM media"), 0);
  EXPECT_EQ(media_files(), 0u);
}

TEST_F(Import, AFailedDatabaseStepDeletesTheCopy) {
  // A temporary trigger on this connection makes the media row fail after
  // the asset row is written.
  with_db([](db::Conn& c) {
    // The trigger belongs to this connection alone and disappears with it, so the schema is not
    // changed. RAISE(ABORT) supplies the message that the import has to pass on.
    c.exec("CREATE TEMP TRIGGER refuse_media BEFORE INSERT ON media BEGIN SELECT RAISE(ABORT,'media refused'); END");
  });
  dialogs_.set_answer(source("clip.mp4"));
  EXPECT_EQ(failure("import"), "media refused");
  EXPECT_EQ(count("SELECT count(*) FROM assets"), 0);
  // The collection was to be created by the same import, so it has to be rolled back together with
  // the asset row.
  EXPECT_EQ(count("SELECT count(*) FROM collections"), 0);
  EXPECT_EQ(media_files(), 0u);
  // The copy was deleted at once, so no cleanup entry is left behind.
  EXPECT_EQ(count("SELECT count(*) FROM pending_file_cleanup"), 0);
}

TEST_F(Import, APoisonedLockStoresNothing) {
  poison();
  // The file itself is good; the only obstacle is the database lock. Whether the copy was removed
  // or never made, the media folder must end up empty.
  dialogs_.set_answer(source("clip.mp4"));
  EXPECT_EQ(failure("import"), "Database unavailable");
  EXPECT_EQ(media_files(), 0u);
}

TEST_F(Import, WithoutAMediaFolder) {
  // The folder still exists, but the setting that names it is gone. The import has to fail instead
  // of choosing a place itself.
  with_db([](db::Conn& c) { c.run("DELETE FROM settings WHERE key='cache'"); });
  dialogs_.set_answer(source("clip.mp4"));
  EXPECT_EQ(failure("import"), "Cache unavailable");
}

}  // namespace
