// The interface's main operations on large libraries, each beside a baseline
// measured in the same run: the bare SQL that produces the same rows.
//
//   ops_bench [--keep] [--ops RUNNER]... [ASSETS...]   (default: 10000 100000)
//
// --keep leaves each seeded library in place and prints its folder.
// --ops names a marrowlake-ops whose whole-process snapshot is measured
// (default: the one of this build); given more than once, each is measured in
// turn in the same loop, e.g. another build's beside this one.
//
// Each library is seeded with Chinese titles, descriptions, transcripts
// (versions with segments), on-screen text, comments and managed media
// files, then measured through app::execute as the interface calls it.
#include <spawn.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "db/assets.h"
#include "db/grams.h"
#include "db/jobs.h"
#include "db/search.h"
#include "main/execute.h"
#include "main/snapshot.h"
#include "main/startup.h"
#include "platform/dialogs.h"
#include "platform/opener.h"
#include "timing.h"

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::median;
using bench::ms_since;
using base::Json;

// Common words of short-video texts; sentences are drawn from them with a
// skewed distribution, as real texts repeat their frequent words.
constexpr const char* kWords[] = {
    "今天", "我们", "大家", "这个", "一个", "视频", "分享", "真的", "非常", "喜欢", "家常", "美食", "教程", "简单",
    "好吃", "方法", "步骤", "记得", "点赞", "收藏", "关注", "评论", "朋友", "生活", "日常", "记录", "旅行", "城市",
    "风景", "春天", "夏天", "秋天", "冬天", "早餐", "午餐", "晚餐", "红烧", "牛肉", "鸡蛋", "土豆", "番茄", "米饭",
    "面条", "汤底", "调料", "酱油", "白糖", "食盐", "火候", "出锅", "护肤", "品牌", "面霜", "精华", "防晒", "口红",
    "穿搭", "外套", "裤子", "颜色", "搭配", "显瘦", "通勤", "学生", "老师", "学习", "考试", "英语", "数学", "读书",
    "笔记", "效率", "工作", "职场", "面试", "简历", "老板", "同事", "创业", "赚钱", "理财", "基金", "投资", "风险",
    "健身", "减脂", "跑步", "瑜伽", "训练", "动作", "肌肉", "饮食", "睡眠", "健康", "宝宝", "妈妈", "爸爸", "孩子",
    "育儿", "玩具", "绘本", "游戏", "手机", "电脑", "相机", "镜头", "拍摄", "剪辑", "软件", "功能", "价格", "性价",
    "推荐", "测评", "开箱", "体验", "优点", "缺点", "问题", "答案", "原因", "结果", "最后", "首先", "然后", "其实",
    "但是", "所以", "因为", "如果", "一定", "可以", "需要", "不要", "特别", "还是", "已经", "马上", "现在", "以前",
    "小时", "分钟", "时间", "地方", "房间", "厨房", "客厅", "装修", "家具", "收纳", "清洁", "宠物", "小猫", "小狗",
    "音乐", "电影", "明星", "综艺", "故事", "感动", "开心", "难过", "惊喜", "意外", "挑战", "第一", "第二", "最好",
    "经典", "传统", "新鲜", "味道", "口感", "香味", "温度", "季节", "假期", "周末", "计划", "目标", "坚持", "改变",
};
constexpr int kWordCount = sizeof(kWords) / sizeof(kWords[0]);

class Text {
 public:
  explicit Text(unsigned seed) : rng_(seed), pick_(0.0, 1.0) {}
  std::string words(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
      // Squaring a uniform draw skews towards the first words.
      double u = pick_(rng_);
      out += kWords[static_cast<int>(u * u * kWordCount) % kWordCount];
      if (i % 7 == 6 && i + 1 < count) out += "，";
    }
    return out;
  }
  int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

 private:
  std::mt19937 rng_;
  std::uniform_real_distribution<double> pick_;
};

