// The crash test: `marrowlake-ops DIR serve` killed with SIGKILL at random
// moments while clients post captures and media streams (sized and chunked,
// some cut off). After every restart: the library passes SQLite's integrity
// check, every capture that was answered is there, every stream that was
// answered is stored whole, nothing cut off is stored, and the media folder
// holds no file that no row references.
//
//   crash BUILD_DIR [ROUNDS]
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge_fixture.h"
#include "bridge/pairing.h"
#include "db/init.h"
#include "db/sqlite.h"

// Runs a real server through repeated kill rounds and compares its library with what the clients
// were told. main makes one data folder and one pairing token; a round then starts the server,
// checks what the previous kill left, lets four client threads send requests, kills the server and
// joins the threads. The threads share one Answers object whose lists grow over the whole run, so
// a late check still covers the first round's answers. check comes after start has returned, so it
// reads a library that a new server has already opened. The first mismatch ends the program
// through die.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using bridgetest::Client;
using bridgetest::Headers;
using Clock = std::chrono::steady_clock;

// std::exit does not unwind main, so the removal at its end is not reached and the temporary
// folder stays for a look at the library.
[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "crash: %s\n", message.c_str());
  std::exit(1);
}

// start fills both fields. kill_now needs the pid of a successful spawn, because kill() reads -1
// as every process the caller may signal.
struct Serve {
  pid_t pid = -1;
  std::uint16_t port = 0;
};

// Starts `serve` and waits for the port it prints.
Serve start(const fs::path& ops, const fs::path& data) {
  int out[2];
  if (::pipe(out) != 0) die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> args = {ops.string(), data.string(), "serve"};
  // posix_spawn wants writable, null-terminated pointers. They point into args, so args must not
  // change or go away before the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Serve s;
  if (::posix_spawn(&s.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) die("spawn serve");
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buf[256];
  // The line may arrive in pieces, so reading goes on to the newline. The parent closed its own
  // write end above; otherwise a child that exits without printing would leave read() waiting
  // instead of returning 0.
  while (text.find('\n') == std::string::npos) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) die("serve printed no port (it refused to start?)");
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (std::sscanf(text.c_str(), "port %hu", &s.port) != 1) die("serve said: " + text);
  return s;
}

// SIGKILL cannot be caught, so the server gets no chance to flush or close. waitpid reaps it,
// which means the process is gone before the next start opens the same folder.
void kill_now(Serve& s) {
  ::kill(s.pid, SIGKILL);
  int status = 0;
  ::waitpid(s.pid, &status, 0);
}

struct Stream {
  std::string work;
  // The full body length, also for a cut stream that sends half of it.
  std::size_t size;
  bool chunked;
  bool cut;  // the client stops before the end and closes
};

// What the clients were told, across rounds.
struct Answers {
  // Guards the three lists, which the client threads append to and check reads.
  std::mutex mutex;
  std::vector<std::string> captures;
  std::vector<Stream> stored;
  std::vector<Stream> cut;
};

std::string stream_request(const Stream& s, std::uint16_t port, const std::string& token) {
  std::string head = "POST /bridge/v1/media/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nOrigin: chrome-extension://" + bridgetest::kExtension + "\r\nX-Bridge-Token: " + token +
                     "\r\nX-Platform: douyin\r\nX-Work-Id: " + s.work +
                     "\r\nX-Media-Index: 0\r\nX-Content-Mime: video/mp4\r\n";
  std::string body(s.size, static_cast<char>('a' + s.size % 26));
  // A cut request still announces the full size, or lacks the closing zero chunk, so the server
  // can tell it is incomplete: a size of 1001 sends 500 bytes.
  std::size_t sent = s.cut ? s.size / 2 : s.size;
  if (!s.chunked) return head + "Content-Length: " + std::to_string(s.size) + "\r\n\r\n" + body.substr(0, sent);
  std::string out = head + "Transfer-Encoding: chunked\r\n\r\n";
  constexpr std::size_t kChunk = 65536;
  for (std::size_t at = 0; at < sent; at += kChunk) {
    std::size_t n = std::min(kChunk, sent - at);
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
    out += size_line + body.substr(at, n) + "\r\n";
  }
  if (!s.cut) out += "0\r\n\r\n";
  return out;
}

