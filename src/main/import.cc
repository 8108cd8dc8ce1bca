#include "main/import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/error.h"
#include "base/fd.h"
#include "base/text.h"
#include "base/uuid.h"
#include "bridge/store_stream.h"
#include "db/assets.h"
#include "db/settings.h"
#include "media/managed.h"

namespace app {
namespace {

constexpr const char* kLocalCollection = "本地素材";

// Bytes that are not valid UTF-8 become the replacement character.
std::string lossy_utf8(std::string_view bytes) {
  if (base::valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  for (std::size_t pos = 0; pos < bytes.size();) base::append_utf8(out, base::next_code_point(bytes, pos));
  return out;
}

// The picked name's last extension without the dot, ASCII letters lowered;
// none, or one that is not valid UTF-8, gives the empty text.
std::string lowered_extension(const std::filesystem::path& file) {
  std::string ext = file.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  if (!base::valid_utf8(ext)) return {};
  return base::ascii_lower(ext);
}

}  // namespace

platform::FileFilter import_filter() {
  return {"媒体", {"mp4", "mov", "m4v", "mkv", "webm", "mp3", "wav", "m4a", "png", "jpeg", "jpg", "webp"}};
}

std::string import_content_type(std::string_view ext) {
  if (ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "webp") return "image_note";
  if (ext == "mp3" || ext == "wav" || ext == "m4a") return "audio";
  return "video";
}

base::Json import_file(App& app, platform::Dialogs& dialogs) {
  auto picked = dialogs.open_file(import_filter());
  if (!picked) return nullptr;

  const std::string ext = lowered_extension(*picked);
  const auto folder = app.cache();

  // Non-blocking, so a FIFO or a device cannot hang the open; only a
  // regular file is imported.
  int raw = ::open(picked->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (raw < 0) base::fail_os(errno);
  base::Fd source(raw);
  struct stat info {};
  if (::fstat(source.get(), &info) != 0) base::fail_os(errno);
  if (!S_ISREG(info.st_mode)) base::fail("Not a regular file");
  int flags = ::fcntl(source.get(), F_GETFL);
  if (flags >= 0) ::fcntl(source.get(), F_SETFL, flags & ~O_NONBLOCK);

  // The size read now is the limit: a file that grows while it is copied
  // is refused rather than stored half-way.
  auto staged =
      bridge::store_stream(bridge::fd_reader(source.get()), folder, ext, static_cast<std::uint64_t>(info.st_size));

  auto guard = app.db();
  const auto stored = staged.place(*guard);
  try {
  db::Tx tx(*guard);
  const std::string id = base::uid();
  const base::Json input = {
      {"id", id},
      {"workId", id},
      {"collectionId", kLocalCollection},
      {"platform", "local"},
      {"isPublicWork", false},
      {"contentType", import_content_type(ext)},
      {"captureLayer", "L3_LOCAL_IMPORT"},
      {"sourceScene", "local_upload"},
      {"title", lossy_utf8(picked->stem().string())},
  };
  db::asset(*guard, input);
  guard->run("INSERT INTO media VALUES('local',?,0,?)", id, stored.string());
  media::claim(*guard, stored);
  base::Json doc = guard->one("SELECT doc FROM asset_documents WHERE id=?", id).json(0);
  tx.commit();
  return doc;
  } catch (...) {
    // The file is still queued: let the clean-up take it now (or at the next
    // start, when this fails too).
    try {
      db::clean_files(*guard);
    } catch (...) {
    }
    throw;
  }
}

}  // namespace app
