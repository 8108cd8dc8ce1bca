// JianYing draft folders through the saveJianyingDraft operation: the folder
// name rules, the original copied in (or dropped), free folder names, the
// document limits, and nothing left behind after a failure.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "db/sqlite.h"
#include "jianying/draft.h"
#include "main/library_fixture.h"
#include "support/files.h"
#include "support/small_disk.h"

namespace {

namespace fs = std::filesystem;
using base::Json;
using testlib::Library;

// Saves drafts into a temporary root folder and reads the outcome back from disk: the folder
// names, the two JSON documents and the copied original. The Draft fixture imports one real clip
// and then points the dialog at the root; import and save share that one dialog answer, so a test
// that imports something more must set the root again before it saves. Failures are checked twice,
// by their message and by a sorted listing of the root that includes hidden entries, so that
// remains show up. The later tests use the kernel to bring about a kill, a lost race and a full
// disk, and the last two skip where it does not allow that.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

Json read_json(const fs::path& file) { return base::parse_json(testsupport::read_file(file)); }

// The two documents as the interface builds them: a video material and a
// video track when `video`, one text material and a text track always.
Json content_doc(bool video) {
  Json content = {
      {"id", "d1"},
      {"name", "old"},
      {"fps", 30},
      {"materials", {{"videos", Json::array()}, {"texts", {{{"id", "t0"}, {"type", "text"}}}}}},
      {"tracks", {{{"id", "tt"}, {"type", "text"}, {"segments", Json::array()}}}},
  };
  if (video) {
    // The path leads nowhere on purpose: a save has to replace it with the path of the copy inside
    // the draft.
    content["materials"]["videos"].push_back({{"id", "v0"}, {"type", "video"}, {"path", "/elsewhere/clip.mp4"}});
    // Goes in front of the text track, so a save that drops the video has to pick out the right
    // track and not simply cut the last one.
    content["tracks"].insert(content["tracks"].begin(), Json{{"id", "tv"}, {"type", "video"}, {"segments", Json::array()}});
  }
  return content;
}

// The name is there to be overwritten, while draft_id and tm_duration have to come through
// unchanged.
Json meta_doc() { return {{"draft_id", "d1"}, {"draft_name", "old"}, {"tm_duration", 1000000}, {"draft_materials", Json::array()}}; }

// Leaves each test with an empty root as the dialog's answer and one imported video. `original` is
// the library's stored file, not Clip.mp4, and its file name is the one the copy in the draft
// gets.
struct Draft : Library {
  void SetUp() override {
    Library::SetUp();
    root = scratch() / "drafts";
    fs::create_directories(root);
    auto clip = scratch() / "Clip.mp4";
    std::ofstream(clip, std::ios::binary) << "video bytes";
    dialogs_.set_answer(clip);
    auto doc = run("import");
    video_asset = doc["id"].get<std::string>();
    original = doc["mediaLocalPath"].get<std::string>();
    dialogs_.set_answer(root);
  }

  // The documents travel as JSON text inside the request, hence the dump() calls. With reportMedia
  // the answer is an object holding path and hasVideo. An empty `asset` leaves assetId out
  // altogether, which is only accepted when there is no video material.
  Json request(const std::string& name, bool video, const std::string& asset = "") {
    Json args = {{"folderName", name},
                 {"contentJson", content_doc(video).dump()},
                 {"metaJson", meta_doc().dump()},
                 {"reportMedia", true}};
    if (!asset.empty()) args["assetId"] = asset;
    return args;
  }

