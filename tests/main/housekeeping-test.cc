// Housekeeping operations through execute: personas, the glossary, analyses,
// unbinding accounts, saving exports and originals, the media and hot
// folders, showing an original and opening profile pages.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "base/crypto.h"
#include "base/replace_file.h"
#include "db/settings.h"
#include "library_fixture.h"
#include "main/ops_housekeeping.h"
#include "support/files.h"
#include "update/check.h"

namespace {

using testlib::Json;
using testlib::Library;
namespace fs = std::filesystem;

// Directory iteration comes in no fixed order, so the names are sorted before tests compare them
// with an exact list. Dot files are listed too, so a leftover temporary file under such a name
// would show up. A folder that does not exist makes the iterator throw.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

using Housekeeping = Library;

// Goes through the life of a persona: created without an id, replaced by id, created under the
// caller's own id, refused and deleted. The row counts between the steps tell a replacement (still
// 1) from a new row (2).
TEST_F(Housekeeping, PersonasAreSavedReplacedAndDeleted) {
  Json persona = {{"name", " 品牌 "}, {"tone", "亲切"}, {"audience", "新手"}};
  std::string id = run("savePersona", {{"persona", persona}}).get<std::string>();
  EXPECT_TRUE(base::read_uuid(id));
  // The name is trimmed only to judge whether it is blank; the stored value keeps its surrounding
  // spaces, both in the name column and in the JSON profile.
  EXPECT_EQ(with_db([&](db::Conn& c) { return c.one("SELECT name FROM brand_personas WHERE id=?", id).text(0); }),
            " 品牌 ");
  EXPECT_EQ(with_db([&](db::Conn& c) {
              // The profile is compared as text, so key order matters: the request gives name,
              // tone, audience, and the stored JSON has them in alphabetical order.
              return c.one("SELECT profile_json FROM brand_personas WHERE id=?", id).text(0);
            }),
            R"({"audience":"新手","name":" 品牌 ","tone":"亲切"})");
  EXPECT_EQ(run("snapshot")["personas"].size(), 1u);

  // Saving under an existing id replaces that row and answers the same id, so the count stays at
  // 1.
  EXPECT_EQ(run("savePersona", {{"id", id}, {"persona", {{"name", "改名"}}}}), id);
  EXPECT_EQ(count("SELECT count(*) FROM brand_personas"), 1);
  // An id that matches no row is not an error: it becomes the id of a new persona, and it need not
  // be a UUID.
  EXPECT_EQ(run("savePersona", {{"id", "own-id"}, {"persona", {{"name", "二"}}}}), "own-id");
  EXPECT_EQ(count("SELECT count(*) FROM brand_personas"), 2);

  struct Case {
    Json args;
    const char* message;
  };
  // An absent id means "make one", but an id that is present and null, or a number, is refused as
  // missing. Blank covers more than ASCII spaces: the name made of U+3000 and a newline counts as
  // empty. A persona that is a string instead of an object fails at its name, with the same
  // message as no persona at all.
  const Case refused[] = {
      {{{"id", "  "}, {"persona", {{"name", "x"}}}}, "人设 ID 和名称不能为空"},
      {{{"persona", {{"name", "\u3000\n"}}}}, "人设 ID 和名称不能为空"},
      {{{"id", nullptr}, {"persona", {{"name", "x"}}}}, "Missing id"},
      {{{"id", 7}, {"persona", {{"name", "x"}}}}, "Missing id"},
      {Json::object(), "Missing name"},
      {{{"persona", "name"}}, "Missing name"},
      {{{"persona", {{"name", 1}}}}, "Missing name"},
  };
  for (const auto& c : refused) EXPECT_EQ(failure("savePersona", c.args), c.message) << c.args;
  EXPECT_EQ(count("SELECT count(*) FROM brand_personas"), 2);

  EXPECT_EQ(run("deletePersona", {{"id", id}}), nullptr);
  // Deleting an unknown id answers null just like a real deletion, so a repeated request does no
  // harm. Only a request with no id fails.
  EXPECT_EQ(run("deletePersona", {{"id", "no-such-persona"}}), nullptr);
  EXPECT_EQ(count("SELECT count(*) FROM brand_personas"), 1);
  EXPECT_EQ(failure("deletePersona"), "Missing id");
}

// The wrong term is the key and is compared exactly as given. The first two calls share the key
// with spaces and leave one row; the third, without spaces, adds a second.
TEST_F(Housekeeping, AGlossaryEntryReplacesTheOneWithTheSameWrongTerm) {
  EXPECT_EQ(run("glossary", {{"wrong", " 抖因 "}, {"right", "抖音"}}), nullptr);
  EXPECT_EQ(run("glossary", {{"wrong", " 抖因 "}, {"right", " 抖音号 "}}), nullptr);
  EXPECT_EQ(run("glossary", {{"wrong", "抖因"}, {"right", "抖音"}}), nullptr);  // another wrong term
  EXPECT_EQ(count("SELECT count(*) FROM glossary_terms"), 2);
  auto glossary = run("snapshot")["glossary"];
  // The later right-hand term has won, and both terms come back with their spaces. The search does
  // not depend on the order in which the snapshot lists the entries.
  EXPECT_NE(std::find(glossary.begin(), glossary.end(), Json{{"wrong", " 抖因 "}, {"right", " 抖音号 "}}),
            glossary.end())
      << glossary;

  // Blank is judged after trimming, although the spaces of accepted terms are kept. An empty term
  // and an absent one give different messages.
  EXPECT_EQ(failure("glossary", {{"wrong", "  "}, {"right", "x"}}), "Empty glossary entry");
  EXPECT_EQ(failure("glossary", {{"wrong", "x"}, {"right", ""}}), "Empty glossary entry");
  EXPECT_EQ(failure("glossary", {{"wrong", "x"}}), "Missing right");
  EXPECT_EQ(count("SELECT count(*) FROM glossary_terms"), 2);
}

TEST_F(Housekeeping, AnalysesNeedAKnownKindAndAnExistingAsset) {
  auto asset = add_asset();
  EXPECT_EQ(run("saveAnalysis", {{"assetId", asset}, {"kind", "rewrite"}, {"content", "改写"}}), nullptr);
  EXPECT_EQ(run("detail", {{"assetId", asset}})["analyses"].size(), 1u);
  // Only the fact of a refusal is checked for the unknown kind and the unknown asset, not the
  // wording. The final count shows that neither left a row beside the first analysis.
  EXPECT_NE(failure("saveAnalysis", {{"assetId", asset}, {"kind", "poem"}, {"content", "x"}}), "");
  EXPECT_NE(failure("saveAnalysis", {{"assetId", "no-such-asset"}, {"kind", "rewrite"}, {"content", "x"}}), "");
  EXPECT_EQ(failure("saveAnalysis", {{"assetId", asset}, {"kind", "rewrite"}}), "Missing content");
  EXPECT_EQ(count("SELECT count(*) FROM asset_analyses"), 1);
}

TEST_F(Housekeeping, UnbindingDeletesTheAccountAndToleratesUnknownIds) {
  with_db([](db::Conn& c) {
    c.run("INSERT INTO creator_accounts VALUES('acc','douyin','创作者','h',NULL,'t')");
  });
  EXPECT_EQ(run("unbindCreatorAccount", {{"id", "acc"}}), nullptr);
  // The second call finds no row and still answers null, so the caller need not know whether the
  // account was already unbound.
  EXPECT_EQ(run("unbindCreatorAccount", {{"id", "acc"}}), nullptr);
  EXPECT_EQ(count("SELECT count(*) FROM creator_accounts"), 0);
}

// Checks the name rules directly, without a dialog or a library. A refused name is thrown as a
// failure instead of being repaired, which is why the table needs a mark for refusal.
TEST(ExportNames, ProposedNamesFollowTheDesktopRules) {
  struct Case {
    std::optional<std::string> filename;
    const char* proposed;  // or "!" when refused
  };
  // Device names are matched without regard to case and on the part before the first dot, so
  // "AUX.tar.gz" is refused. Only the digits 1 to 9 make a device, so "COM0.txt" and "LPT10.md"
  // pass. A no-break space or zero-width space is accepted inside a name but not at its end. The
  // split literals such as "a\x01" "b" keep the b from being read as one more hex digit.
  const Case cases[] = {
      {std::nullopt, "export.zip"},
      {"", "export.zip"},
      {"report.docx", "report.docx"},
      {"中文 报告.xlsx", "中文 报告.xlsx"},
      {"Console.txt", "Console.txt"},
      {"COM0.txt", "COM0.txt"},
      {"LPT10.md", "LPT10.md"},
      {"nul", "!"},
      {"con.txt", "!"},
      {"Com1.md", "!"},
      {"lpt9", "!"},
      {"AUX.tar.gz", "!"},
      {"report.", "!"},
      {"report ", "!"},
      {".hidden", "!"},
      {"..", "!"},
      {".", "!"},
      {"a:b", "!"},
      {"a/b", "!"},
      {"a\\b", "!"},
      {"a*b", "!"},
      {"a?b", "!"},
      {"a\"b", "!"},
      {"a<b", "!"},
      {"a>b", "!"},
      {"a|b", "!"},
      {"a\x01" "b", "!"},
      {"a\x7f" "b", "!"},
      {"a\u0085b", "!"},
      {"a\u009fb", "!"},
      {"a\u00a0b", "a\u00a0b"},
      // Invisible at the end, like a trailing space.
      {"report\u00a0", "!"},
      {"report\u3000", "!"},
      {"report\u2028", "!"},
      {"report\u200b", "!"},
      {"report\ufeff", "!"},
      {"report.md\u2060", "!"},
      {"a\u200bb.md", "a\u200bb.md"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      // A refusal becomes "!" in the catch block, so one comparison after it serves both outcomes.
      // A name that was wrongly accepted then shows up in the message as the name returned.
      got = app::export_file_name(c.filename);
    } catch (const base::Failure& f) {
      EXPECT_STREQ(f.what(), "Invalid export filename");
      got = "!";
    }
    EXPECT_EQ(got, c.proposed) << c.filename.value_or("(none)");
  }
}

// The extension comes from the stored original, whatever the user typed, because the bytes are
// copied and not converted. The paths are only taken apart as names here; no such file needs to
// exist.
TEST(ExportNames, AnOriginalKeepsItsOwnType) {
  const fs::path original = "/media/0f6c1f9e-0000-4000-8000-000000000000.mp4";
  struct Case {
    std::optional<std::string> filename;
    fs::path original;
    const char* proposed;
  };
  // Only the last extension is swapped: "a.b.c" becomes "a.b.mp4". A name with nothing usable
  // before the dots, "..", falls back to "original", while ".mov" is refused. An original without
  // an extension gives ".bin". When the stored name is not valid UTF-8 its stem gives way to
  // "export" but its extension stays.
  const Case cases[] = {
      {std::nullopt, original, "0f6c1f9e-0000-4000-8000-000000000000.mp4"},
      {"", original, "0f6c1f9e-0000-4000-8000-000000000000.mp4"},
      {"clip.mov", original, "clip.mp4"},
      {"clip", original, "clip.mp4"},
      {"a.b.c", original, "a.b.mp4"},
      {"clip.", original, "clip.mp4"},
      {"..", original, "original.mp4"},
      {".mov", original, "!"},
      {"con.mov", original, "!"},
      {"a:b.mov", original, "!"},
      {"clip.mov", "/media/plain", "clip.bin"},
      {std::nullopt, "/media/\xff\xfe.mp4", "export.mp4"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = app::original_file_name(c.filename, c.original);
    } catch (const base::Failure& f) {
      EXPECT_STREQ(f.what(), "Invalid export filename");
      got = "!";
    }
    EXPECT_EQ(got, c.proposed) << c.filename.value_or("(none)");
  }
}

struct SaveExport : Library {
  // Makes the folder but not the file, so a test can check that nothing was written or put an
  // older file there first. Calling it again is harmless, since an existing folder is accepted.
  fs::path destination(const std::string& name) {
    auto dir = scratch() / "out";
    fs::create_directories(dir);
    return dir / name;
  }
};

TEST_F(SaveExport, WritesTheDecodedBytesWhereTheUserChose) {
  auto target = destination("chosen.zip");
  // With no answer set, the scripted dialog acts as cancelled: the operation answers null and
  // writes nothing, but the proposed name has already been recorded.
  EXPECT_EQ(run("saveExport", {{"base64", "aGVsbG8="}}), nullptr);  // cancelled
  EXPECT_EQ(dialogs_.last_proposed_name, "export.zip");
  EXPECT_FALSE(fs::exists(target));

  dialogs_.set_answer(target);
  EXPECT_EQ(run("saveExport", {{"base64", "aGVsbG8="}, {"filename", "报告.docx"}}), target.string());
  EXPECT_EQ(dialogs_.last_proposed_name, "报告.docx");
  EXPECT_EQ(testsupport::read_file(target), "hello");
  // A filename that is not text counts as absent, so 5 leads to the default "export.zip". Empty
  // Base64 is valid and gives an empty file, replacing the "hello" written before.
  EXPECT_EQ(run("saveExport", {{"base64", ""}, {"filename", 5}}), target.string());
  EXPECT_EQ(dialogs_.last_proposed_name, "export.zip");
  EXPECT_EQ(testsupport::read_file(target), "");
  // The folder listing shows that two saves to the same target leave one file and no temporary one
  // beside it.
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"chosen.zip"});
}

