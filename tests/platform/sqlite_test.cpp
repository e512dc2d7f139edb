/*
 * Exercises the database wrapper on real files in temporary folders. Statements go through a
 * connection that binds values, returns rows and keeps prepared statements for reuse, while scoped
 * transactions commit or roll back depending on how their scope is left. Further connections to
 * the same file, some on threads of their own, show how writers wait for each other and what
 * happens when their time runs out. The last tests cover pooled connections, files that cannot be
 * opened, and backups.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/sqlite.h"
#include "support/temp_folder.h"

namespace quorvel::platform::sqlite {
namespace {

// The folder is declared before the connection, so it exists when the database file is opened and
// outlives the connection at the end.
class SqliteTest : public ::testing::Test {
 protected:
  SqliteTest() : db(folder / "test.sqlite3") {
    db.script("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, size REAL, note TEXT)");
  }
  // COUNT gives one row even for an empty table, so the result can be dereferenced unchecked.
  int count() { return static_cast<int>(db.query_one("SELECT COUNT(*) AS n FROM items")->integer("n")); }

  testing::TempFolder folder;
  Connection db;
};

TEST_F(SqliteTest, BoundParametersAreValuesNeverSql) {
  // Pasted into the SQL text, this name would close the INSERT and drop the table. Bound, it is
  // stored and found again unchanged.
  const std::string hostile = "x'); DROP TABLE items; --";
  db.run("INSERT INTO items (name, size, note) VALUES (?, ?, ?)", {hostile, 1.5, nullptr});
  const auto row = db.query_one("SELECT * FROM items WHERE name = ?", {hostile});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->text("name"), hostile);
  EXPECT_EQ(row->real("size"), 1.5);
  EXPECT_TRUE(row->is_null("note"));
  EXPECT_EQ(row->optional_text("note"), std::nullopt);
  EXPECT_EQ(row->integer("id"), db.last_insert_id());
  EXPECT_EQ(json_text(row->json()), R"({"id": 1, "name": "x'); DROP TABLE items; --", "size": 1.5, "note": null})");
  // An unknown column name is an error, unlike a null value, which optional_text gives as nullopt.
  EXPECT_THROW((*row)["missing"], NotFound);
}

TEST_F(SqliteTest, RowsByPositionAndName) {
  Statement insert(db, "INSERT INTO items (name) VALUES (?)");
  for (const char* name : {"a", "b"}) {
    insert.bind({name});
    insert.step();
    // SQLite refuses new bindings on a statement that has been stepped, so each round must reset
    // it before the next bind.
    insert.reset();
  }
  const auto rows = db.query("SELECT name, id FROM items ORDER BY id DESC");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(std::get<std::string>(rows[0].at(0)), "b");
  EXPECT_EQ(rows[1].names(), (std::vector<std::string>{"name", "id"}));
  EXPECT_EQ(db.columns("items"), (std::vector<std::string>{"id", "name", "size", "note"}));
}

// A repeated column name (a join's `a.*,b.*`) keeps its first place and its last value,
// as it always has; distinct names keep their order.
TEST_F(SqliteTest, RowJsonOfRepeatedAndDistinctNames) {
  // The column is REAL, so the whole number 2 is stored as 2.0 and appears that way in the JSON.
  db.run("INSERT INTO items (name, size) VALUES ('a', 2)");
  // In the second case id is first 1 and then the size under the same name, so the first place
  // holds 2.0. The join repeats name with an equal value, which leaves one entry.
  const struct {
    const char* sql;
    const char* json;
  } cases[] = {
      {"SELECT id, name, size FROM items", R"({"id": 1, "name": "a", "size": 2.0})"},
      {"SELECT id, name, size AS id FROM items", R"({"id": 2.0, "name": "a"})"},
      {"SELECT a.*, b.name FROM items a JOIN items b ON a.id=b.id", R"({"id": 1, "name": "a", "size": 2.0, "note": null})"},
      {"SELECT 'x' AS v, 'y' AS v, 'z' AS v", R"({"v": "z"})"},
  };
  for (const auto& each : cases) EXPECT_EQ(json_text(db.query_one(each.sql)->json()), each.json) << each.sql;
}

// Values gathered at run time bind to the kept statement like a written list, and a
// wrong count is refused rather than run with what was bound before.
TEST_F(SqliteTest, RunTimeValuesBindToTheKeptStatement) {
  for (const char* name : {"a", "b", "c"}) db.run("INSERT INTO items (name) VALUES (?)", {name});
  const std::string sql = "SELECT name FROM items WHERE name IN (?, ?) ORDER BY id";
  // "z" matches no row, so the second list finds only "b". Nothing of the first list, "a" and "c",
  // may remain bound when the statement is used again.
  for (const auto& wanted : {std::vector<Param>{"a", "c"}, std::vector<Param>{"b", "z"}}) {
    std::vector<std::string> names;
    for (const auto& row : db.query(sql, wanted)) names.push_back(row.text("name"));
    std::vector<std::string> expected;
    for (const auto& value : wanted)
      if (std::get<std::string>(value.value) != "z") expected.push_back(std::get<std::string>(value.value));
    EXPECT_EQ(names, expected);
  }
  // One value for two placeholders: without the refusal, the second would still hold "z" from the
  // query before.
  EXPECT_THROW(db.query(sql, std::vector<Param>{"a"}), Error);
}

TEST_F(SqliteTest, MisuseFailsWithDatabaseError) {
  EXPECT_THROW(db.run("INSERT INTO items (name) VALUES (?)", {"a", "b"}), Error);
  EXPECT_THROW(db.run("INSERT INTO nowhere VALUES (1)"), Error);
  // Only one statement is accepted per run. The four columns counted below show that the DROP did
  // not take effect.
  EXPECT_THROW(db.run("DELETE FROM items; DROP TABLE items"), Error);
  EXPECT_EQ(db.columns("items").size(), 4u);
}

TEST_F(SqliteTest, TransactionCommitsAtScopeEnd) {
  {
    Transaction transaction(db);
    db.run("INSERT INTO items (name) VALUES ('kept')");
  }
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(count(), 1);
}

// The scope is left by an exception, so the destructor must roll back, and the exception itself
// must still reach the caller.
TEST_F(SqliteTest, TransactionRollsBackWhenAnExceptionPasses) {
  EXPECT_THROW(
      {
        Transaction transaction(db, Transaction::Mode::immediate);
        db.run("INSERT INTO items (name) VALUES ('lost')");
        throw std::runtime_error("step failed");
      },
      std::runtime_error);
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(count(), 0);
}

TEST_F(SqliteTest, TransactionBegunInsideAnUnwindStillCommits) {
  // A transaction opened by cleanup code while another exception is already in flight.
  struct Cleanup {
    Connection& db;
    ~Cleanup() {
      // An exception is already in flight when this transaction begins. Merely asking whether one
      // exists would roll back here; what matters is whether a new one left this scope.
      Transaction transaction(db);
      db.run("INSERT INTO items (name) VALUES ('cleanup')");
    }
  };
  EXPECT_THROW(
      {
        Cleanup cleanup{db};
        throw std::runtime_error("outer");
      },
      std::runtime_error);
  EXPECT_EQ(count(), 1);
}

// The inner scope takes part in the open transaction, and its commit makes nothing permanent. When
// the outer scope then fails, both rows are lost.
TEST_F(SqliteTest, NestedTransactionJoinsTheOuterOne) {
  EXPECT_THROW(
      {
        Transaction outer(db);
        db.run("INSERT INTO items (name) VALUES ('outer')");
        {
          Transaction inner(db, Transaction::Mode::immediate);  // would fail with "within a transaction" if it began
          db.run("INSERT INTO items (name) VALUES ('inner')");
          inner.commit();
        }
        EXPECT_TRUE(db.in_transaction());
        throw std::runtime_error("outer fails after the inner scope");
      },
      std::runtime_error);
  EXPECT_EQ(count(), 0);
}

TEST_F(SqliteTest, ExplicitCommit) {
  Transaction transaction(db);
  db.run("INSERT INTO items (name) VALUES ('a')");
  transaction.commit();
  // The transaction object is still in scope here, so commit itself ends the transaction and
  // leaves the destructor nothing to do.
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(count(), 1);
}

TEST_F(SqliteTest, BusyTimeOutBetweenConnections) {
  // The short limit makes the second writer give up after about 50ms. This test runs on one
  // thread, so the holder could not commit while the other waits.
  Connection other(folder / "test.sqlite3", std::chrono::milliseconds(50));
  Transaction holder(db, Transaction::Mode::immediate);
  db.run("INSERT INTO items (name) VALUES ('held')");
  try {
    Transaction waiting(other, Transaction::Mode::immediate);
    ADD_FAILURE() << "a second writer got in";
  } catch (const Error& error) {
    // Extended SQLite codes keep the primary code in their low byte: 517, for instance, gives 5
    // under this mask.
    EXPECT_EQ(error.code & 0xFF, 5);  // SQLITE_BUSY
    EXPECT_STREQ(error.what(), "database is locked");
  }
  // A transaction that could not begin leaves nothing open on its connection.
  EXPECT_FALSE(other.in_transaction());
}

TEST_F(SqliteTest, KeptStatementsFollowColumnsAddedLater) {
  db.run("INSERT INTO items (name) VALUES ('a')");
  EXPECT_EQ(db.query_one("SELECT * FROM items")->size(), 4u);
  // The column is added through another connection, which closes at the end of this line. The
  // statement kept by db was prepared for four columns and must now give five.
  Connection(folder / "test.sqlite3").script("ALTER TABLE items ADD COLUMN added TEXT DEFAULT 'new'");
  auto row = db.query_one("SELECT * FROM items");
  EXPECT_EQ(row->size(), 5u);
  EXPECT_EQ(row->text("added"), "new");
}

TEST_F(SqliteTest, AQueryStoppedAfterItsFirstRowHoldsNoLock) {
  db.run("INSERT INTO items (name) VALUES ('a')");
  db.run("INSERT INTO items (name) VALUES ('b')");
  // A second row is still unread when query_one returns. The kept statement must be reset all the
  // same, or its read lock would stop the writer's commit.
  ASSERT_EQ(db.query_one("SELECT name FROM items ORDER BY id")->text("name"), "a");
  Connection writer(folder / "test.sqlite3", std::chrono::milliseconds(50));
  Transaction deleting(writer);
  writer.run("DELETE FROM items");
  EXPECT_NO_THROW(deleting.commit());  // needs every reader gone
  EXPECT_EQ(count(), 0);
}

// A writer of another thread waits for the turn of the file, as long as its own busy
// time-out, and gets it as soon as the holder commits.
TEST_F(SqliteTest, WritersOfOneFileWaitTheirTurnWithinTheirTimeOut) {
  auto immediate_insert = [&](std::chrono::milliseconds limit) {
    Connection other(folder / "test.sqlite3", limit);
    Transaction writing(other, Transaction::Mode::immediate);
    other.run("INSERT INTO items (name) VALUES ('other')");
    writing.commit();
  };
  {
    Transaction holder(db, Transaction::Mode::immediate);
    db.run("INSERT INTO items (name) VALUES ('held')");
    std::thread([&] {
      try {
        immediate_insert(std::chrono::milliseconds(50));
        ADD_FAILURE() << "a second writer got in";
      } catch (const Error& error) {
        EXPECT_EQ(error.code, 5);  // SQLITE_BUSY
        EXPECT_STREQ(error.what(), "database is locked");
      }
    }).join();
    std::thread patient([&] { immediate_insert(std::chrono::seconds(30)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The commit must come before the join: the patient writer waits for the holder, which would
    // otherwise end only after the join.
    holder.commit();
    patient.join();
  }
  // The held row and the patient writer's row count; the attempt that timed out added none.
  EXPECT_EQ(count(), 2);
}

TEST_F(SqliteTest, WritersGetTheTurnInTheOrderTheyAsked) {
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread> writers;
  {
    Transaction holder(db, Transaction::Mode::immediate);
    for (int n = 0; n < 3; ++n) {
      writers.emplace_back([&, n] {
        Connection own(folder / "test.sqlite3", std::chrono::seconds(30));
        Transaction writing(own, Transaction::Mode::immediate);
        std::lock_guard guard(mutex);
        // The number is noted while this writer still has its turn, because the guard and then the
        // transaction end after it. The mutex only protects the vector.
        order.push_back(n);
      });
      // Long enough for the writer to ask; the order is what is tested, not the time.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // The holder ended with the scope above, so the writers can proceed. Joining them inside that
  // scope would have kept them waiting until their time-outs.
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(SqlitePool, KeptConnectionsAreNeverSharedAndNeverKeepATransaction) {
  testing::TempFolder folder;
  int opened = 0;
  // The callback runs once for each connection the pool opens, so the counter tells a new
  // connection from a kept one.
  Pool pool(folder / "pool.sqlite3", std::chrono::seconds(1), 1, [&](Connection&) { ++opened; });
  {
    auto outer = pool.take();
    // The first connection is still taken, so the pool must open a second one instead of sharing
    // it.
    auto inner = pool.take();
    EXPECT_NE(&*outer, &*inner);
  }
  EXPECT_EQ(opened, 2);
  {
    auto again = pool.take();
    EXPECT_EQ(opened, 2);
    again->script("BEGIN; CREATE TABLE left_open(x)");
  }
  auto fresh = pool.take();
  // The connection returned in mid-transaction was dropped, and its table went with the rollback.
  // Only one connection had been kept: with both still there, this take would have found the other
  // and the count would be 2.
  EXPECT_EQ(opened, 3);
  EXPECT_FALSE(fresh->in_transaction());
  EXPECT_TRUE(fresh->columns("left_open").empty());
}

// SQLite creates a missing file but not a missing folder, so this open has to fail.
TEST(SqliteOpen, UnopenableFileIsFolderUnavailable) {
  testing::TempFolder folder;
  EXPECT_THROW(Connection(folder / "missing" / "db.sqlite3"), FolderUnavailable);
}

TEST_F(SqliteTest, ABackupCopiesEverythingAndLeavesTheSourceAsItWas) {
  db.run("INSERT INTO items (name) VALUES (?)", {"kept"});
  // Characters that a URI would read as a query, a fragment or an escape.
  auto source = folder / "odd ?mode=rw#x%41.db";
  {
    Connection odd(source);
    odd.script("CREATE TABLE t(v TEXT); INSERT INTO t VALUES('one')");
  }
  auto before = files::read_file(source);
  backup(source, folder / "copy.db");
  EXPECT_EQ(files::read_file(source), before);
  Connection copy(folder / "copy.db");
  EXPECT_EQ(copy.query_one("SELECT v FROM t")->text("v"), "one");
  // Read as a URI, the name would end at the question mark and leave "odd " as the file to open.
  EXPECT_FALSE(std::filesystem::exists(folder / "odd ")) << "no other file was opened";
  // A missing source is refused rather than copied as an empty database.
  EXPECT_THROW(backup(folder / "missing.db", folder / "other.db"), FolderUnavailable);
}

}  // namespace
}  // namespace quorvel::platform::sqlite