  // Answers and documents carry the canonical root, so expected paths start from
  // fs::canonical(root) and not from this value.
  fs::path root, original;
  std::string video_asset;
};

TEST(DraftFolderName, Rules) {
  struct Case {
    std::string name;
    bool ok;
  };
  // A reserved device name counts in any letter case and up to the first dot, even with a space
  // before it: "aux .bak" is refused, but "con-draft" is a name of its own. COM and LPT are
  // reserved with one digit from 1 to 9, superscripts included, so COM0 and COM10 pass. The
  // literal "a\x01" "b" is split because the b would otherwise be read as part of the hex escape.
  const Case cases[] = {
      {"", false},           {"   ", false},       {".draft", false},     {"draft.", false},
      {"draft ", false},     {"a..b", false},      {"a/b", false},        {"a\\b", false},
      {"a:b", false},        {"a*b", false},       {"a?b", false},        {"a\"b", false},
      {"a<b", false},        {"a>b", false},       {"a|b", false},        {"a\tb", false},
      {"a\x01" "b", false},  {"a\u0085b", false},  {"CON", false},        {"con", false},
      {"con.json", false},   {"Con.txt", false},   {"aux .bak", false},   {"nul", false},
      {"prn", false},        {"CONIN$", false},    {"conout$", false},    {"com1.draft", false},
      {"COM9", false},       {"com¹", false},      {"LPT¹", false},       {"lpt³", false},
      {"conın$", false},  // the dotless i upper-cases to I
      {" leading", true},    {"COM0", true},       {"COM10", true},       {"LPT0", true},
      {"CONSOLE", true},     {"草稿 一", true},    {"a.b", true},         {"con-draft", true},
      // White space and invisible format characters at the end count as a
      // trailing space; inside a name they are only characters.
      {"draft\u00a0", false}, {"draft\u3000", false}, {"draft\u2028", false}, {"draft\u2029", false},
      {"draft\u200b", false}, {"draft\u200d", false}, {"draft\ufeff", false}, {"draft\u2060", false},
      {"draft\u00ad", false}, {"\u200b", false},      {"a\u200bb", true},     {"a\u00a0b", true},
      {"♥\ufe0f", true},  // an emoji's variation selector is part of the character
  };
  for (const auto& c : cases) EXPECT_EQ(jianying::folder_name_ok(c.name), c.ok) << c.name;
}

TEST_F(Draft, CopiesTheVideoOriginalIntoTheDraft) {
  Json answer = run("saveJianyingDraft", request("我的草稿", true, video_asset));
  fs::path folder = fs::canonical(root) / "我的草稿";
  EXPECT_EQ(answer, (Json{{"hasVideo", true}, {"path", folder.string()}}));
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"draft_content.json", "draft_meta_info.json", "media"}));
  fs::path copy = folder / "media" / original.filename();
  EXPECT_EQ(testsupport::read_file(copy), "video bytes");

  std::string text = testsupport::read_file(folder / "draft_content.json");
  Json content = base::parse_json(text);
  // Parsing and dumping again gives the same text only if the file has no extra white space and
  // its keys are sorted, since Json keeps object keys in order.
  EXPECT_EQ(text, content.dump());  // compact, keys in order
  // The path has to name the copy, so that the draft does not depend on the library's file.
  EXPECT_EQ(content["materials"]["videos"][0]["path"], copy.string());
  EXPECT_EQ(content["name"], "我的草稿");
  EXPECT_EQ(content["tracks"].size(), 2u);
  EXPECT_EQ(content["fps"], 30);

  // The save fills in both folder paths and the name; the other members are the caller's.
  Json meta = read_json(folder / "draft_meta_info.json");
  EXPECT_EQ(meta["draft_fold_path"], folder.string());
  EXPECT_EQ(meta["draft_root_path"], fs::canonical(root).string());
  EXPECT_EQ(meta["draft_name"], "我的草稿");
  EXPECT_EQ(meta["draft_id"], "d1");
  EXPECT_EQ(meta["tm_duration"], 1000000);
}