// Pins the order of the steps: the name is checked before the dialog opens, the bytes are decoded
// after the user has chosen. The older file must survive a failure at either stage.
TEST_F(SaveExport, BadNamesFailBeforeTheDialogAndBadBytesAfterItWithoutWriting) {
  auto target = destination("keep.txt");
  std::ofstream(target) << "previous";
  dialogs_.set_answer(target);
  for (const char* name : {"a:b", "con.txt", "Com1.md", "report."}) {
    EXPECT_EQ(failure("saveExport", {{"base64", "aGVsbG8="}, {"filename", name}}), "Invalid export filename");
  }
  EXPECT_EQ(dialogs_.shown, 0);

  // The first text lacks its "=" padding and the second has a space in the middle; the decoder is
  // strict and accepts neither.
  EXPECT_EQ(failure("saveExport", {{"base64", "aGVsbG8"}}), "Invalid Base64");
  EXPECT_EQ(failure("saveExport", {{"base64", "aGVs bG8="}}), "Invalid Base64");
  EXPECT_EQ(failure("saveExport", Json::object()), "Missing base64");
  // One dialog for each of the three requests above. The request without any base64 also gets as
  // far as the dialog, because the bytes are looked at only after it.
  EXPECT_EQ(dialogs_.shown, 3);
  EXPECT_EQ(testsupport::read_file(target), "previous");
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"keep.txt"});
}

