/*
 * Reads a project's saved delivery intents a page at a time and tells how far each one has come. A
 * page request is checked first, then one query joins each intent to its attempts, message and
 * turn, and every row gains a stage and a sentence drawn from those joined states. Paging goes by
 * the sort position of the last row handed out, not by an offset, so intents recorded between two
 * requests do not shift the older rows.
 */
#include "automation/automation_history.h"

#include <algorithm>
#include <array>

#include "automation/project_automation.h"
#include "hub/agent_sessions.h"
#include "platform/crypto.h"
#include "platform/errors.h"

namespace quorvel::automation::automation_history {

namespace sqlite = platform::sqlite;
using hub::field;

// The left joins keep an intent that has no attempts row, message or turn yet; the columns taken
// from them are then null. Message and turn status get names of their own because `d.*` already
// brings a `status`, the intent's.
const char* const SELECT =
    "SELECT d.*,a.attempts,a.next_retry,a.due,a.session_id,m.status AS message_status,s.status AS turn_status,"
    "s.started AS turn_started,s.finished AS turn_finished,s.duration_ms FROM trigger_deliveries d "
    "LEFT JOIN delivery_attempts a ON a.id=d.id LEFT JOIN messages m ON m.id=d.id "
    "LEFT JOIN trace_spans s ON s.id='turn:'||d.id AND s.project=d.project";

namespace {

constexpr const char* POLICY =
    "Delivery and provider-turn receipts are separate. A finished turn does not establish task success.";
constexpr std::array<const char*, 8> STATUSES = {"pending",  "held",   "retry_wait",  "disabled",
                                                 "skipped", "queued", "dispatching", "needs_attention"};

// The id is part of the key because two intents may share one `created` value; `created` alone
// could not tell where the page ended.
std::string cursor(const Json& row) {
  return platform::crypto::base64url(platform::json_text(Json::array({row["created"], row["id"]})), true);
}

// The (created, id) a cursor names; refuses anything this page did not hand out.
std::pair<std::string, std::string> decode(const std::string& text) {
  try {
    // The length is checked before decoding, so an oversized cursor costs no parsing.
    if (text.size() > 512) throw UserError("too long");
    Json key = platform::parse_json(platform::crypto::base64url_decode(text));
    if (key.is_array() && key.size() == 2 && key[0].is_string() && key[1].is_string())
      return {key[0].get<std::string>(), key[1].get<std::string>()};
  } catch (const std::exception&) {
  }
  throw UserError("Use the saved history cursor.");
}

}  // namespace

Json page(automation::ProjectAutomation& automation, const std::string& project, const std::optional<std::string>& before,
          const std::optional<std::string>& status, long long limit) {
  if (limit < 1 || limit > 100) throw UserError("Choose a history page size from 1 to 100.");
  const std::string state = status.value_or("");
  if (!state.empty() && std::find(STATUSES.begin(), STATUSES.end(), state) == STATUSES.end())
    throw UserError("Choose a saved delivery status.");
  const bool paged = before && !before->empty();
  const auto [stamp, id] = paged ? decode(*before) : std::pair<std::string, std::string>{};

  // An empty state or a `paged` of 0 switches its condition off, so one statement serves every
  // combination. The cursor test mirrors the descending order: after a row (T, m) come the rows
  // created before T, then of those created at T the ones with an id below m.
  static const std::string query = std::string(SELECT) +
                                   " WHERE d.project=? AND (?='' OR d.status=?) AND "
                                   "(?=0 OR d.created<? OR (d.created=? AND d.id<?)) "
                                   "ORDER BY d.created DESC,d.id DESC LIMIT ?";
  Json rows = automation.sessions.db([&](sqlite::Connection& c) {
    Json found = Json::array();
    for (const auto& row : c.query(query, {project, state, state, paged, stamp, stamp, id, limit + 1}))
      found.push_back(row.json());
    return found;
  });
  Json next = nullptr;
  // One row more than the limit was asked for, to learn whether another page exists. With a limit
  // of 50, 51 rows mean the last is dropped and the cursor names the 50th; exactly 50 rows leave
  // the cursor null.
  if (rows.size() > static_cast<std::size_t>(limit)) {
    rows.erase(rows.begin() + limit, rows.end());
    next = cursor(rows.back());
  }
  return {{"history", enrich(rows)}, {"nextCursor", next}, {"policy", POLICY}};
}

Json& enrich(Json& rows) {
  for (auto& row : rows) {
    auto [stage, detail] = progress(row);
    row["progress"] = stage;
    row["progressDetail"] = detail;
  }
  return rows;
}

std::pair<std::string, std::string> progress(const Json& row) {
  const auto turn = field(row, "turn_status");
  const auto message = field(row, "message_status");
  // The first match wins, so a finished turn hides whatever the message row still says.
  if (turn == "completed") return {"turn_finished", "Turn finished. Inspect the result before accepting the work."};
  if (turn == "failed" || turn == "interrupted")
    return {"turn_" + turn, "The provider turn " + turn + ". Inspect partial effects before continuing."};
  if (turn == "open") return {"working", "The provider turn is open; it may be working or waiting for input."};
  if (message == "uncertain" || message == "cancelled")
    return {"needs_review", "Inspect the saved message; it must not be delivered again automatically."};
  if (message == "delivered" || message == "sending")
    return {"awaiting_turn_receipt", "Delivery was recorded; a correlated turn receipt is not yet available."};
  return {field(row, "status"), field(row, "detail")};
}

}  // namespace quorvel::automation::automation_history
