// Lists of JSON documents parsed on worker threads: the same answer as
// db::list, row order kept, failures raised on the calling thread.
#include "db/list.h"
#include "library_fixture.h"
#include "main/document_list.h"
#include "support/failure.h"

namespace {

using testlib::Json;
using testlib::Library;

using DocumentList = Library;

// Both lists run the same queries over mixed rows, and the plain list serves as the reference. How
// a NULL or a number is treated is therefore never spelled out here, only that both forms agree on
// it.
TEST_F(DocumentList, AgreesWithTheSingleThreadedListAcrossBatches) {
  with_db([](db::Conn& c) {
    // A TEMP table is visible only to the connection that created it, so the later with_db calls
    // depend on getting this same connection.
    c.exec("CREATE TEMP TABLE rows(v)");
    for (int i = 0; i < 2000; ++i) {
      // The branches are tried in order: 0 is divisible by all three numbers but is stored as an
      // integer, 89 becomes NULL, 83 becomes 0.5 and 1 becomes a document.
      if (i % 97 == 0) c.run("INSERT INTO rows VALUES(?)", static_cast<std::int64_t>(i));
      else if (i % 89 == 0) c.run("INSERT INTO rows VALUES(NULL)");
      else if (i % 83 == 0) c.run("INSERT INTO rows VALUES(?)", 0.5);
      else c.run("INSERT INTO rows VALUES(?)", R"({"n":)" + std::to_string(i) + R"(,"t":"第)" + std::to_string(i) + "\"}");
    }
  });
  // The queries cover all 2000 rows, the nine rows holding 0 to 8 (rowids start at 1), and an
  // empty result.
  for (const char* query : {"SELECT v FROM rows", "SELECT v FROM rows WHERE rowid<10", "SELECT v FROM rows LIMIT 0"}) {
    auto expected = with_db([&](db::Conn& c) { return db::list(c, query); });
    auto got = with_db([&](db::Conn& c) { return app::document_list(c, query); });
    EXPECT_EQ(got, expected) << query;
  }
}

// Rows sorted after reading come in the order SQLite's ORDER BY gives, ties
// and mixed storage classes included, in both list forms.
TEST_F(DocumentList, RowsSortedHereComeAsOrderByKeyThenRowidDescending) {
  with_db([](db::Conn& c) {
    c.exec("CREATE TEMP TABLE rows(v, k)");
    const Json keys = {nullptr, 3, 2.5, -1, "2026-01-01T00:00:00+00:00", "2026-01-01T00:00:00+00:00", "2026-12-31",
                       "2026-01-01T00:00:00.5+00:00", "", "护肤"};
    for (int i = 0; i < 1200; ++i) {
      // 7 and 10 share no factor, so the index visits every key: 0, 7, 4, 1, 8 and so on. Each key
      // gets 120 rows, and the repeated timestamp ties 240 of them, which only the rowid can
      // order.
      c.run("INSERT INTO rows VALUES(?,?)", R"({"i":)" + std::to_string(i) + "}", keys[static_cast<std::size_t>(i * 7 % 10)]);
    }
    c.run("INSERT INTO rows VALUES(NULL, 'zz')");
    // SQLite ranks blobs above text, so this row leads the descending order.
    c.run("INSERT INTO rows VALUES(?, x'00ff')", R"({"blob":true})");
  });
  // There is no ORDER BY here. The key and rowid travel as the second and third columns for the
  // sort done after reading.
  const std::string unordered = "SELECT v,k,rowid FROM rows";
  auto expected = with_db([](db::Conn& c) { return db::list(c, "SELECT v FROM rows ORDER BY k DESC,rowid DESC"); });
  auto tree = with_db([&](db::Conn& c) { return app::document_list(c, unordered, app::RowOrder::ByKeyDescending); });
  EXPECT_EQ(tree, expected);
  auto written = with_db([&](db::Conn& c) {
    return base::dump_json(app::document_list_raw(c, unordered, {"i"}, app::RowOrder::ByKeyDescending).list);
  });
  EXPECT_EQ(written, base::dump_json(expected));
  auto built = with_db([&](db::Conn& c) {
    return base::dump_json(app::document_list_as_built(c, unordered, app::RowOrder::ByKeyDescending));
  });
  // Each document has a single key and no spaces, so text passed through unchanged equals text
  // written from the parsed value.
  EXPECT_EQ(built, base::dump_json(expected));
}

// Texts SQLite built go out byte for byte as it wrote them (its key order,
// not the writer's), across batches.
TEST_F(DocumentList, BuiltTextsGoOutAsSQLiteWroteThem) {
  with_db([](db::Conn& c) {
    c.exec("CREATE TEMP TABLE rows(n)");
    for (int i = 0; i < 600; ++i) c.run("INSERT INTO rows VALUES(?)", static_cast<std::int64_t>(i));
  });
  std::string expected = "[";
  for (int i = 0; i < 600; ++i) {
    if (i > 0) expected += ",";
    // With z ahead of a, parsing and rewriting with sorted keys would change the string. Comparing
    // text rather than parsed values exposes that.
    expected += R"({"z":)" + std::to_string(i) + R"(,"a":"第)" + std::to_string(i) + "\"}";
  }
  expected += "]";
  auto built = with_db([](db::Conn& c) {
    return base::dump_json(app::document_list_as_built(c, "SELECT json_object('z',n,'a','第'||n) FROM rows"));
  });
  EXPECT_EQ(built, expected);
}

TEST_F(DocumentList, TheFirstBadRowFailsTheCallWithoutPoisoningTheLock) {
  with_db([](db::Conn& c) {
    c.exec("CREATE TEMP TABLE rows(v)");
    // Rows 1100 and 1300 hold different malformed texts, and the earlier one has to decide the
    // failure even if a worker meets the later one first.
    for (int i = 0; i < 1500; ++i) c.run("INSERT INTO rows VALUES(?)", i == 1100 ? "{bad" : (i == 1300 ? "[" : "[1]"));
  });
  const std::string expected =
      testsupport::failure_of([&] { with_db([](db::Conn& c) { db::list(c, "SELECT v FROM rows"); }); });
  // Without this check the comparison below would also hold if neither list failed.
  ASSERT_NE(expected, testsupport::kNoFailure);
  EXPECT_EQ(testsupport::failure_of([&] { with_db([](db::Conn& c) { app::document_list(c, "SELECT v FROM rows"); }); }),
            expected);
  EXPECT_NO_THROW(app().db());
}

}  // namespace
