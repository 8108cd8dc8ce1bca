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

constexpr const char* kNotUtf8 = "热目录路径不是有效的 UTF-8 文本";

// Whether `inner` is `outer` or lies inside it, by whole path components.
bool within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

std::string set(db::Conn& conn, const fs::path& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) base::fail_os(errno);
  if (!S_ISDIR(info.st_mode)) base::fail("热目录必须是常规文件夹");
  std::error_code ec;
  const fs::path canonical = fs::canonical(folder, ec);
  if (ec) base::fail(ec.message());
  // The folder is stored as text and its files are judged by name as text:
  // a path that is not UTF-8 could never import anything.
  if (!base::valid_utf8(folder.native()) || !base::valid_utf8(canonical.native())) base::fail(kNotUtf8);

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

  const std::string& text = canonical.native();
  db::set(conn, "hotFolder", text);
  seen_cache::reset(text);
  return text;
}

void clear(db::Conn& conn) {
  conn.run("DELETE FROM settings WHERE key='hotFolder'");
  seen_cache::clear();
}

}  // namespace hotfolder
