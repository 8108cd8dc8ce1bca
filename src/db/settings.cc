#include "db/settings.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "db/grams.h"
#include "db/library_lock.h"
#include "media/managed.h"

namespace db {

namespace {

namespace fs = std::filesystem;

constexpr const char* kOverlapsHotFolder = "媒体缓存目录不能与视频号热目录重叠";
constexpr const char* kNotUtf8 = "媒体缓存目录路径不是有效的 UTF-8 文本";

// Whether `inner` is `outer` or lies below it, component by component.
bool within(const fs::path& inner, const fs::path& outer) {
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return o == outer.end();
}

}  // namespace

std::string detached_key(std::string_view asset_id) { return "detached:" + std::string(asset_id); }

std::optional<std::string> setting(Conn& conn, std::string_view key) {
  auto stmt = conn.prepare("SELECT value FROM settings WHERE key=?");
  stmt.bind(1, key);
  if (!stmt.step()) return std::nullopt;
  return stmt.text(0);
}

void set(Conn& conn, std::string_view key, std::string_view value) {
  conn.run("INSERT OR REPLACE INTO settings VALUES(?,?)", key, value);
}

void set_cache(Conn& conn, const fs::path& folder) {
  // The path is stored as text and compared as text later: a folder whose
  // name is not UTF-8 could never be matched again, so it is refused before
  // anything is created or written.
  if (!base::valid_utf8(folder.native())) base::fail(kNotUtf8);

  std::error_code ec;
  std::optional<fs::path> hot_canonical;
  if (auto hot = setting(conn, "hotFolder")) {
    fs::path resolved = fs::canonical(fs::path(*hot), ec);
    if (!ec) hot_canonical = resolved;
  }
  auto refuse_overlap = [&](const fs::path& media) {
    if (hot_canonical && (within(media, *hot_canonical) || within(*hot_canonical, media))) {
      base::fail(kOverlapsHotFolder);
    }
  };
  // Judged before anything is created, so a refused folder leaves no trace
  // (the part that exists already is resolved, the rest taken as written);
  // and again once it exists, resolved whole.
  fs::path planned = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (!ec) refuse_overlap(planned);

  fs::create_directories(folder, ec);
  if (ec) base::fail(ec.message());
  fs::path canonical = fs::canonical(folder, ec);
  if (ec) base::fail(ec.message());
  refuse_overlap(canonical);

  const std::string& text = canonical.native();
  if (!base::valid_utf8(text)) base::fail(kNotUtf8);
  conn.run("INSERT OR IGNORE INTO cache_roots VALUES(?)", text);
  set(conn, "cache", text);
}

void clean_files(Conn& conn) {
  Tx tx(conn, "BEGIN IMMEDIATE");
  const SoleUse sole(conn);
  struct Queued {
    std::string path;
    bool referenced;
  };
  std::vector<Queued> queue;
  {
    auto stmt = conn.prepare(
        "SELECT path,EXISTS(SELECT 1 FROM asset_files f WHERE f.path=p.path COLLATE NOCASE) OR "
        "EXISTS(SELECT 1 FROM cached_covers WHERE path=p.path COLLATE NOCASE) FROM pending_file_cleanup p");
    while (stmt.step()) queue.push_back({stmt.text(0), stmt.integer(1) != 0});
  }
  auto drop = conn.prepare("DELETE FROM pending_file_cleanup WHERE path=?");
  auto dequeue = [&drop](const std::string& path) {
    drop.reset();
    drop.bind(1, path);
    while (drop.step()) {
    }
  };
  for (const auto& item : queue) {
    if (item.referenced) {
      dequeue(item.path);
      continue;
    }
    fs::path canonical;
    try {
      canonical = media::safe(conn, fs::path(item.path));
    } catch (const base::Failure&) {
      // Not a managed file (or gone already): forget it, touch nothing.
      dequeue(item.path);
      continue;
    }
    // Maybe a file another process has placed and not recorded yet: it waits
    // for a clean-up with the library to itself.
    if (!sole.alone()) continue;
    try {
      media::remove_checked(canonical);
    } catch (const base::Failure&) {
      continue;  // stays queued for the next clean-up
    }
    dequeue(item.path);
  }
  tx.commit();
}

void delete_asset(Conn& conn, std::string_view asset_id) {
  {
    Tx tx(conn);
    conn.run("DELETE FROM assets WHERE id=?", asset_id);
    drop_deleted_grams(conn);
    conn.run("DELETE FROM settings WHERE key=?", detached_key(asset_id));
    tx.commit();
  }
  clean_files(conn);
}

}  // namespace db