TEST_F(SaveExport, AFailedWriteKeepsTheFileItWasToReplace) {
  auto target = destination("keep.bin");
  std::ofstream(target) << "previous";
  dialogs_.set_answer(target);

  // A file-size limit makes the write itself fail halfway.
  std::string big(64 * 1024, 'x');
  struct sigaction ignore {}, old_action {};
  // Going over the file-size limit raises SIGXFSZ, which by default ends the process. With the
  // signal ignored, the write returns EFBIG instead, and that is the error this test wants to see.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &old_action);
  rlimit old_limit{};
  getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit limit = old_limit;
  // Only the soft limit is lowered, so it can be raised again without privileges. At 4096 bytes
  // the 65536-byte export fails part of the way through.
  limit.rlim_cur = 4096;
  setrlimit(RLIMIT_FSIZE, &limit);
  // The limit holds for the whole process, so the message is only kept here and compared after the
  // limit is back; test output and other files must not be written under it. The signal is
  // restored last, once no write can meet the low limit.
  std::string message = failure("saveExport", {{"base64", base::base64_encode(big)}});
  setrlimit(RLIMIT_FSIZE, &old_limit);
  sigaction(SIGXFSZ, &old_action, nullptr);

  EXPECT_EQ(message, std::system_category().message(EFBIG));
  EXPECT_EQ(testsupport::read_file(target), "previous");
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"keep.bin"});

  // A destination that cannot be replaced by a file is left alone too.
  fs::create_directories(target.parent_path() / "folder");
  // A rename cannot put a file in the place of a directory. The save has to fail, keep the folder
  // and leave no temporary file as a third name.
  dialogs_.set_answer(target.parent_path() / "folder");
  EXPECT_NE(failure("saveExport", {{"base64", "aGVsbG8="}}), "");
  EXPECT_TRUE(fs::is_directory(target.parent_path() / "folder"));
  EXPECT_EQ(names_in(target.parent_path()), (std::vector<std::string>{"folder", "keep.bin"}));
}