TEST_F(Draft, TakenNamesGetTheNextNumber) {
  // The plain name counts as the first, so with Clip and Clip-2 taken the next free one is Clip-3.
  fs::create_directories(root / "Clip");
  fs::create_directories(root / "Clip-2");
  Json args = request("Clip", true, video_asset);
  Json answer = run("saveJianyingDraft", args);
  fs::path folder = fs::canonical(root) / "Clip-3";
  EXPECT_EQ(answer["path"], folder.string());
  // Both documents must carry the name the folder really got, not the one asked for.
  EXPECT_EQ(read_json(folder / "draft_content.json")["name"], "Clip-3");
  Json meta = read_json(folder / "draft_meta_info.json");
  EXPECT_EQ(meta["draft_name"], "Clip-3");
  EXPECT_EQ(meta["draft_fold_path"], folder.string());

  // Without reportMedia (or with anything but true) the answer is the path.
  for (Json flag : {Json(nullptr), Json("true"), Json(1)}) {
    args["reportMedia"] = flag;
    // For the null round the member is taken out again, so that request has no reportMedia at all.
    // Each of the three rounds saves a draft, which accounts for Clip-4 to Clip-6 below.
    if (flag.is_null()) args.erase("reportMedia");
    EXPECT_TRUE(run("saveJianyingDraft", args).is_string()) << flag;
  }
  EXPECT_EQ(names_in(root), (std::vector<std::string>{"Clip", "Clip-2", "Clip-3", "Clip-4", "Clip-5", "Clip-6"}));
}

TEST_F(Draft, WithoutAUsableOriginalOnlyTheOtherTracksStay) {
  auto audio = scratch() / "Voice.mp3";
  std::ofstream(audio, std::ios::binary) << "audio bytes";
  dialogs_.set_answer(audio);
  std::string audio_asset = run("import")["id"].get<std::string>();
  auto gone = scratch() / "Gone.mp4";
  std::ofstream(gone, std::ios::binary) << "video bytes";
  dialogs_.set_answer(gone);
  Json removed = run("import");
  // Removes only the stored file. The asset stays in the library and still names it.
  fs::remove(removed["mediaLocalPath"].get<std::string>());
  std::string never = add_asset();
  dialogs_.set_answer(root);

  int n = 0;
  // An audio asset, a video whose file is gone, an asset added without an import, and an id the
  // library does not know. None of them is an error: the draft is saved without its video.
  for (const std::string& asset : {audio_asset, removed["id"].get<std::string>(), never, std::string("no-such-asset")}) {
    std::string name = "subtitles-" + std::to_string(++n);
    Json answer = run("saveJianyingDraft", request(name, true, asset));
    EXPECT_EQ(answer["hasVideo"], false) << asset;
    fs::path folder = answer["path"].get<std::string>();
    // There is no media folder either, not even an empty one.
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"draft_content.json", "draft_meta_info.json"}));
    Json content = read_json(folder / "draft_content.json");
    EXPECT_EQ(content["materials"]["videos"], Json::array());
    // The video track has to go together with its material, or it would refer to something the
    // draft no longer has.
    EXPECT_EQ(content["tracks"], (Json{{{"id", "tt"}, {"type", "text"}, {"segments", Json::array()}}}));
    EXPECT_EQ(content["materials"]["texts"].size(), 1u);
  }

  // No video material at all: the content passes through apart from its name.
  Json content = {{"materials", {{"videos", Json::array()}}}, {"extra", {1, 2}}};
  // Without a video material neither an assetId nor a tracks member is asked for, and an empty
  // meta object will do.
  Json args = {{"folderName", "plain"}, {"contentJson", content.dump()}, {"metaJson", "{}"}};
  fs::path folder = run("saveJianyingDraft", args).get<std::string>();
  // The content had no name, so the save adds the member as well as replacing it.
  content["name"] = "plain";
  EXPECT_EQ(read_json(folder / "draft_content.json"), content);
}

