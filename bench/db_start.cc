// Start of a large library: db::init on a library of N assets (default
// 100,000, with Chinese titles, transcripts, media rows and comments) that has
// nothing to repair and was closed cleanly, beside the bare schema scripts as
// baseline; the start after a crash, which reads the whole file, beside it.
// Also times the search-row refresh of one asset in that library.
//
//   db_start [ASSETS [KEEP_DIR]]   (KEEP_DIR: leave the seeded library there;
//                                   a library already there is reused)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "db/assets.h"
#include "db/grams.h"
#include "db/init.h"
#include "db/schema.h"
#include "timing.h"

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::median;
using bench::ms_since;

void seed(db::Conn& conn, long assets) {
  db::Tx tx(conn);
  conn.exec("INSERT INTO collections(id,name,platform,created_at,updated_at) "
            "VALUES('likes','点赞','douyin','2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00')");
  // Titles, descriptions and transcripts of realistic length in Chinese.
  conn.run(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<?) "
      "INSERT INTO assets(id,collection_id,platform,work_id,content_type,source_scene,capture_layer,url,title,"
      "desc_text,tags_json,likes,status,created_at,updated_at) "
      "SELECT printf('asset-%08d',i),'likes','douyin',printf('7%018d',i),'video','like','L1_PASSIVE_INTERCEPT',"
      "'https://www.douyin.com/video/'||i,'第'||i||'条作品：三分钟学会家常红烧肉的做法',"
      "'今天教大家一道简单又好吃的家常菜，记得点赞收藏 #美食 #教程 编号'||i,'[\"美食\",\"教程\"]',i%5000,"
      "'completed','2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00' FROM n",
      static_cast<std::int64_t>(assets));
  conn.exec(
      "INSERT INTO transcript_versions SELECT 'v-'||id,id,1,NULL,'machine_raw','asr',"
      "replace(hex(zeroblob(40)),'00','大家好，今天我们来做一道非常经典的红烧肉，先把五花肉切块焯水。'),"
      "'2026-01-01T00:00:00+00:00' FROM assets");
  conn.exec("INSERT INTO media SELECT platform,work_id,0,'/media/'||id||'.mp4' FROM assets");
  conn.exec(
      "INSERT INTO asset_comments SELECT 'c-'||id,platform,work_id,'网友','好吃！',7,NULL FROM assets "
      "WHERE rowid%4=0");
  conn.exec("INSERT INTO assets_fts SELECT id,title,desc_text,(SELECT group_concat(full_text) FROM "
            "transcript_versions WHERE asset_id=a.id),NULL FROM assets a");
  tx.commit();
  // And their grams: the library is closed cleanly after seeding, so no
  // start-up check would build them later.
  db::sync_grams(conn);
}

}  // namespace

int main(int argc, char** argv) {
  long assets = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 100000;
  char pattern[] = "/tmp/marrowlake-bench-XXXXXX";
  fs::path dir;
  bool keep = argc > 2;
  if (keep) {
    dir = argv[2];
    fs::create_directories(dir);
  } else {
    if (!mkdtemp(pattern)) return 1;
    dir = pattern;
  }
  const fs::path file = dir / "marrowlake.sqlite3";
  const fs::path media = dir / "media";
  // Every connection watches for other connections' commits from its first
  // read and ends as the program ends its own, so each start finds the
  // record of a clean close, as an ordinary start does.
  auto open = [&] {
    auto conn = db::Conn::open(file.string());
    conn.watch_others();
    return conn;
  };
  try {
    if (fs::exists(file)) {
      std::printf("reusing the library in %s\n", dir.c_str());
    } else {
      auto conn = open();
      db::init(conn, media);
      auto start = Clock::now();
      seed(conn, assets);
      std::printf("seeded %ld assets in %.0f ms (%.0f MiB)\n", assets, ms_since(start),
                  static_cast<double>(fs::file_size(file)) / (1 << 20));
      db::close_cleanly(conn);
    }
    constexpr int kRuns = 7;
    std::vector<double> init_ms, scripts_ms, index_ms, unknown_ms;
    int checked = 0;
    for (int run = 0; run < kRuns; ++run) {
      {
        auto start = Clock::now();
        auto integrity = db::take_close_record(file);
        auto conn = open();
        checked += db::init(conn, media, integrity) ? 1 : 0;
        init_ms.push_back(ms_since(start));
        db::close_cleanly(conn);
      }
      {
        auto start = Clock::now();
        auto conn = open();
        db::run_script(conn, db::schema_script_1());
        db::run_script(conn, db::schema_script_2());
        scripts_ms.push_back(ms_since(start));
        db::close_cleanly(conn);
      }
      {
        auto conn = open();
        auto start = Clock::now();
        db::Tx tx(conn);
        db::index(conn, "asset-00000001");
        tx.commit();
        index_ms.push_back(ms_since(start));
        db::close_cleanly(conn);
      }
    }
    // After a crash (no record) the start reads the whole file once.
    for (int run = 0; run < 3; ++run) {
      db::take_close_record(file);
      auto start = Clock::now();
      auto conn = open();
      db::init(conn, media, db::Integrity::Unknown);
      unknown_ms.push_back(ms_since(start));
      db::close_cleanly(conn);
    }
    std::printf("db::init, %ld assets, nothing to repair: median %.1f ms   baseline %.1f ms   ratio %.2f "
                "(target <= 300 ms; %d of %d starts read the file)\n",
                assets, median(init_ms), median(scripts_ms), median(init_ms) / median(scripts_ms), checked, kRuns);
    std::printf("  baseline, open + both schema scripts:  median %.1f ms\n", median(scripts_ms));
    std::printf("  after a crash (quick check of the file): median %.1f ms\n", median(unknown_ms));
    std::printf("db::index of one asset in that library:   median %.1f ms\n", median(index_ms));
  } catch (const base::Failure& f) {
    std::fprintf(stderr, "bench failed: %s\n", f.what());
    if (!keep) fs::remove_all(dir);
    return 1;
  }
  if (!keep) fs::remove_all(dir);
  return 0;
}
