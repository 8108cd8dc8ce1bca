// Everything the set-up hook does that needs no window: data folder, library,
// bridge, ffmpeg path, App, background workers. The GTK shell and the
// headless runner both start the program through here.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "app/app.h"

namespace app {

struct Started {
  std::shared_ptr<App> app;
  // Starts the bridge workers and the hot-folder watcher; returns at once.
  std::function<void()> start_workers;
};

// Where the bridge listens: the program's own ports; any free loopback port
// (tests running side by side); or nowhere (a one-shot tool that serves no
// extension, whose snapshot then reports port 0).
enum class BridgePorts { Program, AnyFree, None };

// Steps 2–7 of the set-up hook for a chosen data folder: create it, open and
// initialise the library with "media" as the default media folder, bind the
// bridge, find ffmpeg, build App. Fails with the first failing step's message.
Started start_library(const std::filesystem::path& data_dir, BridgePorts ports = BridgePorts::Program);

// Closes the library as the program ends: waits for the operation holding it,
// closes the connection (recording a clean close for the next start's
// integrity check) and leaves the lock failing with "Database unavailable"
// for any worker still running. Never throws.
void close_library(App& app);

}  // namespace app