TEST_F(Draft, RefusedRequestsWriteNothing) {
  Json two = content_doc(true);
  // A bare second entry is enough, since it is the number of video materials that gets refused.
  two["materials"]["videos"].push_back({{"id", "v1"}});
  Json no_tracks = content_doc(true);
  no_tracks.erase("tracks");
  struct Case {
    Json args;
    std::string message;
  };
  // Some cases also show which check comes first. The content "{}" alone fails with "videos", yet
  // with the folder name con.json it is the name that is refused; two videos without an assetId
  // are refused for their number. The 600 brackets are balanced, so only their depth is wrong.
  const Case cases[] = {
      {{{"contentJson", "{}"}, {"metaJson", "{}"}}, "Missing folderName"},
      {{{"folderName", "a"}, {"contentJson", 1}, {"metaJson", "{}"}}, "Missing contentJson"},
      {{{"folderName", "a"}, {"contentJson", "{}"}}, "Missing metaJson"},
      {{{"folderName", "con.json"}, {"contentJson", "{}"}, {"metaJson", "{}"}}, "非法草稿目录名"},
      {{{"folderName", "a"}, {"contentJson", "[1]"}, {"metaJson", "{}"}}, "草稿须为 JSON 对象"},
      {{{"folderName", "a"}, {"contentJson", "{}"}, {"metaJson", "\"text\""}}, "草稿须为 JSON 对象"},
      {{{"folderName", "a"}, {"contentJson", "{}"}, {"metaJson", "{}"}}, "videos"},
      {{{"folderName", "a"}, {"contentJson", R"({"materials":{"videos":{}}})"}, {"metaJson", "{}"}}, "videos"},
      {{{"folderName", "a"}, {"contentJson", two.dump()}, {"metaJson", "{}"}}, "只支持单原片"},
      {{{"folderName", "a"}, {"contentJson", content_doc(true).dump()}, {"metaJson", "{}"}}, "Missing assetId"},
      {{{"folderName", "a"}, {"contentJson", no_tracks.dump()}, {"metaJson", "{}"}, {"assetId", "none"}}, "tracks"},
      {{{"folderName", "a"}, {"contentJson", std::string(600, '[') + std::string(600, ']')}, {"metaJson", "{}"}},
       "JSON nesting too deep"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure("saveJianyingDraft", c.args), c.message) << c.args.dump();
  // Broken JSON only has to give some message, because the wording is the parser's.
  EXPECT_NE(failure("saveJianyingDraft", {{"folderName", "a"}, {"contentJson", "{"}, {"metaJson", "{}"}}), "");
  EXPECT_TRUE(names_in(root).empty());

  // A cancelled dialog answers null before anything is read.
  dialogs_.set_answer(std::nullopt);
  // The import in SetUp has already shown a dialog, so the count starts again here.
  dialogs_.shown = 0;
  // Empty arguments would fail with "Missing folderName" if they were looked at, so the null
  // answer proves that the dialog comes first.
  EXPECT_EQ(run("saveJianyingDraft", Json::object()), nullptr);
  EXPECT_EQ(dialogs_.shown, 1);
  // A chosen folder that does not exist is reported with the system's own text and is not created.
  dialogs_.set_answer(root / "missing");
  EXPECT_EQ(failure("saveJianyingDraft", request("x", false)), std::system_category().message(ENOENT));
  EXPECT_TRUE(names_in(root).empty());
}

TEST_F(Draft, DocumentsUpToTenMebibytes) {
  const std::string head = R"({"materials":{"videos":[]},"pad":")";
  // The 2 stands for the closing quote and brace, so the whole text comes to exactly 10 × 1024 ×
  // 1024 bytes.
  const std::size_t pad = jianying::kMaxDocumentBytes - head.size() - 2;
  std::string limit = head + std::string(pad, 'x') + "\"}";
  ASSERT_EQ(limit.size(), 10'485'760u);
  // A trailing space leaves the JSON valid and its meaning the same, so nothing but the size can
  // be the reason for the refusal.
  EXPECT_EQ(failure("saveJianyingDraft", {{"folderName", "big"}, {"contentJson", limit + " "}, {"metaJson", "{}"}}),
            "草稿文件超过 10 MiB");
  EXPECT_EQ(failure("saveJianyingDraft", {{"folderName", "big"}, {"contentJson", "{}"}, {"metaJson", limit + " "}}),
            "草稿文件超过 10 MiB");
  // The limit applies to the text as received: the saved document also gets a name and may end up
  // longer than that.
  fs::path folder = run("saveJianyingDraft", {{"folderName", "big"}, {"contentJson", limit}, {"metaJson", "{}"}})
                        .get<std::string>();
  EXPECT_EQ(read_json(folder / "draft_content.json")["pad"].get_ref<const std::string&>().size(),
            pad);
}

