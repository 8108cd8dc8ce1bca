// Media streams: header rules, the stored managed file and its media row,
// what a failed or repeated upload leaves behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "base/error.h"
#include "bridge/store_stream.h"
#include "bridge/stream.h"
#include "bridge_fixture.h"
#include "db/assets.h"
#include "db/init.h"
#include "db/settings.h"
#include "support/failure.h"

namespace {

using bridgetest::Bridge;
using bridgetest::Headers;
using bridgetest::Json;
namespace fs = std::filesystem;

using testsupport::failure_of;
using testsupport::kNoFailure;

TEST(StreamHeaders, MediaIndex) {
  struct Case {
    const char* text;
    int value;  // -1: refused
  };
  for (Case c : {Case{"0", 0}, Case{"+3", 3}, Case{"007", 7}, Case{"65535", 65535}, Case{"65536", -1},
                 Case{"-1", -1}, Case{"", -1}, Case{"+", -1}, Case{" 1", -1}, Case{"1 ", -1}, Case{"0x1", -1},
                 Case{"99999999999999999999", -1}}) {
    if (c.value >= 0) {
      EXPECT_EQ(bridge::read_media_index(c.text), c.value) << c.text;
    } else {
      EXPECT_NE(failure_of([&] { bridge::read_media_index(c.text); }), kNoFailure) << c.text;
    }
  }
}

TEST(StreamHeaders, MediaTypes) {
  EXPECT_EQ(bridge::media_extension("video/mp4"), "mp4");
  EXPECT_EQ(bridge::media_extension("image/png"), "png");
  EXPECT_EQ(bridge::media_extension("audio/mpeg"), "mp3");
  EXPECT_EQ(bridge::media_extension("image/jpeg"), "jpg");
  EXPECT_EQ(bridge::media_extension("image/webp"), "webp");
  for (const char* refused : {"video/mp4; codecs=avc1", "video/quicktime", "Video/MP4", "image/gif", ""}) {
    EXPECT_EQ(bridge::media_extension(refused), std::nullopt) << refused;
  }
}

TEST(StreamHeaders, WorkTitles) {
  struct Case {
    std::string header;
    std::optional<std::string> title;
  };
  std::string long_title;
  for (int i = 0; i < 300; ++i) long_title += "%E6%A0%87";  // 标
  std::string cut;
  for (int i = 0; i < 256; ++i) cut += "标";
  const Case cases[] = {
      {"%E6%A0%87%E9%A2%98", "标题"},
      {"a+b%20c", "a+b c"},
      {"%20%20title%20", "title"},
      {"%20%20%20", std::nullopt},
      {"a%09b", std::nullopt},
      {"a%C2%85b", std::nullopt},  // U+0085, a C1 control
      {"%FF", std::nullopt},
      {"100%", "100%"},
      {long_title, cut},
      {std::string(8192, 'a'), std::string(256, 'a')},
      {std::string(8193, 'a'), std::nullopt},
  };
  for (const auto& c : cases) {
    bridge::Request r;
    r.headers = {{"X-Work-Title", c.header}};
    EXPECT_EQ(bridge::work_title(r), c.title) << c.header.substr(0, 40);
  }
  bridge::Request twice;
  twice.headers = {{"X-Work-Title", "a"}, {"x-work-title", "a"}};
  EXPECT_EQ(bridge::work_title(twice), std::nullopt);
}

TEST(StreamHeaders, IdentityInTheRouteOrder) {
  auto read = [](Headers h) {
    bridge::Request r;
    r.headers = std::move(h);
    return failure_of([&] { bridge::read_stream_headers(r); });
  };
  Headers good = {{"X-Platform", "douyin"}, {"X-Work-Id", "7301"}, {"X-Media-Index", "0"},
                  {"X-Content-Mime", "video/mp4"}};
  EXPECT_EQ(read(good), kNoFailure);
  auto with = [&](const std::string& name, const std::string& value) {
    Headers h = good;
    for (auto& [k, v] : h) {
      if (k == name) v = value;
    }
    return h;
  };
  EXPECT_EQ(read(with("X-Platform", "wechat_channels")), "Invalid media identity");
  EXPECT_EQ(read(with("X-Work-Id", "")), "Invalid media identity");
  EXPECT_EQ(read(with("X-Work-Id", std::string(256, 'w'))), kNoFailure);
  EXPECT_EQ(read(with("X-Work-Id", std::string(257, 'w'))), "Invalid media identity");
  EXPECT_EQ(read(with("X-Content-Mime", "video/quicktime")), "Unsupported MIME");
  // The index is read before the identity is judged.
  EXPECT_EQ(read(with("X-Platform", "x")), "Invalid media identity");
  EXPECT_NE(read(with("X-Media-Index", "-1")), "Invalid media identity");
  Headers missing = good;
  missing.pop_back();
  EXPECT_EQ(read(missing), "Missing bridge header");
  Headers doubled = good;
  doubled.push_back({"x-platform", "douyin"});
  EXPECT_EQ(read(doubled), "Duplicate bridge header");
}

struct StoreStream : ::testing::Test {
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "marrowlake-store-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    dir = fs::canonical(pattern);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::size_t files() { return std::distance(fs::directory_iterator(dir), fs::directory_iterator()); }
  static bridge::StreamReader reader(std::string data) {
    auto at = std::make_shared<std::size_t>(0);
    return [data, at](char* out, std::size_t size) {
      std::size_t n = std::min(size, data.size() - *at);
      std::copy_n(data.data() + *at, n, out);
      *at += n;
      return n;
    };
  }
  fs::path dir;
};

TEST_F(StoreStream, KeepsOneToLimitBytesAndNothingElse) {
  auto staged = bridge::store_stream(reader("0123456789"), dir, "mp4", 10);
  // Until it is placed, the file lies under a temporary name beside its final one.
  EXPECT_EQ(staged.temporary().parent_path(), dir);
  EXPECT_EQ(staged.temporary().stem(), staged.final_path().stem());
  EXPECT_EQ(staged.temporary().extension(), ".part");
  EXPECT_EQ(staged.final_path().extension(), ".mp4");
  EXPECT_EQ(fs::file_size(staged.temporary()), 10u);
  EXPECT_EQ(staged.size(), 10u);
  EXPECT_EQ(failure_of([&] { bridge::store_stream(reader("0123456789A"), dir, "mp4", 10); }), "Invalid stream length");
  EXPECT_EQ(failure_of([&] { bridge::store_stream(reader(""), dir, "mp4", 10); }), "Invalid stream length");
  bridge::StreamReader broken = [](char*, std::size_t) -> std::size_t { base::fail("Connection reset"); };
  EXPECT_EQ(failure_of([&] { bridge::store_stream(broken, dir, "mp4", 10); }), "Invalid stream length");
  EXPECT_EQ(failure_of([&] { bridge::store_stream(reader("x"), dir, "gif", 10); }), "Unsupported file type");
  EXPECT_EQ(files(), 1u);
  { auto dropped = std::move(staged); }  // never placed: the file goes with it
  EXPECT_EQ(files(), 0u);
}

struct Streams : Bridge {
  Headers identity(const std::string& work, int index = 0, const std::string& mime = "video/mp4") {
    return {{"X-Platform", "douyin"},
            {"X-Work-Id", work},
            {"X-Media-Index", std::to_string(index)},
            {"X-Content-Mime", mime}};
  }
  bridgetest::Response upload(const Headers& h, const std::string& body) {
    return call("POST", "/bridge/v1/media/stream", h, body);
  }
  std::size_t media_files() {
    return std::distance(fs::directory_iterator(media_dir()), fs::directory_iterator());
  }
  std::string media_path(const std::string& work, int index = 0) {
    return text("SELECT path FROM media WHERE work_id='" + work + "' AND idx=" + std::to_string(index));
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

TEST_F(Streams, StoresTheOriginalAndGivesTheWorkAPlaceholder) {
  Headers h = identity("7301");
  h.push_back({"X-Work-Title", "%E6%A0%87%E9%A2%98"});
  auto answer = upload(h, "video bytes");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"stored":true})");
  fs::path stored = media_path("7301");
  EXPECT_EQ(stored.parent_path(), media_dir());
  EXPECT_EQ(stored.extension(), ".mp4");
  EXPECT_EQ(read(stored), "video bytes");
  EXPECT_EQ(text("SELECT title FROM assets WHERE platform='douyin' AND work_id='7301'"), "标题");
}

TEST_F(Streams, ASecondUploadOfTheSameIndexIsDroppedButAnswered) {
  ASSERT_EQ(upload(identity("7302"), "first").status, 200);
  auto again = upload(identity("7302"), "second");
  EXPECT_EQ(again.body, R"({"stored":true})");
  EXPECT_EQ(count("SELECT count(*) FROM media WHERE work_id='7302'"), 1);
  EXPECT_EQ(read(media_path("7302")), "first");
  EXPECT_EQ(media_files(), 1u);
  // Another index of the same work is its own file.
  ASSERT_EQ(upload(identity("7302", 1, "image/webp"), "image").status, 200);
  EXPECT_EQ(fs::path(media_path("7302", 1)).extension(), ".webp");
}

TEST_F(Streams, AnUnusableEarlierFileGivesWayToTheUpload) {
  ASSERT_EQ(upload(identity("7303"), "first").status, 200);
  fs::path first = media_path("7303");
  fs::remove(first);  // the file went missing behind the library's back
  ASSERT_EQ(upload(identity("7303"), "second").status, 200);
  fs::path second = media_path("7303");
  EXPECT_NE(second, first);
  EXPECT_EQ(read(second), "second");
  EXPECT_EQ(count("SELECT count(*) FROM media WHERE work_id='7303'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM pending_file_cleanup"), 0);  // the queue was worked through

  // A row naming something that is no managed file is replaced the same way,
  // and the file it named is left alone.
  fs::path foreign = scratch() / "notes.mp4";
  std::ofstream(foreign) << "not ours";
  with_db([&](db::Conn& c) { c.run("INSERT INTO media VALUES('douyin','7304',0,?)", foreign.string()); });
  ASSERT_EQ(upload(identity("7304"), "upload").status, 200);
  EXPECT_EQ(read(media_path("7304")), "upload");
  EXPECT_TRUE(fs::exists(foreign));
}

TEST_F(Streams, FailedUploadsLeaveNoFileAndNoRow) {
  EXPECT_TRUE(upload(identity("7305"), "").refused());
  // A stated length above the limit is refused before anything is read.
  std::string head = "POST /bridge/v1/media/stream HTTP/1.1\r\n";
  for (const auto& [k, v] : auth()) head += k + ": " + v + "\r\n";
  for (const auto& [k, v] : identity("7305")) head += k + ": " + v + "\r\n";
  EXPECT_TRUE(send_raw(head + "Content-Length: 1073741825\r\n\r\nabc").refused());
  // A client that sends half of what it announced, then closes.
  EXPECT_TRUE(send_raw(head + "Content-Length: 10\r\n\r\nabcde").refused());
  // Two chunks and no last chunk, then the client closes: cut off, not a
  // shorter original.
  std::string chunk = "3e8\r\n" + std::string(1000, 'c') + "\r\n";
  EXPECT_TRUE(send_raw(head + "Transfer-Encoding: chunked\r\n\r\n" + chunk + chunk).refused());
  EXPECT_TRUE(upload(identity("7305", 0, "video/mp4; codecs=avc1"), "bytes").refused());
  EXPECT_TRUE(upload(identity("7305", 65536), "bytes").refused());
  EXPECT_EQ(media_files(), 0u);
  EXPECT_EQ(count("SELECT count(*) FROM media"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM assets"), 0);

  // The whole upload that follows is the work's original.
  std::string whole = head + "Transfer-Encoding: chunked\r\n\r\n" + chunk + chunk + "0\r\n\r\n";
  ASSERT_EQ(send_raw(whole).status, 200);
  EXPECT_EQ(read(media_path("7305")), std::string(2000, 'c'));
  EXPECT_EQ(media_files(), 1u);
  EXPECT_EQ(count("SELECT count(*) FROM pending_file_cleanup"), 0);
}

TEST_F(Streams, AnUploadBringsADetachedOriginalBack) {
  std::string id = with_db([](db::Conn& c) {
    db::Tx tx(c);
    auto id = db::asset(c, Json{{"id", base::uid()}, {"collectionId", "like-douyin"}, {"platform", "douyin"}, {"workId", "7306"},
                      {"isPublicWork", true}, {"contentType", "video"}, {"sourceScene", "like"},
                      {"captureLayer", "L1_PASSIVE_INTERCEPT"}});
    db::set(c, db::detached_key(id), "1");
    tx.commit();
    return id;
  });
  ASSERT_EQ(upload(identity("7306"), "video").status, 200);
  EXPECT_EQ(count("SELECT count(*) FROM settings WHERE key LIKE 'detached:%'"), 0);
  auto doc = with_db([&](db::Conn& c) { return c.one("SELECT doc FROM asset_documents WHERE id=?", id).json(0); });
  EXPECT_EQ(doc["mediaLocalPath"], media_path("7306"));
}

TEST_F(Streams, NoMediaFolderMeansNoUpload) {
  with_db([](db::Conn& c) { c.run("DELETE FROM settings WHERE key='cache'"); });
  EXPECT_TRUE(upload(identity("7307"), "video").refused());
  EXPECT_EQ(count("SELECT count(*) FROM media"), 0);
}

// Another program on the same library: the bridge's program was started
// while it had the library open, so its start found itself not alone. Each
// further start and clean-up of either must still leave this program's
// streams alone while they are written and until their rows are saved.
struct StreamsBesideAnotherProgram : Streams {
  void SetUp() override {
    Streams::SetUp();
    stop();
    first = db::open_library(library(), media());
    start({});
  }
  void TearDown() override {
    first = db::Conn();
    Streams::TearDown();
  }
  fs::path library() { return scratch() / "data" / "marrowlake.sqlite3"; }
  fs::path media() { return scratch() / "data" / "media"; }
  std::vector<fs::path> parts() {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(media_dir())) {
      if (entry.path().extension() == ".part") out.push_back(entry.path());
    }
    return out;
  }
  db::Conn first;
};

// The first program quits while a stream is still arriving, and a third
// starts: its start's clean-up, which removes what unfinished uploads left,
// must find the bridge's program still there.
TEST_F(StreamsBesideAnotherProgram, AStreamOutlivesTheStartOfAThirdProgram) {
  const std::string body(64 * 1024, 'v');
  const std::string whole = bridgetest::request_text("POST", "/bridge/v1/media/stream", [&] {
    Headers h = auth();
    for (auto& header : identity("7310")) h.push_back(header);
    return h;
  }(), body);
  const std::size_t half = whole.size() - body.size() / 2;
  bridgetest::Client client(port());
  ASSERT_TRUE(client.send(std::string_view(whole).substr(0, half)));
  // Half the body is on its way: the file being written shows up.
  for (int i = 0; i < 30000 && parts().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(parts().size(), 1u);

  first = db::Conn();
  db::Conn third = db::open_library(library(), media());
  EXPECT_EQ(parts().size(), 1u);

  ASSERT_TRUE(client.send(std::string_view(whole).substr(half)));
  client.done_sending();
  auto answer = bridgetest::parse_response(client.read_all());
  EXPECT_EQ(answer.status, 200);
  ASSERT_EQ(answer.body, R"({"stored":true})");
  EXPECT_EQ(read(media_path("7310")), body);
}

// The first program deletes (a clean-up after each) again and again while
// streams arrive: a stream's file is queued for clean-up from the moment it
// is placed until its row is saved, and none of them may be lost meanwhile.
TEST_F(StreamsBesideAnotherProgram, AnotherProgramsCleanUpsLoseNoStoredStream) {
  std::atomic<bool> done{false};
  std::atomic<int> clean_ups{0};
  std::thread deleting([&] {
    while (!done) {
      try {
        db::delete_asset(first, "none");
        ++clean_ups;
      } catch (const base::Failure&) {
      }
      // A breath between clean-ups lets the streams' own writes in.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const std::string body(64 * 1024, 's');
  int stored = 0;
  for (int i = 0; i < 300; ++i) {
    if (upload(identity(std::to_string(7400 + i)), body).body == R"({"stored":true})") ++stored;
  }
  done = true;
  deleting.join();
  EXPECT_GT(clean_ups.load(), 0);
  EXPECT_GT(stored, 0);
  EXPECT_EQ(count("SELECT count(*) FROM media"), stored);
  std::vector<std::string> lost;
  with_db([&](db::Conn& c) {
    auto stmt = c.prepare("SELECT path FROM media");
    while (stmt.step()) {
      if (!fs::exists(stmt.text(0))) lost.push_back(stmt.text(0));
    }
  });
  EXPECT_TRUE(lost.empty()) << lost.size() << " of " << stored << " stored streams lost their file";
}

}  // namespace
