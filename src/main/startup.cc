#include "main/startup.h"

#include "db/init.h"

namespace app {

Started start_library(const std::filesystem::path& data_dir) {
  db::Conn conn = open_library_file(data_dir);
  db::init(conn, data_dir / "media");
  std::uint16_t port = 0;
  auto ffmpeg = ffmpeg_beside_executable();
  auto shared = std::make_shared<App>(ffmpeg, std::move(conn), port);
  Started started{shared, [] {}};
  return started;
}

}  // namespace app
