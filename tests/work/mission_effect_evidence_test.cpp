// Effect evidence: the managed operations of one session as redacted receipts, ordered
// by table and id, with a digest of every stored column and an in-flight flag.
#include <gmock/gmock.h>

#include "platform/crypto.h"
#include "work/mission_effect_evidence.h"
#include "work/mission_fixture.h"

namespace quorvel::testing {
namespace {

class EffectEvidence : public Missions {
 protected:
  // Takes the snapshot on the hub's own database connection, so it sees the rows that the sql
  // calls have written.
  Json snapshot(const std::string& sid) {
    return hub().db([&](Connection& c) { return work::mission_effect_evidence::snapshot(c, sid); });
  }
  // Writing the same session and id again replaces the row, which lets a test move one operation
  // through several states. The request column carries the word that the receipts must not show.
  void remote(const std::string& sid, const std::string& id, const std::string& status, const std::string& progress = "") {
    sql("INSERT OR REPLACE INTO remote_operations VALUES(?,?,'/p','c1','{\"secret\":1}',?,NULL,?,'t')",
        {sid, id, status, progress});
  }
};

TEST_F(EffectEvidence, ReceiptsNameTheirKindAndStatusButNeverTheirContent) {
  auto empty = snapshot("s1");
  EXPECT_EQ(empty["receipts"], Json::array());
  EXPECT_EQ(empty["active"], false);
  EXPECT_EQ(empty["scope"],
            "All managed operations in this session, including other turns. Unmanaged host or external effects still "
            "require separate review.");

  // op-b goes in before op-a so that insertion order cannot pass for order by id, and the s2 row
  // must not appear in the receipts of s1.
  remote("s1", "op-b", "pending");
  remote("s1", "op-a", "completed");
  remote("s2", "op-a", "running");
  sql("INSERT INTO integration_requests VALUES('s1','req-1','{}','uncertain',NULL)");
  // This table may not exist yet, so the test creates it before adding a row.
  sql("CREATE TABLE IF NOT EXISTS sandbox_runs(id TEXT PRIMARY KEY, project TEXT, session_id TEXT, request TEXT, "
      "status TEXT, result TEXT, created TEXT, updated TEXT)");
  sql("INSERT INTO sandbox_runs VALUES('r1','/p','s1','é','failed',NULL,'t','t')");
  auto taken = snapshot("s1");
  std::vector<std::string> order;
  for (const auto& receipt : taken["receipts"]) order.push_back(receipt["type"].get<std::string>() + ":" + receipt["id"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"remote_operations:op-a", "remote_operations:op-b",
                                              "integration_requests:req-1", "sandbox_runs:r1"}));
  EXPECT_EQ(taken["active"], false) << "pending, uncertain and finished operations are not in flight";
  // The digest is taken over JSON of all columns sorted by name, with a space after each colon and
  // comma, NULL as null and é left unescaped. A change to that form would change every digest.
  EXPECT_EQ(taken["receipts"][3],
            (Json{{"type", "sandbox_runs"},
                  {"id", "r1"},
                  {"status", "failed"},
                  {"digest", platform::crypto::sha256_hex(
                                 "{\"created\": \"t\", \"id\": \"r1\", \"project\": \"/p\", \"request\": \"é\", "
                                 "\"result\": null, \"session_id\": \"s1\", \"status\": \"failed\", \"updated\": \"t\"}")}}));
  EXPECT_THAT(taken.dump(), ::testing::Not(::testing::HasSubstr("secret")));

  EXPECT_EQ(snapshot("s1"), taken) << "unchanged rows give the same receipts";
  // The status stays pending and only the progress text differs, so the new digest shows that
  // columns missing from the receipt still count.
  remote("s1", "op-b", "pending", "half");
  auto moved = snapshot("s1");
  EXPECT_NE(moved["receipts"][1]["digest"], taken["receipts"][1]["digest"]);
  EXPECT_EQ(moved["receipts"][0], taken["receipts"][0]);

  // Each pass replaces op-b, so the flag follows its present status alone; op-a stays completed
  // throughout.
  for (const char* status : {"starting", "cancel_requested", "running"}) {
    remote("s1", "op-b", status);
    EXPECT_EQ(snapshot("s1")["active"], true) << status;
  }
  sql("DROP TABLE sandbox_runs");
  // What remains is op-a, op-b and req-1.
  EXPECT_EQ(snapshot("s1")["receipts"].size(), 3u) << "a table not created yet contributes nothing";
}

}  // namespace
}  // namespace quorvel::testing