// Median of up to `runs` timings; slow cases stop after about two seconds
// (at least five runs).
template <typename F>
double median_ms(int runs, F&& f) {
  std::vector<double> times;
  double spent = 0;
  for (int i = 0; i < runs && (i < 5 || spent < 2000); ++i) {
    auto start = Clock::now();
    f(i);
    times.push_back(ms_since(start));
    spent += times.back();
  }
  return median(times);
}

// Steps through every row of a statement and touches its first column, as
// the operation would before turning it into JSON.
std::size_t drain(db::Stmt& stmt) {
  std::size_t bytes = 0;
  while (stmt.step()) {
    sqlite3_column_text(stmt.handle(), 0);
    bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt.handle(), 0));
  }
  return bytes;
}

std::string stamp(long i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "2026-%02ld-%02ldT%02ld:%02ld:%02ld+00:00", 1 + i % 12, 1 + i % 28, i % 24,
                (i / 24) % 60, (i / 1440) % 60);
  return buf;
}

void seed(db::Conn& conn, const fs::path& media_dir, long assets) {
  Text text(20261217);
  db::Tx tx(conn);
  conn.exec(
      "INSERT INTO collections(id,name,platform,created_at,updated_at) VALUES"
      "('like-douyin','抖音 · 点赞','douyin','t','t'),('search-xhs','小红书 · 搜索','xiaohongshu','t','t')");
  auto asset = conn.prepare(
      "INSERT INTO assets(id,collection_id,platform,work_id,content_type,source_scene,capture_layer,url,author_id,"
      "author_name,title,desc_text,tags_json,likes,comments_count,collects,shares,status,audio_local_path,created_at,"
      "updated_at) VALUES(?,?,?,?,?,?,'L1_PASSIVE_INTERCEPT',?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  auto version = conn.prepare("INSERT INTO transcript_versions VALUES(?,?,?,?,?,'asr',?,?)");
  auto segment = conn.prepare("INSERT INTO asset_segments VALUES(?,?,?,?,?,?,NULL,?)");
  auto ocr = conn.prepare("INSERT INTO asset_ocr_blocks VALUES(?,?,?,?,'',?,?)");
  auto comment = conn.prepare("INSERT INTO asset_comments VALUES(?,?,?,'网友',?,?,NULL)");
  auto media = conn.prepare("INSERT INTO media VALUES(?,?,0,?)");
  auto touch = [](const fs::path& p) { std::ofstream(p, std::ios::binary) << "m"; };

  char id[48];
  for (long i = 0; i < assets; ++i) {
    std::snprintf(id, sizeof id, "%08lx-0000-4000-8000-%012lx", static_cast<unsigned long>(i * 2654435761u % 0xffffffffu),
                  static_cast<unsigned long>(i));
    const std::string asset_id = id;
    const bool douyin = i % 3 != 0;
    const std::string platform = douyin ? "douyin" : "xiaohongshu";
    const std::string work = std::to_string(7000000000000000000L + i);
    const bool image_note = !douyin && i % 2 == 0;
    std::optional<std::string> audio;
    if (i % 4 == 0) {
      auto path = media_dir / (asset_id + ".mp3");
      touch(path);
      audio = path.string();
    }
    asset.reset();
    asset.bind_all(asset_id, douyin ? "like-douyin" : "search-xhs", platform, work, image_note ? "image_note" : "video",
                   douyin ? "like" : "search", "https://www.douyin.com/video/" + work, "author" + std::to_string(i % 977),
                   "作者" + std::to_string(i % 977), text.words(text.between(4, 9)), text.words(text.between(15, 35)),
                   R"(["美食","日常"])", static_cast<std::int64_t>(i % 50000), static_cast<std::int64_t>(i % 700),
                   static_cast<std::int64_t>(i % 3000), static_cast<std::int64_t>(i % 200), "completed", audio,
                   stamp(i), stamp(i));
    while (asset.step()) {
    }
    if (i % 2 == 0) {
      auto path = media_dir / (asset_id + (image_note ? ".jpg" : ".mp4"));
      touch(path);
      media.reset();
      media.bind_all(platform, work, path.string());
      while (media.step()) {
      }
    }
    const int versions = i % 10 < 3 ? 2 : (i % 10 < 9 ? 1 : 0);
    const int segments = text.between(8, 14);
    std::string previous;
    for (int v = 1; v <= versions; ++v) {
      const std::string version_id = asset_id + "-v" + std::to_string(v);
      std::vector<std::string> lines;
      std::string full;
      for (int s = 0; s < segments; ++s) {
        lines.push_back(text.words(text.between(5, 10)));
        full += lines.back();
      }
      version.reset();
      version.bind_all(version_id, asset_id, v, previous.empty() ? std::optional<std::string>() : previous,
                       v == 1 ? "machine_raw" : "ai_polished", full, stamp(i));
      while (version.step()) {
      }
      for (int s = 0; s < segments; ++s) {
        segment.reset();
        segment.bind_all(version_id + "-" + std::to_string(s), version_id, asset_id, s, s * 3000, s * 3000 + 2800,
                         lines[static_cast<std::size_t>(s)]);
        while (segment.step()) {
        }
      }
      previous = version_id;
    }
    for (int b = 0, blocks = text.between(0, 3); b < blocks; ++b) {
      ocr.reset();
      ocr.bind_all(asset_id + "-o" + std::to_string(b), asset_id, b, b * 1000, text.words(text.between(3, 6)),
                   stamp(i));
      while (ocr.step()) {
      }
    }
    for (int c = 0, comments = text.between(0, 8); c < comments; ++c) {
      comment.reset();
      comment.bind_all(asset_id + "-c" + std::to_string(c), platform, work, text.words(text.between(4, 12)),
                       static_cast<std::int64_t>(text.between(0, 5000)));
      while (comment.step()) {
      }
    }
  }
  // The search row of every asset, as db::index builds it.
  conn.exec(
      "INSERT INTO assets_fts SELECT id,title,desc_text,(SELECT group_concat(full_text) FROM transcript_versions "
      "WHERE asset_id=a.id),(SELECT group_concat(ocr_text) FROM asset_ocr_blocks WHERE asset_id=a.id) FROM assets a");
  tx.commit();
  // And their grams: the library is closed cleanly after seeding, so no
  // start-up check would build them later.
  db::sync_grams(conn);
}

class NullOpener : public platform::Opener {
 public:
  void open(const std::string&) override {}
  void reveal(const std::filesystem::path&) override {}
};

void report(const char* what, double op_ms, double base_ms, const char* note = "") {
  std::printf("  %-28s %9.2f ms   baseline %9.2f ms   ratio %5.2f%s\n", what, op_ms, base_ms, op_ms / base_ms, note);
}

// One child process run to its end: its wall time and peak resident size.
struct ProcessRun {
  double ms = 0;
  double max_rss_mib = 0;
  int status = -1;
};

ProcessRun run_process(const std::vector<std::string>& argv, const char* stdout_path) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, stdout_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  ProcessRun run;
  pid_t pid = 0;
  auto start = Clock::now();
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  rusage usage{};
  int status = 0;
  if (wait4(pid, &status, 0, &usage) != pid) throw std::runtime_error("wait4");
  run.ms = ms_since(start);
  run.max_rss_mib = static_cast<double>(usage.ru_maxrss) / 1024;  // KiB
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The changed snapshot as a whole `marrowlake-ops` process (start, answer
// written to a file, close), beside the sqlite3 shell running the same
// statements on the same file, and a runner process that only starts and
// closes the library (an operation that does not exist). Peak memory beyond
// that start is set against the answer's size. Several runners (another
// build's for a before and after) are measured in turns in the same loop.
void bench_whole_process(const fs::path& dir, const std::vector<fs::path>& runners) {
  const std::string data = dir.string();
  const std::string answer_file = (dir.parent_path() / (dir.filename().string() + "-answer.json")).string();
  std::string statements;
  for (const auto& query : app::snapshot_queries()) statements += std::string(query.sql) + ";\n";
  for (const char* key : {"cache", "autoDelete", "hotFolder"}) {
    statements += std::string("SELECT value FROM settings WHERE key='") + key + "';\n";
  }
  const std::vector<std::string> shell = {"sqlite3", "-batch", (dir / "marrowlake.sqlite3").string(), statements};
  struct Runner {
    std::vector<std::string> snapshot, start_only;
    double answer_bytes = 0;
    std::vector<double> op_ms, op_rss, start_ms, start_rss;
  };
  std::vector<Runner> measured;
  for (const auto& runner : runners) {
    Runner r;
    r.snapshot = {runner.string(), data, "snapshot", R"({"since":""})"};
    r.start_only = {runner.string(), data, "noSuchOperation"};
    // The first start after the library was written checks the file (and a
    // build's first start may bring the schema to its own); the program then
    // runs its ordinary starts.
    for (int i = 0; i < 2; ++i) {
      if (run_process(r.snapshot, answer_file.c_str()).status != 0) throw std::runtime_error("snapshot process failed");
    }
    r.answer_bytes = static_cast<double>(fs::file_size(answer_file));
    fs::remove(answer_file);
    measured.push_back(std::move(r));
  }
  if (run_process(shell, "/dev/null").status != 0) throw std::runtime_error("sqlite3 shell failed");

  std::vector<double> shell_ms, shell_rss;
  for (int i = 0; i < 11; ++i) {
    auto bare = run_process(shell, "/dev/null");
    if (bare.status != 0) throw std::runtime_error("sqlite3 shell failed");
    shell_ms.push_back(bare.ms);
    shell_rss.push_back(bare.max_rss_mib);
    for (auto& r : measured) {
      auto op = run_process(r.snapshot, "/dev/null");
      auto started = run_process(r.start_only, "/dev/null");
      if (op.status != 0 || started.status != 1) throw std::runtime_error("a process failed");
      r.op_ms.push_back(op.ms);
      r.op_rss.push_back(op.max_rss_mib);
      r.start_ms.push_back(started.ms);
      r.start_rss.push_back(started.max_rss_mib);
    }
  }
  for (std::size_t i = 0; i < measured.size(); ++i) {
    auto& r = measured[i];
    if (measured.size() > 1) std::printf("  runner %s\n", runners[i].c_str());
    const double answer_mib = r.answer_bytes / (1 << 20);
    const double beyond = median(r.op_rss) - median(r.start_rss);
    std::printf("  %-28s %9.2f ms   sqlite3 shell %6.2f ms   ratio %5.2f   (target <= 1.2)\n",
                "snapshot, whole process", median(r.op_ms), median(shell_ms), median(r.op_ms) / median(shell_ms));
    std::printf("  %-28s %9.1f MiB  sqlite3 shell %6.1f MiB  start only %.1f MiB (%.2f ms)\n", "  peak memory",
                median(r.op_rss), median(shell_rss), median(r.start_rss), median(r.start_ms));
    std::printf("  %-28s %9.1f MiB  answer %.1f MiB   ratio %5.2f   (target <= 2)\n", "  peak beyond start",
                beyond, answer_mib, beyond / answer_mib);
  }
}

void bench_library(long assets, bool keep, const std::vector<fs::path>& runners) {
  char pattern[] = "/tmp/marrowlake-ops-bench-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
  const fs::path dir = pattern;
  std::printf("library of %ld assets\n", assets);
  {
    auto started = app::start_library(dir, app::BridgePorts::None);
    {
      auto guard = started.app->db();
      auto start = Clock::now();
      seed(*guard, fs::canonical(dir / "media"), assets);
      std::printf("  seeded in %.1f s (%.0f MiB)\n", ms_since(start) / 1000,
                  static_cast<double>(fs::file_size(dir / "marrowlake.sqlite3")) / (1 << 20));
    }
    app::close_library(*started.app);
  }
  // Other processes on the library while this one has it closed.
  bench_whole_process(dir, runners);

  // Measured after a fresh start, as the program would run.
  auto started = app::start_library(dir, app::BridgePorts::None);
  auto& application = *started.app;
  platform::ScriptedDialogs dialogs(std::nullopt);
  NullOpener opener;
  app::HeadlessShell shell(dialogs, opener, dir / "resources", dir / "app-data");
  auto execute = [&](const char* op, const Json& args) { return app::execute(application, shell, op, args); };

  // snapshot
  const int snapshot_runs = assets > 20000 ? 5 : 15;
  auto first = Clock::now();
  auto snap = execute("snapshot", Json::object());
  double first_ms = ms_since(first);
  // The page asks with the change mark it applied last; a changed library
  // answers in full. The figure is the operation and its answer written as
  // the text the web view receives; the in-process tree form is shown beside.
  std::vector<double> snapshot_times, tree_times;
  std::size_t answer_bytes = 0;
  for (int i = 0; i < snapshot_runs; ++i) {
    auto start = Clock::now();
    auto answer = execute("snapshot", Json{{"since", ""}});
    auto text = base::dump_json(answer);
    snapshot_times.push_back(ms_since(start));
    answer_bytes = text.size();
    start = Clock::now();
    auto tree = execute("snapshot", Json::object());
    auto tree_text = base::dump_json(tree);
    tree_times.push_back(ms_since(start));
    if (i == 0) {
      auto without_mark = base::parse_json(text);
      without_mark.erase("version");
      if (base::dump_json(without_mark) != tree_text) throw std::runtime_error("snapshot forms differ");
    }
  }
  double snapshot_ms = median(snapshot_times);
  double snapshot_base = median_ms(snapshot_runs, [&](int) {
    auto guard = application.db();
    db::Tx tx(*guard);
    for (const auto& query : app::snapshot_queries()) {
      auto stmt = guard->prepare(query.sql);
      drain(stmt);
    }
    for (const char* key : {"cache", "autoDelete", "hotFolder"}) {
      auto stmt = guard->prepare("SELECT value FROM settings WHERE key=?");
      stmt.bind(1, key);
      drain(stmt);
    }
    tx.commit();
  });
  report("changed snapshot, as text", snapshot_ms, snapshot_base, "   (target <= 1.2)");
  std::printf("  %-28s %9.2f ms   (in-process tree and its text; %.1f MB answer)\n", "snapshot as a tree",
              median(tree_times), static_cast<double>(answer_bytes) / 1e6);
  std::printf("  %-28s %9.2f ms   (%zu assets, %zu files allowed)\n", "first snapshot (checks files)", first_ms,
              snap["assets"].size(), shell.scope().size());

  // search
  auto search_base = [&](const std::string& query) {
    auto statement = db::search_statement(query);
    auto guard = application.db();
    db::Tx tx(*guard);
    auto stmt = guard->prepare(statement.sql);
    stmt.bind(1, statement.pattern);
    stmt.bind(2, query);
    drain(stmt);
    tx.commit();
  };
  // The same statement with its preselection going through the index that
  // finds the rows: the trigram table already is one for three characters
  // or more; shorter queries go through the gram table, still confirmed by
  // the stated LIKE.
  auto search_index = [&](const std::string& query) {
    auto statement = db::search_statement(query);
    auto grams = base::count_code_points(query) < 3 ? db::gram_phrase(query) : std::nullopt;
    if (grams) {
      const std::string where = "FROM assets_fts WHERE ";
      statement.sql.insert(statement.sql.find(where) + where.size(),
                           "rowid IN (SELECT rowid FROM assets_fts_grams WHERE assets_fts_grams MATCH ?3) AND ");
    }
    auto guard = application.db();
    db::Tx tx(*guard);
    auto stmt = guard->prepare(statement.sql);
    stmt.bind(1, statement.pattern);
    stmt.bind(2, query);
    if (grams) stmt.bind(3, *grams);
    drain(stmt);
    tx.commit();
  };
  {
    auto guard = application.db();
    auto size = guard->prepare("SELECT sum(pgsize) FROM dbstat WHERE name LIKE 'assets_fts_grams%'");
    auto trigram = guard->prepare("SELECT sum(pgsize) FROM dbstat WHERE name LIKE 'assets_fts%' AND name NOT LIKE "
                                  "'assets_fts_grams%'");
    size.step();
    trigram.step();
    std::printf("  %-28s %9.1f MiB   (trigram table %.1f MiB)\n", "short-query index", size.real(0) / (1 << 20),
                trigram.real(0) / (1 << 20));
  }
  for (const char* query : {"护肤", "今天", "护肤品牌", "面霜精华", "今天我们", "霜", "改变", "变目", "无此", "a"}) {
    const Json args = {{"query", query}};
    const int runs = 21;
    auto hits = execute("search", args).size();
    execute("search", args);
    double op = median_ms(runs, [&](int) { execute("search", args); });
    double base = median_ms(runs, [&](int) { search_base(query); });
    double index = median_ms(runs, [&](int) { search_index(query); });
    std::string label = std::string("search \"") + query + "\" (" + std::to_string(hits) + " hits)";
    report(label.c_str(), op, base);
    std::printf("  %-28s %9s      index query %9.2f ms   ratio %5.2f (target <= 1.3)\n", "", "", index, op / index);
  }

  // detail of assets spread over the library
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < snap["assets"].size(); i += snap["assets"].size() / 101 + 1) {
    ids.push_back(snap["assets"][i]["id"]);
  }
  double detail_ms = median_ms(static_cast<int>(ids.size()), [&](int i) {
    execute("detail", Json{{"assetId", ids[static_cast<std::size_t>(i)]}});
  });
  double detail_base = median_ms(static_cast<int>(ids.size()), [&](int i) {
    auto guard = application.db();
    db::Tx tx(*guard);
    for (const auto& query : db::detail_queries()) {
      auto stmt = guard->prepare(query.sql);
      stmt.bind(1, ids[static_cast<std::size_t>(i)]);
      drain(stmt);
    }
    tx.commit();
  });
  report("detail", detail_ms, detail_base);

  // The capture tick when nothing was written since the last snapshot,
  // beside a bare transaction that reads one row.
  auto bare_tx = [&] {
    auto guard = application.db();
    db::Tx tx(*guard);
    guard->one("SELECT count(*) FROM settings");
    tx.commit();
  };
  const Json mark = execute("snapshot", Json{{"since", ""}})["version"];
  double tick_ms = median_ms(101, [&](int) { execute("snapshot", Json{{"since", mark}}); });
  report("unchanged tick", tick_ms, median_ms(101, [&](int) { bare_tx(); }), "   (target <= 5 ms)");

  // Refreshing one asset's search row, beside inserting the same row alone
  // (each rolled back, so every run sees the same library).
  auto refresh_run = [&](int i, bool with_delete) {
    auto guard = application.db();
    db::Tx tx(*guard);
    const std::string& id = ids[static_cast<std::size_t>(i) % ids.size()];
    if (with_delete) {
      db::index(*guard, id);
    } else {
      guard->run(
          "INSERT INTO assets_fts SELECT id,title,desc_text,(SELECT group_concat(full_text) FROM transcript_versions "
          "WHERE asset_id=a.id),(SELECT group_concat(ocr_text) FROM asset_ocr_blocks WHERE asset_id=a.id) FROM "
          "assets a WHERE id=?",
          id);
    }
  };
  report("search-row refresh", median_ms(41, [&](int i) { refresh_run(i, true); }),
         median_ms(41, [&](int i) { refresh_run(i, false); }), "   (target <= 5 ms)");

  // Applying one captured page of 20 new works, beside inserting the same
  // 20 rows into assets alone in one transaction.
  Json page = Json::array();
  for (int i = 0; i < 20; ++i) {
    page.push_back({{"id", "bench-page-" + std::to_string(i)},
                    {"collectionId", "like-douyin"},
                    {"platform", "douyin"},
                    {"workId", std::to_string(7400000000000000000L + i)},
                    {"isPublicWork", true},
                    {"contentType", "video"},
                    {"sourceScene", "like"},
                    {"captureLayer", "L1_PASSIVE_INTERCEPT"},
                    {"title", "新作品今天我们分享" + std::to_string(i)},
                    {"descText", "家常美食教程简单好吃"}});
  }
  const std::string rule_version = snap["rules"]["ruleVersion"];
  std::vector<double> apply_times;
  for (int run = 0; run < 5; ++run) {
    {
      auto guard = application.db();
      guard->run("INSERT INTO captures VALUES(?,'{\"platform\":\"douyin\"}')", "bench-capture-" + std::to_string(run));
    }
    Json args = {{"id", "bench-capture-" + std::to_string(run)}, {"ruleVersion", rule_version}, {"emptyRate", 0}, {"total", 20},
                 {"assets", page}};
    auto start = Clock::now();
    execute("applyCapture", args);
    apply_times.push_back(ms_since(start));
  }
  double apply_base = median_ms(5, [&](int run) {
    auto guard = application.db();
    db::Tx tx(*guard);
    for (int i = 0; i < 20; ++i) {
      guard->run(
          "INSERT INTO assets(id,collection_id,platform,work_id,content_type,source_scene,capture_layer,url,title,"
          "desc_text,created_at,updated_at) VALUES(?,'like-douyin','douyin',?,'video','like',"
          "'L1_PASSIVE_INTERCEPT','https://www.douyin.com/',?,'家常美食教程简单好吃','t','t')",
          "bench-base-" + std::to_string(run) + "-" + std::to_string(i), std::to_string(7500000000000000000L + run * 100 + i),
          "新作品" + std::to_string(i));
    }
    tx.commit();
  });
  report("applyCapture of 20 works", median(apply_times), apply_base, "   (target <= 500 ms)");

  // Deleting assets spread over the library, beside deleting a bare row.
  std::vector<double> delete_times;
  for (std::size_t i = 0; i < 9 && i < ids.size(); ++i) {
    auto start = Clock::now();
    execute("deleteAsset", Json{{"assetId", ids[i]}});
    delete_times.push_back(ms_since(start));
  }
  double delete_base = median_ms(9, [&](int run) {
    auto guard = application.db();
    db::Tx tx(*guard);
    guard->run("DELETE FROM captures WHERE id=?", "none-" + std::to_string(run));
    tx.commit();
  });
  report("deleteAsset", median(delete_times), delete_base, "   (target <= 300 ms)");

  if (keep) {
    std::printf("  kept in %s\n", dir.c_str());
    return;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<long> sizes;
  bool keep = false;
  std::vector<fs::path> runners;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--keep") keep = true;
    else if (std::string(argv[i]) == "--ops" && i + 1 < argc) runners.emplace_back(argv[++i]);
    else sizes.push_back(std::strtol(argv[i], nullptr, 10));
  }
  if (sizes.empty()) sizes = {10000, 100000};
  if (runners.empty()) runners = {fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "marrowlake-ops"};
  try {
    for (long n : sizes) bench_library(n, keep, runners);
  } catch (const base::Failure& f) {
    std::fprintf(stderr, "%s\n", f.what());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
