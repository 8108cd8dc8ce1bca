// The read_media command: managed files only, at most 50 MiB, read through
// the checked path.
#include <unistd.h>

#include "library_fixture.h"
#include "main/read_media.h"

namespace {

using testlib::Json;
using testlib::Library;
namespace fs = std::filesystem;

using ReadMedia = Library;

// Creates an empty file and then extends it, which fills it with zero bytes without writing them
// out. The stream is a temporary that closes before resize_file, which needs the file to exist.
fs::path sized(const fs::path& path, std::uintmax_t size) {
  std::ofstream(path, std::ios::binary) << "";
  fs::resize_file(path, size);
  return path;
}

TEST_F(ReadMedia, ReturnsTheBytesOfAManagedFile) {
  // The length is given because the leading NUL would otherwise end the literal and leave an empty
  // string.
  std::string bytes("\x00\x01 binary \xff", 11);
  auto file = managed_file("mp3", bytes);
  EXPECT_EQ(app::read_media(app(), file), bytes);

  auto answer = app::run_read_media(app(), {{"path", file.string()}});
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.bytes, bytes);
}

// The limit is inclusive: a file of exactly kReadMediaLimit bytes is read whole, and one byte more
// is refused.
TEST_F(ReadMedia, TheLimitIsFiftyMebibytes) {
  auto exact = sized(media_dir() / (base::uid() + ".mp4"), app::kReadMediaLimit);
  EXPECT_EQ(app::read_media(app(), exact).size(), app::kReadMediaLimit);

  auto over = sized(media_dir() / (base::uid() + ".mp4"), app::kReadMediaLimit + 1);
  auto answer = app::run_read_media(app(), {{"path", over.string()}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.message, "File exceeds IPC limit");
}

TEST_F(ReadMedia, RefusesWhatIsNotAManagedFile) {
  auto outside = scratch() / (base::uid() + ".mp4");
  std::ofstream(outside) << "secret";
  auto in_media_dir = media_dir() / "notes.mp4";
  std::ofstream(in_media_dir) << "x";
  auto link = media_dir() / (base::uid() + ".mp4");
  fs::create_symlink(outside, link);

  // In order: a UUID name outside the folder, a plain name inside it, a UUID-named link leading
  // out, and a UUID name with no file.
  for (const auto& path : {outside, in_media_dir, link, media_dir() / (base::uid() + ".mp4")}) {
    auto answer = app::run_read_media(app(), {{"path", path.string()}});
    EXPECT_FALSE(answer.ok) << path;
    EXPECT_NE(answer.message, "") << path;
    EXPECT_EQ(answer.bytes, "") << path;
  }
  EXPECT_EQ(app::run_read_media(app(), Json::object()).message, "Missing path");

  // Comes last because the lock stays poisoned. The file itself is a proper managed one, so only
  // the lock can cause the refusal.
  poison();
  EXPECT_EQ(app::run_read_media(app(), {{"path", managed_file("mp4").string()}}).message, "Database unavailable");
}

}  // namespace