TEST_F(SaveExport, NothingHalfWrittenIsEverNamedInTheChosenFolder) {
  auto target = destination("kept.bin");
  std::ofstream(target) << "previous";
  // What a process killed in the middle of the write would leave: the folder
  // as it is while the data goes out.
  std::vector<std::string> during;
  // The callback runs while the data is being written, so it can list the folder between two
  // writes. The list holds only the old name, which means the unfinished data has no name there at
  // that moment; the full contents appear under the target once the call returns.
  base::replace_file(target, [&](int fd) {
    base::write_all(fd, "first half ");
    during = names_in(target.parent_path());
    base::write_all(fd, "second half");
  });
  EXPECT_EQ(during, std::vector<std::string>{"kept.bin"});
  EXPECT_EQ(testsupport::read_file(target), "first half second half");
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"kept.bin"});
  // Made as an ordinary new file would be.
  EXPECT_EQ(fs::status(target).permissions(), static_cast<fs::perms>(0666 & ~base::process_umask()));
}

struct SaveOriginal : Library {
  // Imports a real file first, so the tests have an asset whose original lies in the media folder.
  // The base SetUp has to run before it, because the import already goes through the library.
  void SetUp() override {
    Library::SetUp();
    auto picked = scratch() / "Clip.mp4";
    std::ofstream(picked, std::ios::binary) << "video bytes";
    dialogs_.set_answer(picked);
    auto doc = run("import");
    asset = doc["id"].get<std::string>();
    original = doc["mediaLocalPath"].get<std::string>();
    // The import used the same scripted dialog. Clearing its answer and count makes the tests
    // start from a cancelled dialog and count only the dialogs they cause themselves.
    dialogs_.set_answer(std::nullopt);
    dialogs_.shown = 0;
    out = scratch() / "out";
    fs::create_directories(out);
  }
  std::string asset;
  fs::path original, out;
};

