// Choosing and forgetting the hot folder.
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "base/error.h"
#include "base/text.h"
#include "db/settings.h"
#include "hotfolder/hotfolder.h"
#include "hotfolder/seen_cache.h"

namespace hotfolder {

namespace {

namespace fs = std::filesystem;

// Whether `inner` is `outer` or lies inside it, by whole path components.
bool within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  if (base::valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  for (std::size_t pos = 0; pos < bytes.size();) base::append_utf8(out, base::next_code_point(bytes, pos));
  return out;
}

}  // namespace

std::string set(db::Conn& conn, const fs::path& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) base::fail_os(errno);
  if (!S_ISDIR(info.st_mode)) base::fail("热目录必须是常规文件夹");
  std::error_code ec;
  const fs::path canonical = fs::canonical(folder, ec);
  if (ec) base::fail(ec.message());

  std::vector<std::string> roots;
  {
    auto stmt = conn.prepare("SELECT path FROM cache_roots");
    while (stmt.step()) roots.push_back(stmt.text(0));
  }
  for (const auto& root : roots) {
    const fs::path media = fs::canonical(fs::path(root), ec);
    if (ec) continue;
    if (within(canonical, media) || within(media, canonical)) base::fail("热目录不能与媒体缓存目录重叠");
  }

  const std::string text = lossy_utf8(canonical.native());
  db::set(conn, "hotFolder", text);
  seen_cache::reset(text);
  return text;
}

void clear(db::Conn& conn) {
  conn.run("DELETE FROM settings WHERE key='hotFolder'");
  seen_cache::clear();
}

}  // namespace hotfolder
