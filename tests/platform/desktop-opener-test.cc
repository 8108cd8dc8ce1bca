// The desktop opener with a stand-in opener program and a stand-in file
// manager on the session bus: the target travels as one argument, children
// are reaped, and a file is shown over D-Bus or else its folder is opened.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/error.h"
#include "platform/desktop_opener.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) { return testsupport::read_file(path); }

// Waits (bounded) for a condition that a child brings about.
template <typename F>
bool eventually(F&& done) {
  // Up to 1,000 tries 10 ms apart, about ten seconds. The check after the loop catches a condition
  // that came true during the last sleep.
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Our children that have ended but were not waited for.
int zombie_children() {
  // Walks /proc and counts the processes whose parent is this one and whose state is Z, which is
  // how an ended child looks until it is waited for.
  int count = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string pid = entry.path().filename().string();
    // Only the entries named by digits alone are processes; others, such as "meminfo", are passed
    // over.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // Any process on the machine may end between the listing and the read.
    std::string stat;
    try {
      stat = read(entry.path() / "stat");
    } catch (const std::exception&) {
      continue;
    }
    // The line reads "pid (name) state ppid ...", and the name may itself contain spaces and
    // brackets, so the last ")" is the reliable anchor. In "42 (a) b) Z 7" the state Z is two
    // characters after it and the parent 7 starts four after it.
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    char state = stat[close + 2];
    long ppid = std::strtol(stat.c_str() + close + 4, nullptr, 10);
    if (ppid == ::getpid() && state == 'Z') ++count;
  }
  return count;
}

// Runs the opener against a shell script that records how it was called. `opener` builds a fresh
// one for each call, pointed at that script and at a bus name that is unowned unless the test
// supplies a file manager.
class DesktopOpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "marrowlake-opener-XXXXXX").string();
    // mkdtemp writes the final name into `pattern`, which is why `dir` is set only afterwards.
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    dir = pattern;
    // Records its arguments, one per line after their count, then exits
    // with the status in the file "status" (0 when absent).
    script = dir / "opener";
    // The record is written to a temporary name and then moved, so a test that sees "calls" can
    // read it whole. The move also takes the temporary file away, so each run starts a new record
    // and "calls" describes only the latest one.
    std::ofstream(script) << "#!/bin/sh\n"
                             "out=\"$(dirname \"$0\")/calls\"\n"
                             "{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; } >> \"$out.tmp\"\n"
                             "mv \"$out.tmp\" \"$out\"\n"
                             "exit \"$(cat \"$(dirname \"$0\")/status\" 2>/dev/null || echo 0)\"\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(dir); }

  platform::DesktopOpener opener(std::string file_manager = "") {
    platform::DesktopOpener::Options options;
    options.program = script;
    // A name nobody owns unless a test stands in for the file manager.
    options.file_manager = file_manager.empty() ? "org.marrowlake.Test.Nobody" + std::to_string(::getpid())
                                                : file_manager;
    return platform::DesktopOpener(options);
  }
  std::string calls() { return read(dir / "calls"); }

  fs::path dir, script;
};

TEST_F(DesktopOpenerTest, OpensWithTheTargetAsOneArgumentAndReapsTheChild) {
  // The address holds characters that a shell would act on: "&", ";" and a command substitution. A
  // recorded count of 1 followed by the unchanged text shows that it was handed over directly as
  // one argument.
  const std::string target = "https://www.douyin.com/video/1?a=1&b=$(touch pwned);x";
  opener().open(target);
  ASSERT_TRUE(eventually([&] { return fs::exists(dir / "calls"); }));
  EXPECT_EQ(calls(), "1\n" + target + "\n");
  // Polled, because the script writes its record before it exits and the child may still be ending
  // at this point.
  EXPECT_TRUE(eventually([] { return zombie_children() == 0; }));
  EXPECT_FALSE(fs::exists(dir / "pwned"));
}

