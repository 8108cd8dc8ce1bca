// Managed media files: naming, the safety check, originals and their removal.
#include <unistd.h>

#include <functional>

#include "base/error.h"
#include "db/assets.h"
#include "db/settings.h"
#include "library.h"
#include "media/managed.h"
#include "support/failure.h"

namespace {

using testlib::Library;
using base::Json;
namespace fs = std::filesystem;

using testsupport::failure_of;
using testsupport::kNoFailure;

TEST(Managed, ExtensionAllowList) {
  for (const char* ext : {"mp4", "mov", "m4v", "mkv", "webm", "mp3", "wav", "m4a", "jpg", "jpeg", "png", "webp"})
    EXPECT_TRUE(media::extension_ok(ext)) << ext;
  for (const char* ext : {"MP4", "Mp4", "gif", "", ".mp4", "mp4 ", "txt"}) EXPECT_FALSE(media::extension_ok(ext)) << ext;
}

TEST(Managed, TargetNamesANewFileInTheCanonicalFolder) {
  testlib::TempDir dir;
  fs::create_directories(dir.path() / "m");
  fs::create_directory_symlink(dir.path() / "m", dir.path() / "link");
  // The first call goes through a symbolic link and a trailing dot, the second names the real
  // folder. Both must yield a path directly under the real folder, so the spelling of the folder
  // does not reach the result.
  auto a = media::target(dir.path() / "link" / "." , "mp4");
  auto b = media::target(dir.path() / "m", "mp4");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.parent_path(), dir.path() / "m");
  EXPECT_EQ(a.extension(), ".mp4");
  // A UUID in its usual text form has 32 hex digits and 4 hyphens, so 36 characters.
  EXPECT_EQ(a.stem().string().size(), 36u);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(failure_of([&] { media::target(dir.path() / "m", "gif"); }), "Unsupported file type");
  EXPECT_NE(failure_of([&] { media::target(dir.path() / "missing", "mp4"); }), kNoFailure);
}

// Builds one good file and a set of near misses, then puts each path to media::safe and to two
// SafeCheckers. Files such as notes.mp4 and the .gif really exist, so their refusal comes from the
// name and not from a missing file.
TEST_F(Library, SafeAcceptsOnlyManagedFilesInRegisteredFolders) {
  const fs::path media = fs::canonical((fs::create_directories(media_dir()), media_dir()));
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const auto file = media / (id + ".mp4");
  testlib::write_file(file);
  testlib::write_file(media / (id + ".MP4"));
  testlib::write_file(media / (id + ".gif"));
  testlib::write_file(media / "notes.mp4");
  testlib::write_file(media / ".mp4");
  fs::create_directory(media / ("6f9619ff-8b86-4d01-b42d-00cf4fc964ff.mp4"));
  fs::create_directories(media / "sub");
  testlib::write_file(media / "sub" / (id + ".mp4"));
  fs::create_directory_symlink(media, dir.path() / "linked");
  fs::create_symlink(file, media / "a1b2c3d4-0000-4000-8000-000000000000.mp4");
  const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";

  // The expected message tells which check refuses the path. Text that is no UUID at all, such as
  // notes, gives Invalid UUID; the same UUID in upper case, without hyphens or in braces gives
  // Invalid managed file. The file in sub gets as far as the folder lookup and ends in kNoRows,
  // because sub was not registered.
  struct Case {
    fs::path path;
    std::string message;  // empty: passes
  } cases[] = {
      {file, ""},
      {media / (upper + ".mp4"), "Invalid managed file"},
      {media / "0f8fad5bd9cb469fa16570867728950e.mp4", "Invalid managed file"},
      {media / ("{" + id + "}.mp4"), "Invalid managed file"},
      {media / (id + ".MP4"), "Invalid managed file"},
      {media / (id + ".gif"), "Invalid managed file"},
      {media / id, "Invalid managed file"},
      {media / "notes.mp4", "Invalid UUID"},
      {media / ".mp4", "Invalid UUID"},
      {fs::path(id + ".mp4"), "Invalid path"},
      {media / std::string("\xff.mp4"), "Invalid filename"},
      {media / ("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa.mp4"), "No such file or directory"},
      {dir.path() / "linked" / (id + ".mp4"), "Outside cache"},
      {media / "sub" / ".." / (id + ".mp4"), "Outside cache"},
      {media / "a1b2c3d4-0000-4000-8000-000000000000.mp4", "Outside cache"},
      {media / "6f9619ff-8b86-4d01-b42d-00cf4fc964ff.mp4", "Outside cache"},
      {media / "sub" / (id + ".mp4"), db::kNoRows},
  };
  // The snapshot's checker, which learns per folder, gives safe()'s answer
  // for every case, with one checker over all of them; and so does one that
  // has checked enough files in the folder to list it instead.
  media::SafeChecker checker(conn), listing(conn);
  // The loop counts from 0 up to and including kListAfter, so listing has made kListAfter + 1
  // checks in this folder before the cases begin, while checker starts with none.
  for (int i = 0; i <= media::SafeChecker::kListAfter; ++i) listing.check(file);
  for (const auto& c : cases) {
    if (c.message.empty()) EXPECT_EQ(media::safe(conn, c.path), file);
    else EXPECT_EQ(failure_of([&] { media::safe(conn, c.path); }), c.message) << c.path;
    for (auto* each : {&checker, &listing}) {
      // check reports a refusal as an empty optional where safe throws, so the two are compared on
      // acceptance and on the returned path, not on the message.
      auto checked = each->check(c.path);
      EXPECT_EQ(checked.has_value(), c.message.empty()) << c.path;
      if (checked) {
        EXPECT_EQ(*checked, file);
      }
    }
  }

  // A folder chosen earlier stays acceptable after a switch.
  db::set_cache(conn, dir.path() / "other");
  EXPECT_EQ(media::safe(conn, file), file);
}

