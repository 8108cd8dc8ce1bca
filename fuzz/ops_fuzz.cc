// libFuzzer target over the operations' JSON arguments, through the real
// dispatcher on a small library. An input is a short script in the headless
// runner's `-` form, one call a line:
//
//   OP [JSON]          run OP from the operation table with these arguments
//   dialog WHICH       how the next dialogs answer: cancel (the default),
//                      clip (an existing video), folder (an existing empty
//                      folder) or new (a file name not yet taken)
//
// Every input starts from the same library: two captured works (a Douyin
// video with its original and a transcript, a Xiaohongshu note with two
// pictures), an imported clip, a persona, a glossary term, a publish draft, a
// bound creator account, a job, a pending capture, a hot folder with a clip
// not yet imported, and the Feishu CLI mode signed in to the fake lark-cli of
// the tests. The desktop is the tests' doubles: scripted dialogs that only
// name places in the scratch folder, an opener that records, the Feishu App
// Secret in memory, and a network that cannot be reached (names never
// resolve, connections to the internet fail at once). ffmpeg is the real one
// beside the executable.
//
// A failed operation (base::Failure) is an expected answer. Any other
// exception, an answer that cannot be serialised, a sanitizer report or an
// operation still running after libFuzzer's -timeout is a fault.
#include <netdb.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/process.h"
#include "creator/accounts.h"
#include "db/assets.h"
#include "db/init.h"
#include "feishu/config.h"
#include "main/execute.h"
#include "main/startup.h"
#include "platform/dialogs.h"
#include "platform/opener.h"
#include "platform/secret_store.h"

// libFuzzer's own mutations, for the custom mutator below.
extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

// ---- the unreachable network ---------------------------------------------
// Every name lookup and every connection the core or libcurl makes passes
// through these (the binary exports them, so the loaded libcurl binds to them
// too). Local sockets still connect.
extern "C" int getaddrinfo(const char*, const char*, const addrinfo*, addrinfo** res) {
  if (res) *res = nullptr;
  return EAI_NONAME;
}

extern "C" int connect(int fd, const sockaddr* address, socklen_t length) {
  if (address && (address->sa_family == AF_INET || address->sa_family == AF_INET6)) {
    errno = ENETUNREACH;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_connect, fd, address, length));
}