TEST_F(Draft, AFailureAfterTheFolderExistsRemovesIt) {
  // An original the draft cannot hold: a material that is not an object.
  Json content = content_doc(true);
  // There is still exactly one entry, so the check on the number of videos lets it through and the
  // failure comes later.
  content["materials"]["videos"][0] = "v0";
  EXPECT_EQ(failure("saveJianyingDraft", {{"folderName", "bad"},
                                          {"contentJson", content.dump()},
                                          {"metaJson", "{}"},
                                          {"assetId", video_asset}}),
            "Invalid material");
  EXPECT_TRUE(names_in(root).empty());

  // A file-size limit makes writing the meta document itself fail, after
  // the content and the copied video were written.
  Json meta = meta_doc();
  // With the limit of 16 KiB set below, the content document and the 11-byte video fit, while this
  // 64 KiB pad does not.
  meta["pad"] = std::string(64 * 1024, 'x');
  Json args = request("half", true, video_asset);
  args["metaJson"] = meta.dump();
  struct sigaction ignore {}, old_action {};
  // By default SIGXFSZ ends the process. Ignored, it lets the write fail with EFBIG, which the
  // save can report and clean up after.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &old_action);
  rlimit old_limit{};
  getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit limit = old_limit;
  // Only the soft limit goes down. The hard limit stays as it was, so the old value can be set
  // again without special rights.
  limit.rlim_cur = 16 * 1024;
  setrlimit(RLIMIT_FSIZE, &limit);
  std::string message = failure("saveJianyingDraft", args);
  // Set back before any check, because the limit holds for the whole test process and its files.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  sigaction(SIGXFSZ, &old_action, nullptr);
  EXPECT_EQ(message, std::system_category().message(EFBIG));
  EXPECT_TRUE(names_in(root).empty());
}

// The entries of a folder whose names do not begin with a dot.
std::vector<std::string> visible_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& name : names_in(folder))
    if (name.front() != '.') names.push_back(name);
  return names;
}

