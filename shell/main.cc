// The desktop program: one window showing the embedded interface.
//
// Start-up: the proxy variables leave the environment, the shell's context
// is built on its own 8 MiB thread, GTK starts, and once the event loop runs
// the set-up hook opens the window "main" and, on a thread beside it, the
// library and the background workers; commands wait until the library is
// open. Closing the window ends the process.
#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>

#include "base/config.h"
#include "cloud_credential.h"
#include "context.h"
#include "gtk/desktop.h"
#include "gtk/shell_handle.h"
#include "app/app.h"
#include "main/startup.h"
#include "platform/desktop_opener.h"
#include "permissions.h"
#include "platform/folders.h"
#include "program_commands.h"
#ifdef MARROWLAKE_AUTOMATION
#include "gtk/automation.h"
#endif

namespace shell {
EmbeddedAssetTable embedded_assets();
}

namespace {

constexpr std::size_t kThreadStack = 8 * 1024 * 1024;

// A thread with an 8 MiB stack, the main thread's usual size.
bool start_thread(pthread_t& thread, void* (*body)(void*), void* data) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kThreadStack);
  const bool started = pthread_create(&thread, &attr, body, data) == 0;
  pthread_attr_destroy(&attr);
  return started;
}

struct ContextJob {
  std::optional<shell::ShellContext> context;
  std::string failure;
};

void* build_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->context = shell::context(shell::embedded_assets());
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown failure";
  }
  return nullptr;
}

[[noreturn]] void startup_failed(const std::string& message) {
  std::cerr << "Marrowlake startup: " << message << std::endl;
  std::_Exit(101);
}

std::filesystem::path executable_dir() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path() : self.parent_path();
}

struct Program {
  shell::ShellContext* context = nullptr;
  shell::GtkShellHandle* handle = nullptr;
  shell::Desktop* desktop = nullptr;
  GtkWindow* window = nullptr;    // the dialogs' parent, once it exists
  std::shared_ptr<app::App> app;  // set once the library is open
  bool opened = false;
  std::mutex mutex;
  std::condition_variable library_open;

  // The library, waiting while it is being opened. A library that cannot
  // open ends the program, so the wait always ends.
  std::shared_ptr<app::App> wait_for_app() {
    std::unique_lock lock(mutex);
    library_open.wait(lock, [this] { return app != nullptr; });
    return app;
  }
};

// Opens the library and starts the background workers; the first failing
// step ends the program with its message.
void* open_library(void* data) {
  auto* program = static_cast<Program*>(data);
  try {
    auto data_dir = app::choose_data_dir(program->context->config.identity.identifier);
    app::Started started = app::start_library(data_dir);
    {
      std::lock_guard lock(program->mutex);
      program->app = started.app;
    }
    program->library_open.notify_all();
    started.start_workers();
  } catch (const std::exception& failure) {
    // On this thread an escaping exception would end the program without a word.
    startup_failed(failure.what());
  }
  return nullptr;
}

// Opens the window and, on a thread of its own, the library, once: the web
// process starts and loads the interface while the library opens, and the
// interface's first commands wait for it.
void open_window(Program* program) {
  if (program->opened) return;
  program->opened = true;
  pthread_t thread;
  if (!start_thread(thread, open_library, program)) startup_failed("cannot start the library thread");
  pthread_detach(thread);
  program->desktop->open_main_window();
  program->window = program->desktop->window();
  g_signal_connect(program->desktop->window(), "destroy", G_CALLBACK(gtk_main_quit), nullptr);
}

// The set-up hook, run once the event loop runs.
gboolean setup(gpointer data) {
  open_window(static_cast<Program*>(data));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"})
    unsetenv(name);

  ContextJob job;
  pthread_t thread;
  if (!start_thread(thread, build_context, &job)) {
    std::cerr << "Marrowlake: cannot start the configuration thread" << std::endl;
    std::abort();
  }
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::cerr << "Marrowlake: building the application configuration failed: " << job.failure << std::endl;
    return 101;
  }
  shell::ShellContext& context = *job.context;

  shell::choose_rendering();
  if (!gtk_init_check(&argc, &argv)) startup_failed("cannot open the display");
#ifdef MARROWLAKE_AUTOMATION
  const bool automation = shell::automation_requested(argc, argv);
#else
  const bool automation = false;
#endif

  const auto& identity = context.config.identity;
  Program program;
  program.context = &context;
  shell::GtkShellHandle handle(&program.window, std::make_unique<platform::DesktopOpener>(),
                               executable_dir() / "resources", platform::app_local_data_dir(identity.identifier));
  program.handle = &handle;

  shell::DesktopOptions options;
  options.program = shell::program_commands(
      [&program] { return program.wait_for_app(); },
      handle);
  options.asset_allowed = [&handle](const std::filesystem::path& file) { return handle.scope().allowed(file); };
  options.web_data_dir = platform::app_local_data_dir(identity.identifier) / "webview";
  const std::string cloud_origin = config::text("/packager/cloudApiOrigin");
  options.http.credential_host = shell::origin_host(cloud_origin);
  options.http.credential = shell::secret_service_credential(cloud_origin);
  options.controlled_by_automation = automation;
#ifdef MARROWLAKE_AUTOMATION
  shell::use_cloud_double(argc, argv,
                          {options.http.credential_host, shell::origin_host(config::text("/packager/uploadBucketOrigin"))},
                          options.http);
#endif
  shell::Desktop desktop(context, std::move(options));
  program.desktop = &desktop;
#ifdef MARROWLAKE_AUTOMATION
  if (automation)
    shell::allow_automation(desktop.web_context(), identity, [&program] {
      open_window(&program);
      return program.desktop->view();
    });
#endif
  g_idle_add(setup, &program);
  gtk_main();
  // Threads are not joined, children not waited for; committed transactions
  // are already safe on disk. The library is closed cleanly, so the next
  // start need not read it through.
  std::shared_ptr<app::App> opened;
  {
    std::lock_guard lock(program.mutex);
    opened = program.app;
  }
  if (opened) app::close_library(*opened);
  std::fflush(nullptr);
  _exit(0);
}