TEST_F(DesktopOpenerTest, AnOpenerThatCannotStartIsTheSystemsError) {
  platform::DesktopOpener::Options options;
  options.program = dir / "missing";
  try {
    platform::DesktopOpener(options).open("https://www.douyin.com/");
    ADD_FAILURE() << "started";
  } catch (const base::Failure& f) {
    // ENOENT comes from trying to start the program, so the failure has to reach the caller of
    // `open` and not get lost in the child.
    EXPECT_EQ(f.what(), std::system_category().message(ENOENT));
  }
  // Now the file exists but has no execute permission, a second way in which starting can fail.
  fs::permissions(script, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_THROW(opener().open("https://www.douyin.com/"), base::Failure);
}

TEST_F(DesktopOpenerTest, WithoutAFileManagerRevealOpensTheFolderAndWaits) {
  std::ofstream(dir / "clip.mp4") << "x";
  // No one owns the bus name, so showing the file is impossible and its folder is passed to the
  // script instead.
  opener().reveal(dir / "clip.mp4");
  // Already there: reveal waited for the opener.
  EXPECT_EQ(calls(), "1\n" + dir.string() + "\n");
  EXPECT_EQ(zombie_children(), 0);

  // Makes the script exit with 3. It still starts and records its call, so the failure below can
  // only come from its exit status.
  std::ofstream(dir / "status") << "3";
  try {
    opener().reveal(dir / "clip.mp4");
    ADD_FAILURE() << "no failure";
  } catch (const base::Failure& f) {
    EXPECT_STREQ(f.what(), "无法打开所在位置");
  }
}

// Owns a name on the session bus and answers ShowItems like a file manager.
class FakeFileManager {
 public:
  explicit FakeFileManager(std::string name) : name_(std::move(name)) {
    // Started in the body and not in the initialiser list, because the mutex and the condition
    // variable are declared after `thread_` and must exist before the thread uses them.
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    // When the constructor returns, the attempt to get the name is over, so `owned()` is final and
    // `loop_` is set for the destructor.
    ready_cv_.wait(lock, [&] { return ready_; });
  }
  ~FakeFileManager() {
    // Without the name the thread never ran its loop and has let it go.
    if (owned_) g_main_loop_quit(loop_);
    // The thread uses the other members until it ends, so it has to be joined before they are
    // destroyed.
    thread_.join();
  }
  bool owned() const { return owned_; }
  std::vector<std::string> shown() {
    // Calls are recorded on the bus thread while the test reads from its own.
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto* fm = static_cast<FakeFileManager*>(self);
    if (g_strcmp0(method, "ShowItems") == 0) {
      GVariant* uris = g_variant_get_child_value(parameters, 0);
      gsize n = 0;
      const gchar** items = g_variant_get_strv(uris, &n);
      std::lock_guard lock(fm->mutex_);
      for (gsize i = 0; i < n; ++i) fm->shown_.push_back(items[i]);
      // Only the array belongs to this function; the strings in it belong to `uris`. They are
      // copied into `shown_` first, and `uris` is released last.
      g_free(items);
      g_variant_unref(uris);
    }
    // Answered only after the items are recorded, so a caller that waits for the reply finds them
    // in `shown_` afterwards.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void run() {
    GMainContext* context = g_main_context_new();
    // Calls to an object are delivered in the context that was the thread's default when it was
    // registered. Pushing this one first makes them arrive in the loop run below.
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    GDBusConnection* bus = nullptr;
    guint object = 0;
    if (gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error)) {
      bus = g_dbus_connection_new_for_address_sync(
          address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      g_free(address);
    }
    g_clear_error(&error);
    if (bus) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
          "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
          "<arg type='as' name='uris' direction='in'/><arg type='s' name='startup' direction='in'/>"
          "</method></interface></node>",
          nullptr);
      static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
      // Registered before the name is requested, so that nobody can reach the name while the
      // object behind it is missing.
      object = g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable,
                                                 this, nullptr, nullptr);
      g_dbus_node_info_unref(node);
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", name_.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          -1, nullptr, nullptr);
      if (reply) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        // 1 is the bus's answer for having become the owner. As the request does not queue, a name
        // that is already taken leaves `owned_` false.
        owned_ = result == 1;
        g_variant_unref(reply);
      }
    }
    loop_ = g_main_loop_new(context, FALSE);
    {
      // `owned_` and `loop_` are written before the flag is set under the lock, so the constructor
      // sees both once it wakes.
      std::lock_guard lock(mutex_);
      ready_ = true;
    }
    ready_cv_.notify_all();
    if (owned_) g_main_loop_run(loop_);
    if (bus) {
      if (object) g_dbus_connection_unregister_object(bus, object);
      // The connection is closed while its context still exists; the loop and the context are
      // released after it.
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::string name_;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  bool owned_ = false;
  std::mutex mutex_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  std::vector<std::string> shown_;
};

TEST_F(DesktopOpenerTest, AFileManagerOnTheSessionBusShowsTheFileSelected) {
  // The process id keeps test programs that run at the same time from competing for one name.
  std::string name = "org.marrowlake.Test.FileManager" + std::to_string(::getpid());
  FakeFileManager fm(name);
  if (!fm.owned()) GTEST_SKIP() << "no session bus";
  fs::path file = dir / "片段 1.mp4";
  std::ofstream(file) << "x";
  opener(name).reveal(file);
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  // Compared right after `reveal` returns, without polling, so this also expects `reveal` to have
  // waited for the file manager's answer.
  EXPECT_EQ(fm.shown(), std::vector<std::string>{uri});
  g_free(uri);
  EXPECT_FALSE(fs::exists(dir / "calls"));  // no folder opened besides
}

}  // namespace