TEST_F(Draft, AKilledSaveLeavesNoVisibleDraftAndTheNextSaveClearsItsRemains) {
  auto big = scratch() / "Big.mp4";
  // 1 MiB is four times the child's limit of 256 KiB, so the signal arrives while the copy is
  // under way.
  std::ofstream(big, std::ios::binary) << std::string(1 << 20, 'v');
  dialogs_.set_answer(big);
  const Json imported = run("import");
  const std::string asset = imported["id"].get<std::string>();
  // The place of the copy within a draft folder, used for the killed draft as well as the finished
  // one.
  const fs::path copied = fs::path("media") / fs::path(imported["mediaLocalPath"].get<std::string>()).filename();
  dialogs_.set_answer(root);
  // Folders of the user's that only look alike.
  fs::create_directories(root / ".marrowlake-draft-notes");
  fs::create_directories(root / "keep");

  // A save in a process killed by the kernel while it copies the original:
  // past the file-size limit the default action of SIGXFSZ ends it at once,
  // with no clean-up of any kind.
  const fs::path library = scratch() / "data" / "marrowlake.sqlite3";
  const Json args = request("killed", true, asset);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // No core file, as this death is intended. The hard limit is lowered too, since the child
    // never needs to raise it again.
    rlimit no_core{0, 0}, small{256 * 1024, 256 * 1024};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(SIGXFSZ, SIG_DFL);
    try {
      // The child opens a connection of its own, because an SQLite connection must not be carried
      // across a fork. The file-size limit comes after it, so that opening the library is not held
      // to it.
      db::Conn conn = db::Conn::open(library.string());
      ::setrlimit(RLIMIT_FSIZE, &small);
      jianying::save(conn, root, args);
    } catch (...) {
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A save that finished or threw would reach _exit(0), so death by this signal shows that the
  // copy was cut off.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;

  EXPECT_EQ(visible_in(root), std::vector<std::string>{"keep"});
  // What it left is one hidden folder of its own, with a part of the copy.
  fs::path remains;
  // Whatever is neither of the two folders made above must come from the killed save; its name is
  // not fixed here.
  for (const auto& name : names_in(root))
    if (name != ".marrowlake-draft-notes" && name != "keep") remains = root / name;
  ASSERT_FALSE(remains.empty());
  EXPECT_EQ(remains.filename().string().front(), '.');
  // More than nothing and less than 1 MiB: the copy had begun and did not finish.
  EXPECT_GT(fs::file_size(remains / copied), 0u);
  EXPECT_LT(fs::file_size(remains / copied), 1u << 20);

  // While another save still works in it, it stays.
  {
    // Stands in for a save still at work, which is told by a lock on the folder itself. flock
    // treats each open() as a separate holder, so this lock also holds against a save in the same
    // process. It ends with the block, when the descriptor is closed.
    base::Fd busy(::open(remains.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(::flock(busy.get(), LOCK_EX | LOCK_NB), 0);
    // This save completes beside the locked remains and must neither fail on them nor remove them.
    run("saveJianyingDraft", request("meanwhile", true, asset));
    EXPECT_TRUE(fs::exists(remains));
  }
  // The next save removes it, takes the name the killed one never got, and
  // leaves the user's folders alone.
  Json answer = run("saveJianyingDraft", request("killed", true, asset));
  EXPECT_EQ(answer["path"], (fs::canonical(root) / "killed").string());
  // The folder .marrowlake-draft-notes shares the look of a leftover, so it shows that the
  // clearing does not go by a similar name alone.
  EXPECT_EQ(names_in(root), (std::vector<std::string>{".marrowlake-draft-notes", "keep", "killed", "meanwhile"}));
  EXPECT_EQ(fs::file_size(root / "killed" / copied), 1u << 20);
}

TEST_F(Draft, ANameTakenWhileTheDraftIsWrittenGivesTheNextNumber) {
  // The save's opening of the original waits for this test's answer, and
  // before it answers someone else makes the folder the draft meant to become.
  base::Fd watch(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC));
  if (!watch.valid()) GTEST_SKIP() << "no fanotify permission events here";
  // Marks this one file, so no other opening in the process is held up.
  ASSERT_EQ(::fanotify_mark(watch.get(), FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, original.c_str()), 0);
  int taken = -1;
  // Needs a thread of its own: the save blocks in open() until the event is answered, so the
  // thread that runs the save could not answer it.
  std::thread other([&] {
    alignas(fanotify_event_metadata) char buffer[4096];
    ssize_t n = ::read(watch.get(), buffer, sizeof buffer);
    // On a failed read `taken` keeps its -1, which the check after the join reports.
    if (n < static_cast<ssize_t>(sizeof(fanotify_event_metadata))) return;
    auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
    // The save is stopped inside its copy at this point, past the choice of its name, so the
    // folder appears at the worst moment.
    taken = ::mkdir((root / "race").c_str(), 0777);
    // Only one event is answered, so the save must open the original just once while the watch
    // exists; a second opening would wait for good.
    fanotify_response allow{event->fd, FAN_ALLOW};
    (void)!::write(watch.get(), &allow, sizeof allow);
    ::close(event->fd);
  });
  Json answer = run("saveJianyingDraft", request("race", true, video_asset));
  // `taken` is written by the other thread and may only be read after this.
  other.join();
  ASSERT_EQ(taken, 0);

  fs::path folder = fs::canonical(root) / "race-2";
  EXPECT_EQ(answer["path"], folder.string());
  // The folder that won the race is someone else's, and nothing may be put into it.
  EXPECT_TRUE(fs::is_empty(root / "race"));
  EXPECT_EQ(names_in(root), (std::vector<std::string>{"race", "race-2"}));
  Json content = read_json(folder / "draft_content.json");
  // The documents were meant for "race", so the name and each path in them must follow the change
  // to race-2.
  EXPECT_EQ(content["name"], "race-2");
  EXPECT_EQ(content["materials"]["videos"][0]["path"], (folder / "media" / original.filename()).string());
  Json meta = read_json(folder / "draft_meta_info.json");
  EXPECT_EQ(meta["draft_name"], "race-2");
  EXPECT_EQ(meta["draft_fold_path"], folder.string());
  EXPECT_EQ(testsupport::read_file(folder / "media" / original.filename()), "video bytes");
}

TEST_F(Draft, AFullDiskIsSaidToBeFull) {
  // Holds 64 KiB, far less than the 1 MiB clip below. The import goes to the library on the
  // ordinary disk, so only the save runs out of space.
  testsupport::SmallDisk disk(64 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small file system needs root";
  const fs::path small = disk.path();

  auto big = scratch() / "Big.mp4";
  std::ofstream(big, std::ios::binary) << std::string(1 << 20, 'v');
  dialogs_.set_answer(big);
  const std::string asset = run("import")["id"].get<std::string>();
  dialogs_.set_answer(small);
  EXPECT_EQ(failure("saveJianyingDraft", request("full", true, asset)), std::system_category().message(ENOSPC));
  // The part of the copy that did fit must be gone too.
  EXPECT_TRUE(names_in(small).empty());
}

TEST_F(Draft, ALongNameIsShortenedOnACharacterToTakeItsNumber) {
  std::string wide;
  // Each character is 3 bytes, and 255 bytes is the usual limit for one file name on Linux.
  for (int i = 0; i < 85; ++i) wide += "草";  // 255 bytes
  const std::string narrow(254, 'n');
  const std::string fits(253, 'f');
  struct Case {
    std::string name;
    std::vector<std::string> folders;  // of three saves
  };
  // The number takes 2 bytes, which leaves 253 for the name. In `wide` byte 253 falls inside the
  // 85th character, so the cut moves back to 252, which is 84 whole characters. `narrow` loses one
  // byte, and `fits` comes to exactly 255 with nothing cut.
  const Case cases[] = {
      {wide, {wide, wide.substr(0, 252) + "-2", wide.substr(0, 252) + "-3"}},
      {narrow, {narrow, narrow.substr(0, 253) + "-2", narrow.substr(0, 253) + "-3"}},
      {fits, {fits, fits + "-2", fits + "-3"}},
  };
  for (const auto& c : cases) {
    // Every round asks for the same name, and the folders from earlier rounds are what push it on
    // to the next number, so the expected names must stay in this order.
    for (const auto& expected : c.folders) {
      Json answer = run("saveJianyingDraft", request(c.name, true, video_asset));
      fs::path folder = answer["path"].get<std::string>();
      EXPECT_EQ(folder.filename().string(), expected);
      EXPECT_EQ(read_json(folder / "draft_meta_info.json")["draft_name"], expected);
      EXPECT_EQ(read_json(folder / "draft_content.json")["name"], expected);
    }
  }
  // A name the file system cannot hold at all is still refused by it.
  EXPECT_EQ(failure("saveJianyingDraft", request(std::string(256, 'x'), false)),
            std::system_category().message(ENAMETOOLONG));
}

TEST_F(Draft, ARootThatIsNotUtf8IsWrittenWithReplacements) {
  // The byte 0xFF never occurs in UTF-8, though Linux accepts it in a file name.
  fs::path odd = root / std::string("r\xff");
  fs::create_directories(odd);
  dialogs_.set_answer(odd);
  Json answer = run("saveJianyingDraft", request("d", true, video_asset));
  fs::path folder = fs::canonical(odd) / "d";
  Json meta = read_json(folder / "draft_meta_info.json");
  // JSON text must be UTF-8, so the documents show U+FFFD in place of the odd byte and their paths
  // do not match the real folder byte for byte.
  EXPECT_EQ(meta["draft_root_path"], fs::canonical(root).string() + "/r\uFFFD");
  EXPECT_EQ(meta["draft_fold_path"], fs::canonical(root).string() + "/r\uFFFD/d");
  // On disk the draft lies under the real name; the replacement is made in the text only.
  EXPECT_TRUE(fs::exists(folder / "media" / original.filename()));
  // The answer has to survive being written out as JSON as well.
  EXPECT_EQ(base::parse_json(base::dump_json(answer))["hasVideo"], true);
}

}  // namespace