namespace {

namespace fs = std::filesystem;
using base::Json;

constexpr std::size_t kMaxCalls = 4;

// Where everything lives: `run` is the folder every input works in, restored
// from `pristine` before each input (the library keeps absolute paths, so
// the run folder never moves).
struct Scratch {
  fs::path root, run, pristine;
  fs::path data() const { return run / "data"; }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

void remove_scratch() {
  std::error_code ec;
  if (!scratch().root.empty()) fs::remove_all(scratch().root, ec);
}

// MARROWLAKE_FUZZ_VERBOSE=1 prints each answer as the headless runner does,
// for reading what a reproducer does.
bool g_verbose = false;  // set once the library is seeded
bool verbose() { return g_verbose; }

[[noreturn]] void fault(const std::string& what) {
  std::fprintf(stderr, "ops_fuzz: %s\n", what.c_str());
  std::abort();
}

// A short clip made with ffmpeg's own sources; plain bytes when there is no
// ffmpeg (the media operations then fail as they would without one).
void make_media(const fs::path& ffmpeg, const fs::path& out, const std::vector<std::string>& source,
                std::string_view fallback) {
  base::ProcessSpec command;
  command.program = ffmpeg;
  command.args = {"-nostdin", "-loglevel", "error", "-y"};
  command.args.insert(command.args.end(), source.begin(), source.end());
  command.args.push_back(out.native());
  command.timeout = std::chrono::seconds(60);
  command.max_stderr = 4096;
  bool made = false;
  try {
    made = base::run_process(command).exited_ok();
  } catch (const base::Failure&) {
  }
  if (!made) std::ofstream(out, std::ios::binary) << fallback;
}

const std::vector<std::string> kClip = {"-f", "lavfi", "-i", "testsrc=size=32x24:rate=5:duration=1", "-f", "lavfi",
                                        "-i", "sine=frequency=440:sample_rate=8000:duration=1", "-c:v", "libx264",
                                        "-preset", "ultrafast", "-c:a", "aac", "-shortest"};
const std::vector<std::string> kPicture = {"-f", "lavfi", "-i", "testsrc=size=32x24:duration=1", "-frames:v", "1"};

// One run of the operations: the library started on the run folder and the
// desktop doubles around it.
class Session {
 public:
  Session() {
    started_ = app::start_library(scratch().data(), app::BridgePorts::None);
    shell_ = std::make_unique<app::HeadlessShell>(dialogs_, opener_, fs::path(MARROWLAKE_SOURCE_DIR) / "resources",
                                                  scratch().run / "app-data");
    feishu::use_secret_store(&secrets_);
  }
  ~Session() {
    feishu::use_secret_store(nullptr);
    shell_.reset();
    if (started_.app) app::close_library(*started_.app);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  app::App& app() { return *started_.app; }
  platform::ScriptedDialogs& dialogs() { return dialogs_; }

  void answer_dialogs(std::string_view which) {
    const fs::path& run = scratch().run;
    if (which == "clip") dialogs_.set_answer(run / "clip.mp4");
    else if (which == "folder") dialogs_.set_answer(run / "out");
    else if (which == "new") dialogs_.set_answer(run / "out" / "saved");
    else dialogs_.set_answer(std::nullopt);
  }

  // Runs one operation; only base::Failure may come out of it.
  std::optional<Json> call(std::string_view op, const Json& args) {
    try {
      Json result = app::execute(app(), *shell_, op, args);
      std::string text;
      try {
        text = base::dump_json(result);
      } catch (const std::exception& e) {
        fault(std::string(op) + ": the answer cannot be serialised: " + e.what());
      }
      if (verbose()) std::fprintf(stderr, "%.*s %s\n", static_cast<int>(op.size()), op.data(), text.c_str());
      return result;
    } catch (const base::Failure& f) {
      last_failure = f.what();
      if (verbose()) std::fprintf(stderr, "%.*s error %s\n", static_cast<int>(op.size()), op.data(), f.what());
      return std::nullopt;
    } catch (const std::exception& e) {
      fault(std::string(op) + ": " + e.what());
    } catch (...) {
      fault(std::string(op) + ": an exception that is not a failure");
    }
  }

  std::string last_failure;

  // Library rows no operation writes from the interface.
  template <typename F>
  void with_db(F&& f) {
    auto guard = app().db();
    db::Tx tx(*guard);
    f(*guard);
    tx.commit();
  }

 private:
  app::Started started_;
  platform::ScriptedDialogs dialogs_{std::nullopt};
  platform::RecordingOpener opener_;
  platform::MemorySecretStore secrets_;
  std::unique_ptr<app::HeadlessShell> shell_;
};

Json must(Session& session, std::string_view op, const Json& args = Json::object()) {
  auto result = session.call(op, args);
  if (!result) fault("seeding the library: " + std::string(op) + ": " + session.last_failure);
  return *result;
}

// The library every input starts from (see the top of the file).
void seed(const fs::path& ffmpeg) {
  const fs::path& run = scratch().run;
  for (const char* dir : {"out", "hot", "lark"}) fs::create_directories(run / dir);
  make_media(ffmpeg, run / "clip.mp4", kClip, "video bytes");
  std::ofstream(run / "lark" / "case") << "feishu";
  std::ofstream(run / "lark" / "state.json")
      << R"({"loggedIn":true,"pendingCode":null,"next":1,"bases":{},"records":{}})";

  Session session;
  const fs::path media = session.app().cache();
  fs::create_directories(media);
  const fs::path video = media / "6f1c2a4e-0d3b-4c7a-9e55-1a2b3c4d5e6f.mp4";
  const fs::path picture1 = media / "0a9b8c7d-6e5f-4a3b-8c2d-1e0f9a8b7c6d.png";
  const fs::path picture2 = media / "1b2c3d4e-5f6a-4b7c-8d9e-0f1a2b3c4d5e.png";
  fs::copy_file(run / "clip.mp4", video);
  make_media(ffmpeg, picture1, kPicture, "picture bytes");
  fs::copy_file(picture1, picture2);

  session.with_db([&](db::Conn& c) {
    db::asset(c, {{"id", "asset-video"}, {"collectionId", "like-douyin"}, {"platform", "douyin"},
                  {"workId", "7300000000000000001"}, {"isPublicWork", true}, {"contentType", "video"},
                  {"sourceScene", "like"}, {"captureLayer", "L1_PASSIVE_INTERCEPT"}, {"title", "早餐做法"},
                  {"descText", "三分钟学会 #美食"}, {"authorName", "厨房甲"}, {"authorId", "cook_1"}});
    db::asset(c, {{"id", "asset-note"}, {"collectionId", "favorite-xiaohongshu"}, {"platform", "xiaohongshu"},
                  {"workId", "64f0a1b2c3d4e5f6a7b8c9d0"}, {"isPublicWork", true}, {"contentType", "image_note"},
                  {"sourceScene", "favorite"}, {"captureLayer", "L1_PASSIVE_INTERCEPT"}, {"title", "周末去哪儿"},
                  {"descText", "城市漫步路线"}});
    c.run("INSERT INTO media VALUES(?,?,?,?)", "douyin", "7300000000000000001", 0, video.string());
    c.run("INSERT INTO media VALUES(?,?,?,?)", "xiaohongshu", "64f0a1b2c3d4e5f6a7b8c9d0", 0, picture1.string());
    c.run("INSERT INTO media VALUES(?,?,?,?)", "xiaohongshu", "64f0a1b2c3d4e5f6a7b8c9d0", 1, picture2.string());
    c.run("INSERT INTO captures VALUES(?,?)", "cap-1", R"({"platform":"douyin","scene":"like","rawPayload":{}})");
    creator::bind(c, {{"platform", "douyin"},
                      {"pageUrl", "https://creator.douyin.com/creator-micro/home"},
                      {"nickname", "创作者甲"}});
  });

  must(session, "saveVersion",
       {{"assetId", "asset-video"},
        {"kind", "machine_raw"},
        {"engineName", "whisper"},
        {"fullText", "先打两个鸡蛋，再加一勺面粉。"},
        {"segments",
         {{{"seq", 0}, {"startMs", 0}, {"endMs", 600}, {"text", "先打两个鸡蛋，"}},
          {{"seq", 1}, {"startMs", 600}, {"endMs", 1000}, {"text", "再加一勺面粉。"}}}},
        {"ocr", Json::array()}});
  must(session, "saveVersion",
       {{"assetId", "asset-note"},
        {"kind", "machine_raw"},
        {"engineName", "ocr"},
        {"fullText", "外滩 武康路"},
        {"segments", Json::array()},
        {"ocr", {{{"frameIndex", 0}, {"timestampMs", 0}, {"text", "外滩 武康路"}}}}});
  must(session, "saveAnalysis", {{"assetId", "asset-video"}, {"kind", "breakdown"}, {"content", "开头三秒给出成品"}});
  must(session, "savePersona", {{"id", "persona-1"}, {"persona", {{"name", "美食博主"}}}});
  must(session, "glossary", {{"wrong", "抖因"}, {"right", "抖音"}});
  must(session, "savePublishDraft",
       {{"id", "draft-1"}, {"platform", "douyin"}, {"title", "早餐"}, {"body", "正文"}, {"tags", {"美食"}},
        {"aiDeclared", true}, {"assetId", "asset-video"}});
  must(session, "job", {{"assetId", "asset-video"}, {"type", "asr_cloud"}, {"key", "k1"}, {"status", "running"}});
  must(session, "saveFeishuConfig",
       {{"mode", "cli"}, {"baseToken", "bascnAbc123XYZ"}, {"assetTableId", "tblAssets1"},
        {"commentTableId", "tblComments1"}});
  session.answer_dialogs("clip");
  must(session, "import");
  // The hot folder is chosen while empty; the clip put there afterwards
  // waits for a scan.
  session.dialogs().set_answer(run / "hot");
  must(session, "hotFolderPick");
  session.answer_dialogs("cancel");
  fs::copy_file(run / "clip.mp4", run / "hot" / "hot.mp4");
  std::ofstream(run / "hot" / "hot.mp4", std::ios::binary | std::ios::app) << "tail";  // another fingerprint
}

// Puts the run folder back as seeded. The copied library is closed once more,
// as the program closes it, so that its start skips the full check as it
// does after any clean close.
void restore() {
  const Scratch& s = scratch();
  fs::remove_all(s.run);
  fs::copy(s.pristine, s.run, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  db::Conn conn = app::open_library_file(s.data());
  db::close_cleanly(conn);
  // The clip has waited in the hot folder long enough to count as written.
  fs::last_write_time(s.run / "hot" / "hot.mp4", fs::file_time_type::clock::now() - std::chrono::hours(1));
}

// The ffmpeg the program uses: the one beside the executable.
fs::path ffmpeg_beside() {
  return fs::read_symlink("/proc/self/exe").parent_path() / "ffmpeg";
}

// ---- the script -------------------------------------------------------------

// One line: an operation with its arguments, or "dialog" with the answer's
// name as a JSON string. Lines whose arguments are not JSON are left out:
// the interface only sends JSON, and the parser is the bridge target's.
struct Call {
  std::string op;
  Json args;
};

std::vector<Call> read_script(std::string_view script) {
  std::vector<Call> calls;
  while (!script.empty() && calls.size() < kMaxCalls) {
    const std::size_t end = std::min(script.find('\n'), script.size());
    const std::string_view line = script.substr(0, end);
    script.remove_prefix(std::min(end + 1, script.size()));
    const std::size_t space = std::min(line.find(' '), line.size());
    const std::string_view op = line.substr(0, space);
    const std::string_view rest = line.substr(std::min(space + 1, line.size()));
    if (op.empty()) continue;
    if (op == "dialog") {
      calls.push_back({"dialog", std::string(rest)});
      continue;
    }
    Json args = Json::object();
    if (!rest.empty()) {
      try {
        args = base::parse_json(rest);
      } catch (const base::Failure&) {
        continue;
      }
    }
    calls.push_back({std::string(op), std::move(args)});
  }
  return calls;
}

std::string write_script(const std::vector<Call>& calls) {
  std::string out;
  for (const Call& c : calls) {
    out += c.op;
    out += ' ';
    // What the interface would send: text that is not UTF-8 cannot be.
    out += c.op == "dialog" && c.args.is_string() ? c.args.get<std::string>()
                                                  : c.args.dump(-1, ' ', false, Json::error_handler_t::replace);
    out += '\n';
  }
  return out;
}

// ---- mutations that keep the script's shape ---------------------------------
// Half the mutations change one piece of the script: a JSON value of one
// call (a string's bytes through libFuzzer's own mutator, so that any byte,
// NUL included, lands inside a string as the interface would escape it; a
// number moved to an edge; a value of another type; a member or an element
// dropped or repeated), or the calls themselves (one repeated, dropped, sent
// to another operation, or a dialog answer put before it). The other half
// are libFuzzer's own byte mutations of the whole script.

using Random = std::minstd_rand;

std::size_t pick(Random& random, std::size_t n) { return n == 0 ? 0 : random() % n; }

void collect(Json& value, std::vector<Json*>& out) {
  out.push_back(&value);
  if (value.is_structured()) {
    for (auto& child : value) collect(child, out);
  }
}

Json other_value(Random& random) {
  switch (pick(random, 9)) {
    case 0: return nullptr;
    case 1: return true;
    case 2: return Json::object();
    case 3: return Json::array();
    case 4: return std::string(1 + pick(random, 3000), 'x');
    case 5: return std::string("\0", 1);
    case 6: return "../../x";
    case 7: return -1;
    default: return "";
  }
}

Json edge_number(Random& random, const Json& value) {
  switch (pick(random, 10)) {
    case 0: return 0;
    case 1: return -1;
    case 2: return std::numeric_limits<std::int64_t>::max();
    case 3: return std::numeric_limits<std::int64_t>::min();
    case 4: return std::numeric_limits<std::uint64_t>::max();
    case 5: return 9007199254740993.0;
    case 6: return 1e308;
    case 7: return -0.0;
    case 8: return 0.5;
    default: {
      // One past the value, wrapping as the two's complement the JSON holds.
      const auto n = value.is_number_integer() ? value.get<std::int64_t>() : 0;
      return static_cast<std::int64_t>(static_cast<std::uint64_t>(n) + 1);
    }
  }
}

// Characters that text rules tend to trip over.
constexpr std::string_view kAwkward[] = {
    {"\0", 1}, "\n", "\t", " ", "%", "'", "\"", "\\", "/", "..", "\u00A0", "\u200B", "\u2028", "\u202E", "\uFEFF",
    "\u0301", "\U0001F600", "\x7F",
};

std::string mutated_bytes(std::string text, Random& random) {
  if (pick(random, 3) == 0) {
    const std::string_view piece = kAwkward[pick(random, std::size(kAwkward))];
    text.insert(pick(random, text.size() + 1), piece);
    return text;
  }
  const std::size_t size = text.size();
  text.resize(size * 2 + 16);
  text.resize(LLVMFuzzerMutate(reinterpret_cast<std::uint8_t*>(text.data()), size, text.size()));
  return text;
}

void mutate_value(Json& value, Random& random) {
  if (pick(random, 6) == 0) {
    value = other_value(random);
  } else if (value.is_string()) {
    value = mutated_bytes(value.get<std::string>(), random);
  } else if (value.is_number()) {
    value = edge_number(random, value);
  } else if (value.is_boolean()) {
    value = !value.get<bool>();
  } else if (value.is_object() && !value.empty()) {
    auto it = std::next(value.begin(), static_cast<std::ptrdiff_t>(pick(random, value.size())));
    if (pick(random, 2) == 0) value.erase(it);
    else value[it.key() + "_"] = *it;
  } else if (value.is_array() && !value.empty()) {
    const std::size_t i = pick(random, value.size());
    if (pick(random, 2) == 0) value.erase(i);
    else value.push_back(value[i]);
  } else {
    value = other_value(random);
  }
}

void mutate(std::vector<Call>& calls, Random& random) {
  Call& call = calls[pick(random, calls.size())];
  switch (pick(random, 8)) {
    case 0:
      if (calls.size() < kMaxCalls) calls.push_back(calls[pick(random, calls.size())]);
      return;
    case 1:
      if (calls.size() > 1) calls.erase(calls.begin() + static_cast<std::ptrdiff_t>(pick(random, calls.size())));
      return;
    case 2: {
      const auto table = app::operations();
      call.op = std::string(table[pick(random, table.size())].name);
      return;
    }
    case 3: {
      static const char* const kAnswers[] = {"cancel", "clip", "folder", "new"};
      if (calls.size() < kMaxCalls) {
        calls.insert(calls.begin() + static_cast<std::ptrdiff_t>(pick(random, calls.size())),
                     Call{"dialog", kAnswers[pick(random, 4)]});
      }
      return;
    }
    default: {
      if (call.op == "dialog") return;
      std::vector<Json*> values;
      collect(call.args, values);
      mutate_value(*values[pick(random, values.size())], random);
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern = (fs::temp_directory_path() / "marrowlake-fuzz-ops-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) fault("no scratch folder");
  Scratch& s = scratch();
  s.root = pattern;
  s.run = s.root / "run";
  s.pristine = s.root / "pristine";
  std::atexit(remove_scratch);

  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"}) {
    ::unsetenv(name);
  }
  const std::string fake_cli = std::string(MARROWLAKE_SOURCE_DIR) + "/tests/feishu/fake";
  ::setenv("PATH", (fake_cli + ":/usr/bin:/bin").c_str(), 1);
  ::setenv("HOME", (s.root / "home").c_str(), 1);
  ::setenv("FAKE_LARK_DIR", (s.run / "lark").c_str(), 1);

  fs::create_directories(s.run);
  seed(ffmpeg_beside());
  fs::copy(s.run, s.pristine, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  g_verbose = std::getenv("MARROWLAKE_FUZZ_VERBOSE") != nullptr;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<Call> calls = read_script({reinterpret_cast<const char*>(data), size});
  if (calls.empty()) return 0;

  restore();
  Session session;
  for (const Call& c : calls) {
    if (c.op == "dialog") session.answer_dialogs(c.args.is_string() ? c.args.get<std::string>() : "");
    else session.call(c.op, c.args);
  }
  return 0;
}

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned int seed) {
  std::minstd_rand random(seed);
  std::vector<Call> calls = read_script({reinterpret_cast<const char*>(data), size});
  if (calls.empty() || random() % 2 == 0) return LLVMFuzzerMutate(data, size, max_size);
  mutate(calls, random);
  const std::string script = write_script(calls);
  if (script.size() > max_size) return LLVMFuzzerMutate(data, size, max_size);
  std::copy(script.begin(), script.end(), data);
  return script.size();
}