TEST_F(SaveOriginal, CopiesTheOriginalUnderItsOwnExtension) {
  // Cancelled, so the answer is null. Without a filename the proposal is the name of the stored
  // copy, not the "Clip.mp4" that was imported.
  EXPECT_EQ(run("saveOriginal", {{"assetId", asset}}), nullptr);
  EXPECT_EQ(dialogs_.last_proposed_name, original.filename().string());

  dialogs_.set_answer(out / "clip.mp4");
  // The typed ".mov" is corrected in the proposal, and the answer is the path chosen in the
  // dialog. The copy holds the same bytes as the original.
  EXPECT_EQ(run("saveOriginal", {{"assetId", asset}, {"filename", "clip.mov"}}), (out / "clip.mp4").string());
  EXPECT_EQ(dialogs_.last_proposed_name, "clip.mp4");
  EXPECT_EQ(testsupport::read_file(out / "clip.mp4"), "video bytes");

  // Replacing an earlier copy.
  std::ofstream(out / "clip.mp4") << "older copy";
  run("saveOriginal", {{"assetId", asset}});
  EXPECT_EQ(testsupport::read_file(out / "clip.mp4"), "video bytes");
  EXPECT_EQ(names_in(out), std::vector<std::string>{"clip.mp4"});

  int shown = dialogs_.shown;
  EXPECT_EQ(failure("saveOriginal", {{"assetId", asset}, {"filename", ".mov"}}), "Invalid export filename");
  EXPECT_EQ(dialogs_.shown, shown);  // no dialog for the refused name
  EXPECT_EQ(failure("saveOriginal"), "Missing assetId");
}

TEST_F(SaveOriginal, AMissingOriginalIsSaidToBeMissing) {
  const std::string bare = add_asset();
  struct Case {
    std::string op;
    Json args;
  };
  // An index asks for one of the asset's local images. It never falls back to the video, so index
  // 0 fails for the imported clip just as index 7 does. The asset made by add_asset has no
  // original at all and fails even without an index.
  const Case cases[] = {
      {"saveOriginal", {{"assetId", asset}, {"index", 0}}},  // a video has no local images
      {"saveOriginal", {{"assetId", asset}, {"index", 7}}},
      {"saveOriginal", {{"assetId", bare}}},
      {"revealOriginal", {{"assetId", asset}, {"index", 0}}},
      {"revealOriginal", {{"assetId", bare}}},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.op, c.args), "本地原片不存在") << c.op << " " << c.args.dump();
  // The missing file is noticed before the user is asked for a destination and before the file
  // manager is called.
  EXPECT_EQ(dialogs_.shown, 0);
  EXPECT_TRUE(opener_.revealed.empty());
  // An asset that does not exist is not an asset without an original.
  EXPECT_EQ(failure("saveOriginal", {{"assetId", "no-such-asset"}}), db::kNoRows);
}

