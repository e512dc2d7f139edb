/*
 * Reduces what one agent session did to a list of receipts by reading four operation tables in
 * turn, each filtered on the session and ordered by its id column. A row leaves here only as its
 * table name, id, status and a SHA-256 over all of its columns. One flag gathered across all
 * tables tells whether a row has a status that counts as in flight. Nothing is kept between calls,
 * and nothing is written.
 */
#include "work/mission_effect_evidence.h"

#include <set>

#include "platform/crypto.h"

namespace quorvel::work::mission_effect_evidence {

namespace {

// The table name serves both as SQL text and as the receipt's `type`; the id column gives the sort
// order and the receipt's `id`.
struct Source {
  const char* table;
  const char* id;
};

// The fixed list of tables read, in order; no caller value ever enters the SQL text.
constexpr Source TABLES[] = {
    {"remote_operations", "command_id"},
    {"integration_requests", "command_id"},
    {"browser_operations", "command_id"},
    {"sandbox_runs", "id"},
};

// `approved` counts as in flight too; a status outside this set leaves `active` as it was.
const std::set<std::string>& ACTIVE() {
  static const std::set<std::string> statuses = {"queued", "starting", "executing", "running", "cancel_requested",
                                                 "approved"};
  return statuses;
}

// The row's digest text: keys sorted, ", " and ": " separators, text outside ASCII kept.
std::string digest(const Json& row) {
  // Sorted keys make the digest independent of column order, while a change in any column's value
  // changes it.
  return platform::crypto::sha256_hex(platform::json_text(row, platform::Style::sorted_compact_raw()));
}

}  // namespace

Json snapshot(platform::sqlite::Connection& db, const std::string& sid) {
  Json receipts = Json::array();
  bool active = false;
  for (const auto& source : TABLES) {
    // Selecting from a table that does not exist would fail the whole snapshot, so it is skipped
    // first.
    if (!db.query_one("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?", {source.table})) continue;
    auto sql = std::string("SELECT * FROM ") + source.table + " WHERE session_id=? ORDER BY " + source.id;
    for (const auto& found : db.query(sql, {sid})) {
      auto row = found.json();
      auto status = platform::member(row, "status");
      // A status that is not text cannot set the flag, but its row still gets a receipt.
      if (status.is_string() && ACTIVE().count(status.get<std::string>())) active = true;
      receipts.push_back({{"type", source.table},
                          {"id", platform::member(row, source.id)},
                          {"status", status},
                          {"digest", digest(row)}});
    }
  }
  return {{"receipts", receipts},
          {"active", active},
          {"scope",
           "All managed operations in this session, including other turns. Unmanaged host or external effects still "
           "require separate review."}};
}

}  // namespace quorvel::work::mission_effect_evidence