TEST_F(Library, OpenAndRemoveCheckedRefuseLinks) {
  auto file = managed_file("mp4", "bytes");
  int fd = media::open_checked(file);
  char buf[8] = {};
  EXPECT_EQ(::read(fd, buf, sizeof buf), 5);
  ::close(fd);

  // The checked file replaced by a link after the check.
  auto victim = dir.path() / "victim";
  testlib::write_file(victim);
  fs::remove(file);
  fs::create_symlink(victim, file);
  EXPECT_NE(failure_of([&] { ::close(media::open_checked(file)); }), kNoFailure);
  EXPECT_EQ(failure_of([&] { media::remove_checked(file); }), "Outside cache");
  // Refusing must leave both sides alone: the target is not deleted through the link, and the link
  // itself stays.
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_TRUE(fs::is_symlink(file));
}

// Three assets that differ in how their original is recorded: note has two numbered rows in media,
// video has media_local_path, and bare is given neither.
class Originals : public Library {
 protected:
  void SetUp() override {
    Library::SetUp();
    Json note = testlib::asset_input("note", "c", "n1");
    note["contentType"] = "image_note";
    db::asset(conn, note);
    db::asset(conn, testlib::asset_input("video", "c", "v1"));
    db::asset(conn, testlib::asset_input("bare", "c", "b1"));
    img0 = managed_file("jpg");
    img1 = managed_file("png");
    clip = managed_file("mp4");
    conn.run("INSERT INTO media VALUES('douyin','n1',0,?),('douyin','n1',1,?)", img0.string(), img1.string());
    conn.run("UPDATE assets SET media_local_path=? WHERE id='video'", clip.string());
  }
  fs::path img0, img1, clip;
};

TEST_F(Originals, OriginalFollowsTheAssetDocument) {
  EXPECT_EQ(media::original(conn, "note"), img0);
  EXPECT_EQ(media::original(conn, "note", 1), img1);
  EXPECT_EQ(media::original(conn, "video"), clip);
  EXPECT_EQ(failure_of([&] { media::original(conn, "note", 2); }), "Query returned a null value");
  // An index too large for a signed 64-bit integer must give the same error and not wrap round to
  // a valid row.
  EXPECT_EQ(failure_of([&] { media::original(conn, "note", UINT64_MAX); }), "Query returned a null value");
  EXPECT_EQ(failure_of([&] { media::original(conn, "bare"); }), "Query returned a null value");
  // Index 0 is not the same as no index: video is found through media_local_path above, but no row
  // 0 was added to media for it.
  EXPECT_EQ(failure_of([&] { media::original(conn, "video", 0); }), "Query returned a null value");
  EXPECT_EQ(failure_of([&] { media::original(conn, "missing"); }), db::kNoRows);
  fs::remove(clip);
  EXPECT_NE(failure_of([&] { media::original(conn, "video"); }), kNoFailure);
}