// Saving over the original could destroy the only stored copy. Comparing path texts would catch
// one of the four cases below; the symbolic link, the hard link and the path with "." all have a
// different text but lead to the same file.
TEST_F(SaveOriginal, TheOriginalItselfUnderAnyNameIsRefused) {
  fs::create_symlink(original, out / "link.mp4");
  fs::create_hard_link(original, out / "hard.mp4");
  for (const fs::path& same : {original, out / "link.mp4", out / "hard.mp4", original.parent_path() / "." /
                                                                               original.filename()}) {
    dialogs_.set_answer(same);
    EXPECT_EQ(failure("saveOriginal", {{"assetId", asset}}), "Choose another destination") << same;
  }
  EXPECT_EQ(testsupport::read_file(original), "video bytes");
  // The links must survive as well: a count of 2 shows that the hard link was not replaced by a
  // separate copy, and the symbolic link is still a link.
  EXPECT_TRUE(fs::is_symlink(out / "link.mp4"));
  EXPECT_EQ(fs::hard_link_count(original), 2u);
}

TEST_F(SaveOriginal, RevealShowsTheOriginalAndAnswersItsPath) {
  EXPECT_EQ(run("revealOriginal", {{"assetId", asset}}), original.string());
  EXPECT_EQ(opener_.revealed, std::vector<fs::path>{original});
  opener_.fail_with = "无法打开所在位置";
  // The opener's own message reaches the caller. The opener is still set to fail for the next
  // call, yet the unknown asset gives the no-rows message, so the lookup comes first.
  EXPECT_EQ(failure("revealOriginal", {{"assetId", asset}}), "无法打开所在位置");
  EXPECT_EQ(failure("revealOriginal", {{"assetId", "no-such-asset"}}), db::kNoRows);
}

TEST_F(Housekeeping, CachePickMakesAMediaFolderInTheChosenFolder) {
  auto current = run("snapshot")["settings"]["cache"];
  // Cancelling answers the folder in use, not null, so the caller can show the result as the
  // current setting either way.
  EXPECT_EQ(run("cachePick"), current);  // cancelled

  auto chosen = scratch() / "picked";
  fs::create_directories(chosen);
  dialogs_.set_answer(chosen);
  // The chosen folder itself does not become the media folder; a subfolder with a fixed name is
  // made in it, and that path is both answered and stored.
  auto media = (chosen / "Marrowlake-Media").string();
  EXPECT_EQ(run("cachePick"), media);
  EXPECT_TRUE(fs::is_directory(media));
  EXPECT_EQ(run("snapshot")["settings"]["cache"], media);

  // A folder inside the hot folder is refused before anything is made there.
  auto hot = scratch() / "hot";
  fs::create_directories(hot);
  with_db([&](db::Conn& c) { db::set(c, "hotFolder", hot.string()); });
  // Tries the hot folder itself and a subfolder that does not exist yet. The empty hot folder
  // afterwards shows that the overlap is found before any directory is created.
  for (const auto& inside : {hot, hot / "sub"}) {
    dialogs_.set_answer(inside);
    EXPECT_EQ(failure("cachePick"), "媒体缓存目录不能与视频号热目录重叠") << inside;
  }
  EXPECT_TRUE(fs::is_empty(hot));
  with_db([](db::Conn& c) { c.run("DELETE FROM settings WHERE key='hotFolder'"); });

  EXPECT_EQ(run("openCache"), nullptr);
  EXPECT_EQ(opener_.opened, std::vector<std::string>{media});
  // Removing works because the new media folder is empty. The setting still names it, so openCache
  // has to report the missing target instead of creating it again.
  fs::remove(media);
  EXPECT_EQ(failure("openCache"), "目标目录不可用");
}

TEST_F(Housekeeping, OpenHotFolderNeedsARealFolder) {
  EXPECT_EQ(failure("openHotFolder"), "尚未设置热目录");
  auto folder = scratch() / "hot";
  fs::create_directories(folder);
  // Writes the setting straight to the database, so the test can store paths that do not name a
  // real folder. The checks being tested are those made when the folder is opened.
  auto set_hot = [&](const fs::path& p) { with_db([&](db::Conn& c) { db::set(c, "hotFolder", p.string()); }); };

  set_hot(folder);
  EXPECT_EQ(run("openHotFolder"), nullptr);
  EXPECT_EQ(opener_.opened, std::vector<std::string>{folder.string()});

  fs::create_directory_symlink(folder, scratch() / "hot-link");
  // A symbolic link is refused even though it leads to the very folder that was opened a moment
  // ago. The plain file gets the same message.
  set_hot(scratch() / "hot-link");
  EXPECT_EQ(failure("openHotFolder"), "热目录不可用，请重新选择");
  std::ofstream(scratch() / "hot-file") << "x";
  set_hot(scratch() / "hot-file");
  EXPECT_EQ(failure("openHotFolder"), "热目录不可用，请重新选择");

  set_hot(folder);
  fs::remove(folder);
  // A folder that has vanished gives the system's "no such file" text, not the message used for a
  // link or a plain file.
  EXPECT_EQ(failure("openHotFolder"), std::system_category().message(ENOENT));
  // Still the single folder from the first success: none of the failed calls reached the opener.
  EXPECT_EQ(opener_.opened.size(), 1u);
}

