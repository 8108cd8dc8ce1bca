/*
 * Opens the library, binds the bridge and builds the shared App, but leaves the workers to a
 * closure the caller runs later. At the end, close_library poisons the guard before closing the
 * connection.
 */
#include "main/startup.h"

#include "base/error.h"
#include "bridge/server.h"
#include "db/init.h"
#include "hotfolder/hotfolder.h"

namespace app {

Started start_library(const std::filesystem::path& data_dir, BridgePorts ports) {
  create_data_dir(data_dir);
  db::Conn conn = db::open_library(library_file(data_dir), data_dir / "media");
  bridge::Bound listener;
  if (ports == BridgePorts::Program) {
    listener = bridge::bind();
  } else if (ports == BridgePorts::AnyFree) {
    // Port 0 lets the system choose; the port actually bound is read back from listener below.
    static constexpr std::uint16_t kAnyPort[] = {0};
    listener = bridge::bind(kAnyPort);
  }
  std::uint16_t port = listener.port;
  auto ffmpeg = ffmpeg_beside_executable();
  auto shared = std::make_shared<App>(ffmpeg, std::move(conn), port);
  // The closure shares ownership of App. Without a bridge, server is empty and only the hot-folder
  // watcher starts.
  Started started{shared, [shared, server = listener.server] {
                     if (server) bridge::start(server, shared);
                     hotfolder::start(shared);
                   }};
  return started;
}

void close_library(App& app) {
  try {
    auto guard = app.db();
    guard.poison();
    db::close_cleanly(*guard);
  } catch (const base::Failure&) {
    // Already unavailable: a bug poisoned it, and the next start checks the file.
  }
}

}  // namespace app