// Assets a and b sit in different collections but show the same work w, so a single media row and
// a single clip serve both. Whether clip may go therefore depends on b as well as on a. The audio
// track and the OCR frame belong to a alone.
class Removal : public Library {
 protected:
  void SetUp() override {
    Library::SetUp();
    db::asset(conn, testlib::asset_input("a", "c1", "w"));
    db::asset(conn, testlib::asset_input("b", "c2", "w"));
    clip = managed_file("mp4");
    audio = managed_file("m4a");
    frame = managed_file("jpg");
    conn.run("INSERT INTO media VALUES('douyin','w',0,?)", clip.string());
    conn.run("UPDATE assets SET audio_local_path=?, media_local_path=? WHERE id='a'", audio.string(), clip.string());
    conn.run("INSERT INTO asset_ocr_blocks VALUES('o','a',0,0,?,'t','t')", frame.string());
    conn.run("INSERT INTO jobs(id,asset_id,job_type,idempotency_key,status,created_at,updated_at) VALUES"
             "('j1','a','ocr_cloud','k1','completed','t','t'),('j2','a','asr_cloud','k2','queued','t','t')");
    conn.run("INSERT INTO checkpoints VALUES('j1','{\"frames\":[\"x\"],\"keep\":1}'),('j2','{\"frames\":[]}')");
  }
  // discard_original records in the database which files are to go, and clean_files deletes them.
  // The commit has to come between the two, so that no file is lost for a change that is later
  // rolled back.
  void discard(const std::string& id, bool force) {
    db::Tx tx(conn);
    media::discard_original(conn, id, force);
    tx.commit();
    db::clean_files(conn);
  }
  fs::path clip, audio, frame;
};

TEST_F(Removal, ForcedRemovalDetachesAndQueues) {
  discard("a", true);
  EXPECT_EQ(db::setting(conn, db::detached_key("a")), "1");
  EXPECT_EQ(count("SELECT media_local_path IS NULL FROM assets WHERE id='a'"), 1);
  EXPECT_EQ(text("SELECT audio_local_path FROM assets WHERE id='a'"), audio.string());
  // image_path is declared NOT NULL, so a removed frame is marked by an empty string, and the
  // block itself stays.
  EXPECT_EQ(text("SELECT image_path FROM asset_ocr_blocks"), "");
  EXPECT_EQ(text("SELECT data FROM checkpoints WHERE job_id='j1'"), "{\"keep\":1}");
  // b still shows the work: the media row and its file stay; the frame goes.
  EXPECT_EQ(count("SELECT count(*) FROM media"), 1);
  EXPECT_TRUE(fs::exists(clip));
  EXPECT_TRUE(fs::exists(audio));  // still referenced by the asset
  EXPECT_FALSE(fs::exists(frame));
  auto d = doc("a");
  EXPECT_EQ(d["originalDetached"], true);
  EXPECT_EQ(d["mediaLocalPath"], nullptr);

  // Detaching b too leaves nobody to show the work.
  discard("b", true);
  EXPECT_EQ(count("SELECT count(*) FROM media"), 0);
  EXPECT_FALSE(fs::exists(clip));
}

TEST_F(Removal, ForcedRemovalRefusesBusyOrUnknownAssets) {
  // One running job is enough to refuse a; force does not override the busy check.
  conn.run("UPDATE jobs SET status='running' WHERE id='j2'");
  db::Tx tx(conn);
  EXPECT_EQ(failure_of([&] { media::discard_original(conn, "a", true); }), "该素材仍在处理中，请等待当前任务结束");
  EXPECT_EQ(failure_of([&] { media::discard_original(conn, "zzz", true); }), db::kNoRows);
  EXPECT_EQ(count("SELECT count(*) FROM pending_file_cleanup"), 0);
}

TEST_F(Removal, ForcedRemovalKeepsFramesOfRunningJobs) {
  conn.run("UPDATE assets SET status='completed'");
  conn.run("UPDATE jobs SET status='running' WHERE id='j1'");
  conn.run("UPDATE jobs SET status='completed'");
  // A checkpoint that is not valid JSON must not stop the removal, and its text is left exactly as
  // it was.
  conn.run("UPDATE checkpoints SET data='not json' WHERE job_id='j2'");
  EXPECT_NO_THROW(discard("a", true));
  EXPECT_EQ(text("SELECT data FROM checkpoints WHERE job_id='j2'"), "not json");
}