TEST_F(Housekeeping, CreatorProfilesOpenOnTheirPlatformsWebHost) {
  struct Case {
    const char* platform;
    std::string author;
    std::string result;  // opened link or failure
  };
  // The longest id accepted is 128 characters, so the same string with one more "a" must fail. At
  // the other end "abc" passes and "ab" does not.
  const std::string id128(128, 'a');
  // Dots, slashes and non-ASCII text are refused, so an id cannot change the path of the link it
  // is put into. The unsupported platform with the good id "abc" gets the platform message;
  // "local" with the short id "ab" gets the id message, which shows the order of the two checks.
  const Case cases[] = {
      {"douyin", "MS4wLjABAAAA_x-1", "https://www.douyin.com/user/MS4wLjABAAAA_x-1"},
      {"xiaohongshu", "5f1a2b", "https://www.xiaohongshu.com/user/profile/5f1a2b"},
      {"douyin", "abc", "https://www.douyin.com/user/abc"},
      {"douyin", id128, "https://www.douyin.com/user/" + id128},
      {"douyin", id128 + "a", "无效博主主页标识"},
      {"douyin", "ab", "无效博主主页标识"},
      {"douyin", "a.b.c", "无效博主主页标识"},
      {"douyin", "abc/../x", "无效博主主页标识"},
      {"douyin", "用户名", "无效博主主页标识"},
      {"wechat_channels", "abc", "当前平台暂不支持直开主页"},
      {"local", "ab", "无效博主主页标识"},  // the id is checked first
  };
  for (const auto& c : cases) {
    // Emptied for every case, so that at(0) below is the link of this case and the check after a
    // failure does not see an older one.
    opener_.opened.clear();
    std::string got;
    try {
      EXPECT_EQ(run("openCreatorProfile", {{"platform", c.platform}, {"authorId", c.author}}), nullptr);
      got = opener_.opened.at(0);
    } catch (const base::Failure& f) {
      got = f.what();
      EXPECT_TRUE(opener_.opened.empty());
    }
    EXPECT_EQ(got, c.result) << c.platform << " " << c.author;
  }
  EXPECT_EQ(failure("openCreatorProfile", {{"platform", "douyin"}}), "Missing authorId");
}

TEST_F(Housekeeping, UpdatePagesAreCheckedTwiceBeforeOpening) {
  EXPECT_EQ(failure("openUpdateUrl", {{"url", "https://elsewhere.test/download"}}), "未授权的更新下载域名");
  // This address breaks two rules, plain HTTP and an unlisted host. The answer names HTTPS, so the
  // scheme is checked before the host.
  EXPECT_EQ(failure("openUpdateUrl", {{"url", "http://elsewhere.test/"}}), "下载链接必须为标准 HTTPS");
  EXPECT_EQ(failure("openUpdateUrl", Json::object()), "Missing url");
  EXPECT_TRUE(opener_.opened.empty());

  const auto& hosts = update::DownloadHosts::builtin();
  // Must stop the test here, since front() on an empty list is undefined. Taking the host from the
  // built-in list keeps the test valid when that list changes.
  ASSERT_FALSE(hosts.exact.empty());
  // The spaces around the address and the default port 443 are both accepted on input, and neither
  // is in the link that is opened. What goes to the opener is the normalized form, not the
  // caller's text.
  std::string page = " https://" + hosts.exact.front() + ":443/download ";
  EXPECT_EQ(run("openUpdateUrl", {{"url", page}}), nullptr);
  EXPECT_EQ(opener_.opened, std::vector<std::string>{"https://" + hosts.exact.front() + "/download"});
}

}  // namespace
