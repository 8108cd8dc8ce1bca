#include "platform/desktop_opener.h"

#include <fcntl.h>
#include <features.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "base/error.h"

extern char** environ;

namespace platform {
namespace {

constexpr const char* kRevealFailed = "无法打开所在位置";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";
constexpr const char* kFileManagerInterface = "org.freedesktop.FileManager1";

void check(int err) {
  if (err != 0) base::fail_os(err);
}

// Starts `program target` with nothing of ours but the environment: standard
// input and output on /dev/null, no other descriptor, default signal
// handling, and a session of its own so that what it opens outlives us.
pid_t start(const std::filesystem::path& program, const std::string& target) {
  posix_spawn_file_actions_t actions;
  check(posix_spawn_file_actions_init(&actions));
  posix_spawnattr_t attr;
  if (int err = posix_spawnattr_init(&attr)) {
    posix_spawn_file_actions_destroy(&actions);
    base::fail_os(err);
  }
  int err = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!err) err = posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
  if (!err) err = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (!err) err = posix_spawnattr_setsigmask(&attr, &none);
  if (!err) err = posix_spawnattr_setsigdefault(&attr, &all);
  if (!err) err = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  if (!err) {
    std::string path = program.string();
    char* argv[] = {path.data(), const_cast<char*>(target.c_str()), nullptr};
    err = posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  check(err);
  return pid;
}

// Waits for the child; its exit status, or -1 when a signal ended it.
int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void reap_later(pid_t pid) {
  try {
    std::thread([pid] { wait_for(pid); }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: wait here rather than leave a zombie behind.
    wait_for(pid);
  }
}

// ShowItems on the session bus; whether a file manager took the request.
bool show_items(const std::string& bus_name, const std::filesystem::path& file) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, &error);
  if (!uri) {
    g_clear_error(&error);
    g_object_unref(bus);
    return false;
  }
  const gchar* uris[] = {uri, nullptr};
  GVariant* items[] = {g_variant_new_strv(uris, 1), g_variant_new_string("")};
  GVariant* reply = g_dbus_connection_call_sync(bus, bus_name.c_str(), kFileManagerPath, kFileManagerInterface,
                                                "ShowItems", g_variant_new_tuple(items, 2), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  g_free(uri);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

}  // namespace

void DesktopOpener::open(const std::string& target) { reap_later(start(options_.program, target)); }

void DesktopOpener::reveal(const std::filesystem::path& file) {
  if (show_items(options_.file_manager, file)) return;
  auto folder = file.parent_path();
  if (folder.empty()) folder = ".";
  if (wait_for(start(options_.program, folder.string())) != 0) base::fail(kRevealFailed);
}

}  // namespace platform