TEST_F(Removal, AutomaticRemovalQueuesTheOriginalOnly) {
  // Both assets of the work are completed by this line. Job j2 is still queued and does not hold
  // the removal back.
  conn.run("UPDATE assets SET status='completed'");
  db::set(conn, "autoDelete", "true");
  db::Tx tx(conn);
  media::discard_original(conn, "a", false);
  // Nothing is deleted before the commit.
  EXPECT_TRUE(fs::exists(clip));
  EXPECT_EQ(text("SELECT path FROM pending_file_cleanup"), clip.string());
  tx.commit();
  db::clean_files(conn);
  EXPECT_FALSE(fs::exists(clip));
  EXPECT_TRUE(fs::exists(audio));
  // Unlike forced removal, this drops the shared media row although b still exists, and clears
  // media_local_path without marking a as detached.
  EXPECT_EQ(count("SELECT count(*) FROM media"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM assets WHERE media_local_path IS NOT NULL"), 0);
  EXPECT_EQ(db::setting(conn, db::detached_key("a")), std::nullopt);
}

TEST_F(Removal, AutomaticRemovalRolledBackKeepsTheFile) {
  conn.run("UPDATE assets SET status='completed'");
  db::set(conn, "autoDelete", "true");
  {
    // Leaving the block without commit rolls back both the removed media row and the queue entry.
    // clean_files then finds nothing to delete, so row and file still agree.
    db::Tx tx(conn);
    media::discard_original(conn, "a", false);
  }  // rolled back
  db::clean_files(conn);
  EXPECT_TRUE(fs::exists(clip));
  EXPECT_EQ(count("SELECT count(*) FROM media"), 1);
}

TEST_F(Removal, AutomaticRemovalNeedsEveryCondition) {
  // Each case spoils one condition while the rest hold, so a removal that skipped a check would
  // show up under that case's name. The setting has to be exactly the text true: TRUE and 1 do not
  // count. The status of b matters too, because the file belongs to the work and not to a alone.
  struct Case {
    const char* name;
    std::function<void()> arrange;
  } cases[] = {
      {"autoDelete TRUE", [&] { db::set(conn, "autoDelete", "TRUE"); }},
      {"autoDelete 1", [&] { db::set(conn, "autoDelete", "1"); }},
      {"autoDelete unset", [&] { conn.run("DELETE FROM settings WHERE key='autoDelete'"); }},
      {"not completed", [&] { conn.run("UPDATE assets SET status='queued' WHERE id='a'"); }},
      {"another asset of the work not completed", [&] { conn.run("UPDATE assets SET status='queued' WHERE id='b'"); }},
      {"an image note", [&] { conn.run("UPDATE assets SET content_type='image_note' WHERE id='a'"); }},
      {"no audio track", [&] { conn.run("UPDATE assets SET audio_local_path=NULL WHERE id='a'"); }},
      {"audio track gone", [&] { fs::rename(audio, audio.string() + ".bak"); }},
      {"original gone", [&] { fs::rename(clip, clip.string() + ".bak"); }},
  };
  for (const auto& c : cases) {
    // Puts back whatever an earlier case changed, before arrange spoils its own condition; without
    // this the cases would add up and hide each other.
    db::set(conn, "autoDelete", "true");
    conn.run("UPDATE assets SET status='completed', content_type='video', audio_local_path=? WHERE id='a'",
             audio.string());
    conn.run("UPDATE assets SET status='completed' WHERE id='b'");
    c.arrange();
    {
      db::Tx tx(conn);
      EXPECT_NO_THROW(media::discard_original(conn, "a", false)) << c.name;
      tx.commit();
    }
    EXPECT_EQ(count("SELECT count(*) FROM pending_file_cleanup"), 0) << c.name;
    EXPECT_EQ(count("SELECT count(*) FROM media"), 1) << c.name;
    // The SQL above cannot restore a renamed file, so the two cases that move one are undone here,
    // before the next round.
    if (fs::exists(audio.string() + ".bak")) fs::rename(audio.string() + ".bak", audio);
    if (fs::exists(clip.string() + ".bak")) fs::rename(clip.string() + ".bak", clip);
  }
}

}  // namespace
