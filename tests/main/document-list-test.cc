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

TEST_F(DocumentList, AgreesWithTheSingleThreadedListAcrossBatches) {
  with_db([](db::Conn& c) {
    c.exec("CREATE TEMP TABLE rows(v)");
    for (int i = 0; i < 2000; ++i) {
      if (i % 97 == 0) c.run("INSERT INTO rows VALUES(?)", static_cast<std::int64_t>(i));
      else if (i % 89 == 0) c.run("INSERT INTO rows VALUES(NULL)");
      else if (i % 83 == 0) c.run("INSERT INTO rows VALUES(?)", 0.5);
      else c.run("INSERT INTO rows VALUES(?)", R"({"n":)" + std::to_string(i) + R"(,"t":"第)" + std::to_string(i) + "\"}");
    }
  });
  for (const char* query : {"SELECT v FROM rows", "SELECT v FROM rows WHERE rowid<10", "SELECT v FROM rows LIMIT 0"}) {
    auto expected = with_db([&](db::Conn& c) { return db::list(c, query); });
    auto got = with_db([&](db::Conn& c) { return app::document_list(c, query); });
    EXPECT_EQ(got, expected) << query;
  }
}

TEST_F(DocumentList, TheFirstBadRowFailsTheCallWithoutPoisoningTheLock) {
  with_db([](db::Conn& c) {
    c.exec("CREATE TEMP TABLE rows(v)");
    for (int i = 0; i < 1500; ++i) c.run("INSERT INTO rows VALUES(?)", i == 1100 ? "{bad" : (i == 1300 ? "[" : "[1]"));
  });
  const std::string expected =
      testsupport::failure_of([&] { with_db([](db::Conn& c) { db::list(c, "SELECT v FROM rows"); }); });
  ASSERT_NE(expected, testsupport::kNoFailure);
  EXPECT_EQ(testsupport::failure_of([&] { with_db([](db::Conn& c) { app::document_list(c, "SELECT v FROM rows"); }); }),
            expected);
  EXPECT_NO_THROW(app().db());
}

}  // namespace