// Sends requests one after another until stop is set, about two captures to each stream. An answer
// is recorded only when the reply is complete with status 200, so a request broken by the kill
// promises nothing to check.
void client(std::uint16_t port, const std::string& token, int seed, std::atomic<bool>& stop, Answers& answers) {
  std::mt19937 random(seed);
  int n = 0;
  while (!stop) {
    ++n;
    try {
      if (random() % 3 != 0) {
        Headers h = {{"Host", "127.0.0.1:" + std::to_string(port)},
                     {"Origin", std::string("chrome-extension://") + bridgetest::kExtension},
                     {"X-Bridge-Token", token}};
        std::string body = base::dump_json(bridgetest::envelope(
            {{"rawPayload", {{"marker", std::to_string(seed) + "-" + std::to_string(n)}}}}));
        Client c(port);
        c.send(bridgetest::request_text("POST", "/bridge/v1/capture", h, body));
        auto r = bridgetest::parse_response(c.read_all());
        if (r.complete && r.status == 200) {
          std::lock_guard lock(answers.mutex);
          answers.captures.push_back(r.json()["id"]);
        }
      } else {
        // Sizes run from 1000 to 3146727 bytes, and about one stream in four is cut. The seed in
        // the work id keeps it unique across threads and rounds, which the lookup in check relies
        // on.
        Stream s{std::to_string(seed) + "w" + std::to_string(n), 1000 + random() % (3u << 20), random() % 2 == 0,
                 random() % 4 == 0};
        Client c(port);
        c.send(stream_request(s, port, token));
        if (s.cut) {
          c.done_sending();
          c.read_all();
          // Recorded whatever the reply was: no answer may make half a body count as stored.
          std::lock_guard lock(answers.mutex);
          answers.cut.push_back(s);
          continue;
        }
        auto r = bridgetest::parse_response(c.read_all());
        if (r.complete && r.status == 200) {
          std::lock_guard lock(answers.mutex);
          answers.stored.push_back(s);
        }
      }
    } catch (const std::exception&) {
      // The server died under this request.
    }
  }
}

void check(const fs::path& data, Answers& answers, int round) {
  db::Conn conn = db::Conn::open((data / "marrowlake.sqlite3").string());
  auto where = "after kill " + std::to_string(round) + ": ";
  if (conn.one("PRAGMA integrity_check").text(0) != "ok") die(where + "integrity check failed");
  std::lock_guard lock(answers.mutex);
  for (const auto& id : answers.captures) {
    if (conn.one("SELECT count(*) FROM captures WHERE id=?", id).integer(0) != 1) die(where + "capture lost " + id);
  }
  for (const auto& s : answers.stored) {
    auto stmt = conn.prepare("SELECT path FROM media WHERE platform='douyin' AND work_id=? AND idx=0");
    stmt.bind(1, s.work);
    if (!stmt.step()) die(where + "stream lost " + s.work);
    std::error_code ec;
    // With the error code a missing file is reported as a broken stream instead of throwing.
    auto size = fs::file_size(stmt.text(0), ec);
    if (ec || size != s.size) die(where + "stream " + s.work + " is not whole");
  }
  for (const auto& s : answers.cut) {
    if (conn.one("SELECT count(*) FROM media WHERE work_id=?", s.work).integer(0) != 0)
      die(where + "a cut-off stream was stored " + s.work);
  }
  std::set<std::string> referenced;
  {
    auto stmt = conn.prepare("SELECT path FROM asset_files");
    while (stmt.step()) referenced.insert(stmt.text(0));
  }
  // Paths are compared as plain strings, hence the canonical folder. Anything directly in the
  // folder counts, a subfolder too.
  for (const auto& entry : fs::directory_iterator(fs::canonical(data / "media"))) {
    if (!referenced.count(entry.path().string())) die(where + "orphan file " + entry.path().string());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: crash BUILD_DIR [ROUNDS]");
  const fs::path ops = fs::path(argv[1]) / "marrowlake-ops";
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 30;
  // mkdtemp replaces the X's in place, so pattern holds the real path afterwards.
  std::string pattern = (fs::temp_directory_path() / "marrowlake-crash-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) die("mkdtemp");
  const fs::path dir = pattern, data = dir / "data";

  std::string token;
  {
    // Pairing is committed and the connection closed at the end of this block, before the first
    // server opens the file.
    db::Conn conn = app::open_library_file(data);
    db::init(conn, data / "media");
    db::Tx tx(conn);
    token = bridge::pair(conn, bridgetest::kExtension).get<std::string>();
    tx.commit();
  }

  Answers answers;
  std::mt19937 random(std::random_device{}());
  auto started = Clock::now();
  for (int round = 1; round <= rounds; ++round) {
    Serve serve = start(ops, data);
    if (round > 1) check(data, answers, round - 1);
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
      // Seeds are 10 to 13 in round 1, 20 to 23 in round 2, so no two threads share one.
      clients.emplace_back(client, serve.port, token, round * 10 + c, std::ref(stop), std::ref(answers));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 600));
    // The kill comes before stop, so that clients are still sending when the server dies. Joining
    // them then keeps old requests out of the next round.
    kill_now(serve);
    stop = true;
    for (auto& t : clients) t.join();
  }
  // The last kill has no following round, so one more start is needed before its result can be
  // checked.
  Serve last = start(ops, data);
  check(data, answers, rounds);
  kill_now(last);
  std::printf("crash: %d kills; %zu captures and %zu streams answered, %zu streams cut off; all checks held "
              "(%.1f s)\n",
              rounds, answers.captures.size(), answers.stored.size(), answers.cut.size(),
              std::chrono::duration<double>(Clock::now() - started).count());
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
