// Statements: one that is done stays done; those kept by Conn::reuse behave
// like freshly prepared ones and never keep the connection from closing.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "db/sqlite.h"

namespace {

db::Conn memory_db() {
  db::Conn conn = db::Conn::open(":memory:");
  conn.exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT)");
  return conn;
}

// Stepped again after it reported done, SQLite would run a statement anew:
// a query's rows would come back and a write would happen twice.
TEST(Statements, StayDoneUntilReset) {
  db::Conn conn = memory_db();
  conn.exec("INSERT INTO t VALUES(1,'a'),(2,'b')");
  auto rows = conn.prepare("SELECT k FROM t ORDER BY k");
  int seen = 0;
  for (int pass = 0; pass < 3; ++pass) {
    while (rows.step()) ++seen;
  }
  EXPECT_EQ(seen, 2);
  rows.reset();
  ASSERT_TRUE(rows.step());
  EXPECT_EQ(rows.integer(0), 1);

  auto insert = conn.prepare("INSERT INTO t(v) VALUES('c')");
  EXPECT_FALSE(insert.step());
  EXPECT_FALSE(insert.step());
  EXPECT_EQ(conn.one("SELECT count(*) FROM t WHERE v='c'").integer(0), 1);
  for (const char* sql : {"SELECT k FROM t", "INSERT INTO t(v) VALUES('d')"}) {
    auto kept = conn.reuse(sql);
    while (kept.step()) {
    }
    EXPECT_FALSE(kept.step()) << sql;
  }
  EXPECT_EQ(conn.one("SELECT count(*) FROM t WHERE v='d'").integer(0), 1);
}

TEST(KeptStatements, ComeBackResetWithNoBindingsLeft) {
  db::Conn conn = memory_db();
  conn.reuse("INSERT INTO t VALUES(?,?)").bind_all(1, "one").step();
  // A second use of the same text binds only the first value: the second
  // must read as NULL, not as what the previous use left bound.
  conn.reuse("INSERT INTO t VALUES(?,?)").bind(1, 2).step();
  auto row = conn.one("SELECT count(*), count(v) FROM t");
  EXPECT_EQ(row.integer(0), 2);
  EXPECT_EQ(row.integer(1), 1);

  // A query left on its first row is reset when handed back, so the next use
  // starts from the beginning and the table is not left locked.
  {
    auto partly = conn.reuse("SELECT k FROM t ORDER BY k");
    ASSERT_TRUE(partly.step());
  }
  auto again = conn.reuse("SELECT k FROM t ORDER BY k");
  ASSERT_TRUE(again.step());
  EXPECT_EQ(again.integer(0), 1);
}

TEST(KeptStatements, SameTextWhileInUseGetsItsOwnStatement) {
  db::Conn conn = memory_db();
  conn.exec("INSERT INTO t VALUES(1,'a'),(2,'b')");
  auto outer = conn.reuse("SELECT v FROM t WHERE k=?");
  outer.bind(1, 1).one();
  {
    auto inner = conn.reuse("SELECT v FROM t WHERE k=?");
    inner.bind(1, 2).one();
    EXPECT_EQ(inner.text(0), "b");
  }
  EXPECT_EQ(outer.text(0), "a");
}

TEST(KeptStatements, FailuresAreSQLitesAndLeaveTheStatementUsable) {
  db::Conn conn = memory_db();
  conn.reuse("INSERT INTO t VALUES(?,?)").bind_all(1, "one").step();
  try {
    conn.reuse("INSERT INTO t VALUES(?,?)").bind_all(1, "again").step();
    FAIL() << "a duplicate key was stored";
  } catch (const base::Failure& f) {
    EXPECT_STREQ(f.what(), "UNIQUE constraint failed: t.k");
  }
  conn.reuse("INSERT INTO t VALUES(?,?)").bind_all(2, "two").step();
  EXPECT_EQ(conn.one("SELECT count(*) FROM t").integer(0), 2);
  EXPECT_THROW(conn.reuse("SELECT nothing FROM nowhere"), base::Failure);
}

TEST(KeptStatements, TransactionsRollBackAndCommitThroughThem) {
  db::Conn conn = memory_db();
  {
    db::Tx tx(conn, "BEGIN IMMEDIATE");
    conn.run("INSERT INTO t VALUES(1,'kept')");
    tx.commit();
  }
  {
    db::Tx tx(conn, "BEGIN IMMEDIATE");
    conn.run("INSERT INTO t VALUES(2,'dropped')");
  }
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(conn.one("SELECT group_concat(v) FROM t").text(0), "kept");
}

TEST(KeptStatements, NeverHoldTheConnectionOpen) {
  // Kept statements that are not in use are finalized by close().
  {
    db::Conn conn = memory_db();
    conn.reuse("SELECT count(*) FROM t").one();
    EXPECT_TRUE(conn.close());
  }
  // One still in use keeps close() from succeeding, as any statement does,
  // and is finalized by its holder after the connection has gone (the
  // sanitizer run sees nothing leaked or freed twice).
  {
    std::optional<db::Stmt> held;
    {
      db::Conn conn = memory_db();
      held.emplace(conn.reuse("SELECT count(*) FROM t"));
      EXPECT_FALSE(conn.close());
    }
    held.reset();
  }
  // Moving the connection moves what it keeps.
  db::Conn first = memory_db();
  first.reuse("INSERT INTO t VALUES(?,?)").bind_all(1, "a").step();
  db::Conn second = std::move(first);
  second.reuse("INSERT INTO t VALUES(?,?)").bind_all(2, "b").step();
  EXPECT_EQ(second.one("SELECT count(*) FROM t").integer(0), 2);
}

}  // namespace
