// The vault's kept connections: a use takes the thread's connection when it still names
// the file at the vault's path, a second use at once gets one of its own, and uses
// inside `together` commit once, together, or not at all, and a receipt joined with
// its use commits with it and stays when the use fails.
#include <gtest/gtest.h>

#include "platform/errors.h"
#include "vault/project_vault.h"
#include "vault_fixture.h"

namespace quorvel::vault::testing {
namespace {

using platform::sqlite::Connection;

TEST_F(VaultTest, AVaultRemovedAndMadeAgainIsOpenedAfresh) {
  add("note", "First", "one");
  fs::remove_all(project / ".quorvel");
  add("note", "Second", "two");
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(count("title='Second'"), 1);
}

TEST_F(VaultTest, AnOuterAndAnInnerUseAtOnceHoldTwoConnections) {
  database(project, [&](Connection& outer) {
    outer.script("BEGIN");
    outer.run("INSERT INTO metadata VALUES('outer','1')");
    database(project, [&](Connection& inner) {
      EXPECT_NE(&inner, &outer);
      EXPECT_FALSE(inner.in_transaction());
    });
  });
  // The outer use's open transaction was rolled back when it ended.
  Connection check(vault_folder() / "vault.sqlite3");
  EXPECT_FALSE(check.query_one("SELECT 1 FROM metadata WHERE key='outer'"));
  database(project, [](Connection& again) { EXPECT_FALSE(again.in_transaction()); });
}

TEST_F(VaultTest, UsesInsideTogetherCommitOnceOrNotAtAll) {
  database(project, [](Connection&) {});
  Connection watcher(vault_folder() / "vault.sqlite3");
  auto version = [&] { return std::get<std::int64_t>(watcher.query_one("PRAGMA data_version")->at(0)); };
  auto before_writes = version();
  together(project, [&] {
    vault::before(project, "coder", std::nullopt, "op");
    add("operation", "Tool request", "Read");
    EXPECT_EQ(count("title='Tool request'"), 0);  // not committed yet
  });
  EXPECT_EQ(version(), before_writes + 1);
  EXPECT_EQ(count("title='Tool request'"), 1);

  EXPECT_THROW(together(project,
                        [&] {
                          vault::before(project, "coder", std::nullopt, "failed-op");
                          add("operation", "Lost", "Read");
                          throw UserError("The operation failed.");
                        }),
               UserError);
  EXPECT_EQ(count("title='Lost'"), 0);
  EXPECT_FALSE(watcher.query_one("SELECT 1 FROM reads WHERE operation='failed-op'"));
}

TEST_F(VaultTest, AReceiptCommitsWithItsUseAndStaysWhenTheUseFails) {
  database(project, [](Connection&) {});
  Connection watcher(vault_folder() / "vault.sqlite3");
  auto version = [&] { return std::get<std::int64_t>(watcher.query_one("PRAGMA data_version")->at(0)); };
  auto receipt = [&](const char* operation) {
    return watcher.query_one("SELECT 1 FROM reads WHERE operation=?", {operation}).has_value();
  };
  auto before_writes = version();
  const auto stored = before_then(project, "coder", "s-1", "tool", [&](const Json& context) {
    EXPECT_FALSE(receipt("tool"));  // not committed on its own
    add("note", "Written", "kept");
    return Json{{"readId", context["readId"]}};
  });
  EXPECT_EQ(version(), before_writes + 1);
  EXPECT_TRUE(receipt("tool"));
  EXPECT_EQ(count("title='Written'"), 1);
  EXPECT_TRUE(watcher.query_one("SELECT 1 FROM reads WHERE id=?", {stored["readId"].get<std::string>()}));

  EXPECT_THROW(before_then(project, "coder", "s-1", "failed-tool",
                           [&](const Json&) -> Json {
                             add("note", "Lost", "rolled back");
                             throw UserError("The tool failed.");
                           }),
               UserError);
  EXPECT_EQ(count("title='Lost'"), 0);
  EXPECT_TRUE(receipt("failed-tool"));
}

TEST_F(VaultTest, AGoverningRecordInsideTogetherIsExportedAfterTheCommit) {
  AppendOptions active;
  active.status = "active";
  together(project, [&] { add("decision", "Use tabs", "Tabs everywhere.", active); });
  EXPECT_NE(current_md().find("Use tabs"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::vault::testing
