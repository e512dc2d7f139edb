/*
 * Decides whether a session must wait because its project or its agent has used up a token or cost
 * limit, or because the usage needed to tell is missing. Limits are one versioned JSON document
 * per project; usage is summed from the session, usage and cost tables each time it is asked for,
 * so nothing measured is cached here. A hold is computed as a text reason and is not stored, so
 * raising a limit clears it on the next check. Saving validates the whole form, compares its
 * version under the creation lock and returns the same state that a plain read gives.
 */
#include "work/usage_budgets.h"

#include <cmath>
#include <mutex>
#include <set>

#include "hub/agent_sessions.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "team/organization.h"
#include "vault/project_vault.h"

namespace quorvel::work::usage_budgets {

namespace sqlite = platform::sqlite;

namespace {

// Both maximums are inclusive and bound only what a form may submit; they are not limits on usage.
constexpr double MAX_WORK_TOKENS = 2'000'000'000;
constexpr double MAX_COST_USD = 1'000'000;
// A cost sample older than this no longer counts as a current estimate.
constexpr double SAMPLE_AGE = 90;

constexpr const char* PROVIDER_UNVERIFIED =
    "This provider\u2019s usage measurement is not verified yet. This session is held because a token or cost limit "
    "is configured; keep a provider with verified usage for budget-limited work.";
constexpr const char* WORK_TOKENS_REACHED =
    " cumulative work-token budget reached. Review usage and increase or remove this limit before continuing.";
constexpr const char* CAPTURE_BEHIND =
    "Usage collection is still catching up. Work waits while the configured token limit cannot be checked.";
constexpr const char* SESSION_USAGE_MISSING =
    "Provider token usage is unavailable for this session. Work waits because a token limit is configured.";
constexpr const char* COST_REACHED =
    " observed estimated-cost budget reached. This is a CLI estimate, not a billing receipt.";
constexpr const char* COST_COVERAGE_INCOMPLETE =
    " CLI cost coverage is incomplete: an estimate is unavailable for some saved sessions. Review usage or use token "
    "limits before continuing.";
constexpr const char* CURRENT_ESTIMATE_MISSING =
    "A current CLI cost estimate is unavailable. Work waits because an estimated-cost limit is configured.";
constexpr const char* RESET_BEFORE_LEDGER =
    "A historical CLI reset predates the cost ledger, so cumulative estimated cost is incomplete. Review the estimate "
    "and remove the cost limit or use token limits before continuing.";

constexpr const char* DETAIL =
    "Usage totals include saved sessions in this project. Work-token limits count input, output and cache writes; "
    "cache reads are displayed separately. CLI cost estimates may differ from billing. Observed estimates add the "
    "peaks of counter segments across resets and resumes. They cannot recover unobserved usage or historical resets "
    "before this ledger existed. Limits hold new dispatch and the next tool boundary, not an already running model "
    "request. Missing required measurements hold work. Raising a limit does not release manual controls.";

// Returns a reference into the object, or to one shared null when the key or the object is
// missing. The object must outlive the reference, so do not keep the result of a call on a
// temporary. Lookups can be nested, since a missing outer key yields a null that has no members.
const Json& member(const Json& object, const char* key) {
  static const Json none;
  return object.is_object() && object.contains(key) ? object[key] : none;
}

// Anything that is not a number counts as 0. Where unmeasured must differ from zero, callers test
// for null first.
double number(const Json& value) { return value.is_number() ? value.get<double>() : 0; }

// One aggregate over the sessions of `project` (and of `agent` when it is not empty):
// `head` is followed directly by the session filter and then by `tail`.
Json aggregate(sqlite::Connection& db, const std::string& head, const std::string& project, const std::string& agent,
               const std::string& tail = "") {
  // An aggregate without GROUP BY yields exactly one row even when no session matches, so the row
  // is used without a check; its sums are then NULL and its counts 0.
  auto row = agent.empty() ? db.query_one(head + "s.project=?" + tail, {project})
                           : db.query_one(head + "s.project=? AND s.agent=?" + tail, {project, agent});
  return row->json();
}

// The provider named by the session's launch profile; none when the profile cannot
// say, which holds like any provider whose usage is not measured.
std::optional<std::string> provider(const Json& row) {
  auto text = platform::text_member(row, "provider_profile");
  Json profile;
  try {
    profile = platform::parse_json(text.empty() ? "{}" : text);
  } catch (const UserError&) {
    return std::nullopt;
  }
  if (!profile.is_object()) return std::nullopt;
  // An empty profile or one without a provider key counts as "claude", while a provider that is
  // present but not a string gives none and so leads to a hold when a limit is set.
  if (!profile.contains("provider")) return "claude";
  return profile["provider"].is_string() ? std::optional(profile["provider"].get<std::string>()) : std::nullopt;
}

// True when the session's latest cost sample is missing, older than SAMPLE_AGE or without an estimate.
bool estimate_missing(sqlite::Connection& db, const std::string& sid, double now) {
  auto metrics = db.query_one("SELECT * FROM provider_metrics WHERE session_id=?", {sid});
  // A sample exactly 90 seconds old still counts: at now 1000, one taken at 910 passes and one
  // taken at 909 is missing.
  if (!metrics || metrics->real("sampled") < now - SAMPLE_AGE) return true;
  try {
    return member(platform::parse_json(metrics->text("body")), "estimatedCostUsd").is_null();
  } catch (const UserError&) {
    return true;
  }
}

// The hold of one check ("Project" or "Agent"), or none.
std::optional<std::string> check(sqlite::Connection& db, const Json& row, const std::string& label, const Json& limits,
                                 const std::string& agent, double now) {
  const auto& tokens = member(limits, "workTokens");
  const auto& cost = member(limits, "estimatedCostUsd");
  // Without a limit nothing has to be measurable, so sessions of other providers pass here and are
  // held only once a limit applies to them.
  if (tokens.is_null() && cost.is_null()) return std::nullopt;
  if (provider(row) != "claude") return PROVIDER_UNVERIFIED;
  auto value = measured(db, platform::text_member(row, "project"), agent);
  auto sid = platform::text_member(row, "id");
  // A session that has had no turn has nothing to measure yet. Requiring its usage or cost sample
  // would keep its first turn from ever starting.
  bool started = number(member(row, "turns")) != 0;
  if (!tokens.is_null()) {
    // Reaching the limit is enough: 1000 tokens used against a limit of 1000 holds. A null total
    // means no usage rows exist in this scope and is left to the checks below.
    if (!value["workTokens"].is_null() && number(value["workTokens"]) >= number(tokens))
      return label + WORK_TOKENS_REACHED;
    // Only a cursor that says capture is behind holds here; a session without a cursor row goes on
    // to the next check.
    auto cursor = db.query_one("SELECT caught_up FROM usage_cursors WHERE session_id=?", {sid});
    if (cursor && cursor->integer("caught_up") == 0) return CAPTURE_BEHIND;
    if (started && !db.query_one("SELECT 1 FROM usage WHERE session_id=? LIMIT 1", {sid})) return SESSION_USAGE_MISSING;
  }
  if (!cost.is_null()) {
    const auto& observed = value["observedCumulativeEstimateUsd"];
    // Tested before the coverage checks, so a known overrun is reported as such even when other
    // estimates are missing.
    if (!observed.is_null() && number(observed) >= number(cost)) return label + COST_REACHED;
    // This count and the incomplete history below cover the whole project or agent, so another
    // session's gap, even a closed one's, can hold this session. The sample check between them
    // looks at this session alone.
    if (number(value["sessionsWithoutCostEstimate"]) != 0) return label + COST_COVERAGE_INCOMPLETE;
    if (started && estimate_missing(db, sid, now)) return CURRENT_ESTIMATE_MISSING;
    if (number(value["sessionsWithIncompleteCostHistory"]) != 0) return RESET_BEFORE_LEDGER;
  }
  return std::nullopt;
}

// Checks one limits object of a submitted form.
void validate(const Json& item) {
  // Exactly two members with both names present rules out any unknown key. A limit left empty must
  // still be sent, as null.
  if (!item.is_object() || item.size() != 2 || !item.contains("workTokens") || !item.contains("estimatedCostUsd"))
    throw UserError("Provide token and estimated-cost limits, or leave them empty.");
  for (const auto& [key, value] : item.items()) {
    if (value.is_null()) continue;
    bool tokens = key == "workTokens";
    // Tokens must be whole numbers and cost may be fractional: 1.5 is refused for workTokens and
    // accepted for estimatedCostUsd. Zero is refused for both, so null is the only way to have no
    // limit.
    bool valid = value.is_number() && (!tokens || value.is_number_integer()) && std::isfinite(value.get<double>()) &&
                 value.get<double>() > 0 && value.get<double>() <= (tokens ? MAX_WORK_TOKENS : MAX_COST_USD);
    if (!valid) throw UserError("Use a positive valid usage limit.");
  }
}

std::set<std::string> agent_ids(const Json& registry) {
  std::set<std::string> ids;
  for (const auto& agent : member(registry, "agents"))
    if (agent.contains("id") && agent["id"].is_string()) ids.insert(agent["id"].get<std::string>());
  return ids;
}

}  // namespace

// Serves both as the document of a project that has saved nothing and as the list of keys a
// submitted policy must have, so a key added here becomes required in save.
const Json& DEFAULT() {
  static const Json value = {{"workTokens", nullptr}, {"estimatedCostUsd", nullptr}, {"agents", Json::object()}};
  return value;
}

void setup(sqlite::Connection& db) {
  db.script("CREATE TABLE IF NOT EXISTS usage_budgets(project TEXT PRIMARY KEY,version INTEGER,definition TEXT)");
}

Json read(sqlite::Connection& db, const std::string& project) {
  auto row = db.query_one("SELECT * FROM usage_budgets WHERE project=?", {project});
  // A project without a row reports version 0, which is the version its first save must send back.
  Json record = {{"version", row ? row->integer("version") : 0}};
  auto document = row ? platform::parse_json(row->text("definition")) : DEFAULT();
  if (!document.is_object()) throw UserError("The saved usage budgets are damaged.");
  // The saved keys are laid beside version. Since save accepts only the keys of DEFAULT, the
  // document cannot overwrite it.
  for (const auto& [key, value] : document.items()) record[key] = value;
  return record;
}

Json measured(sqlite::Connection& db, const std::string& project, const std::string& agent) {
  // Usage, metrics and cost segments are summed in separate queries because a session can have
  // several rows in more than one table. Joined together, a session with 3 usage rows and 2
  // segments would count its tokens twice and its cost three times.
  auto totals = aggregate(db,
                          "SELECT COUNT(*) AS messages,SUM(input_tokens+output_tokens+cache_write_tokens) AS work,"
                          "SUM(cache_read_tokens) AS cache FROM usage u JOIN sessions s ON s.id=u.session_id WHERE ",
                          project, agent);
  auto metrics = aggregate(db,
                           "SELECT SUM(cost_max) AS estimate,SUM(resets) AS resets FROM provider_metrics m "
                           "JOIN sessions s ON s.id=m.session_id WHERE ",
                           project, agent);
  // Each segment adds what is committed plus its current peak: segments of 1.50 + 0.25 and 0 +
  // 0.50 give 2.25.
  auto segments = aggregate(db,
                            "SELECT SUM(c.committed+c.peak) AS estimate,SUM(CASE WHEN c.complete=0 THEN 1 ELSE 0 END) "
                            "AS incomplete FROM provider_cost_segments c JOIN sessions s ON s.id=c.session_id WHERE ",
                            project, agent);
  // The left join keeps sessions with no metrics row at all, so they count as uncovered just like
  // those whose cost_max is NULL. Sessions without turns are left out.
  auto uncovered = aggregate(db,
                             "SELECT COUNT(*) AS count FROM sessions s LEFT JOIN provider_metrics m "
                             "ON m.session_id=s.id WHERE ",
                             project, agent, " AND s.turns>0 AND m.cost_max IS NULL");
  bool any = totals["messages"] != 0;
  // Turns the NULL sum of an empty set into 0 for the counters only; the estimates stay null so
  // that check can tell unmeasured from free.
  auto or_zero = [](const Json& value) { return value.is_null() ? Json(0) : value; };
  return {{"workTokens", any ? totals["work"] : Json()},
          {"cacheReadTokens", any ? totals["cache"] : Json()},
          {"providerMessages", totals["messages"]},
          {"maximumObservedEstimateUsd", metrics["estimate"]},
          {"observedCumulativeEstimateUsd", segments["estimate"]},
          {"sessionsWithIncompleteCostHistory", or_zero(segments["incomplete"])},
          {"costResetsObserved", or_zero(metrics["resets"])},
          {"sessionsWithoutCostEstimate", uncovered["count"]}};
}

std::optional<std::string> reason(sqlite::Connection& db, const Json& row, std::optional<double> now) {
  auto budgets = read(db, platform::text_member(row, "project"));
  auto agent = platform::text_member(row, "agent");
  double time = now ? *now : platform::clock::wall_seconds();
  // The project's limits come first and the first hold found is the one returned. An agent without
  // saved limits yields null here, which check treats as no limit.
  if (auto held = check(db, row, "Project", budgets, "", time)) return held;
  return check(db, row, "Agent", member(member(budgets, "agents"), agent.c_str()), agent, time);
}

Json state(hub::AgentSessions& manager, const std::string& project) {
  return manager.db([&](sqlite::Connection& c) {
    auto record = read(c, project);
    auto registry = team::registry(manager.runner, Json{{"path", project}});
    record["measured"] = measured(c, project);
    Json usage = Json::array();
    for (const auto& agent : member(registry, "agents")) {
      Json entry = {{"id", member(agent, "id")}, {"name", member(agent, "name")}};
      auto id = platform::text_member(agent, "id");
      auto usage_of_agent = measured(c, project, id);
      for (const auto& [key, value] : usage_of_agent.items()) entry[key] = value;
      usage.push_back(entry);
    }
    record["agentUsage"] = usage;
    Json holds = Json::array();
    // COALESCE keeps sessions whose status is NULL; a bare NOT IN would evaluate to NULL for them
    // and drop them from the holds.
    for (const auto& session :
         c.query("SELECT * FROM sessions WHERE project=? AND COALESCE(status,'') NOT IN ('closed','interrupted')",
                 {project})) {
      auto row = session.json();
      if (auto held = reason(c, row, manager.wall()); held && !held->empty())
        holds.push_back({{"sessionId", row["id"]}, {"agentId", row["agent"]}, {"reason", *held}});
    }
    record["holds"] = holds;
    record["detail"] = DETAIL;
    return record;
  });
}

Json save(hub::AgentSessions& manager, const std::string& project, const Json& body) {
  const auto& value = member(body, "policy");
  auto agents = agent_ids(team::registry(manager.runner, Json{{"path", project}}));
  // Equal size and every default key present together mean exactly those keys, with nothing extra.
  bool complete = value.is_object() && value.size() == DEFAULT().size();
  for (const auto& [key, unused] : DEFAULT().items()) complete = complete && value.contains(key);
  if (!complete || !value["agents"].is_object() || value["agents"].size() > 100)
    throw UserError("Save the complete usage budget form.");
  validate({{"workTokens", value["workTokens"]}, {"estimatedCostUsd", value["estimatedCostUsd"]}});
  for (const auto& [agent, limits] : value["agents"].items()) {
    // Limits for an agent no longer in the registry are refused too, so a form must leave that
    // agent out before it can be saved.
    if (!agents.count(agent)) throw UserError("Choose a saved project agent.");
    validate(limits);
  }
  {
    // Covers the version comparison and the write, so of two forms loaded at version 4 the first
    // saves and the second finds a newer version and is refused.
    std::lock_guard guard(manager.creation_lock);
    auto version = manager.db([&](sqlite::Connection& c) { return read(c, project)["version"]; });
    const auto& sent = member(body, "version");
    if (!sent.is_number() || sent != version) throw UserError("Usage budgets changed. Refresh before saving.");
    auto next = platform::next_version(version, "The saved usage budgets are damaged.");
    vault::before(project, "user", std::nullopt, "save-usage-budgets");
    // Recorded before the row is written, so an exception here leaves the saved budgets and their
    // version unchanged.
    vault::append(project, "control", "user", "Saved cumulative usage budgets",
                  Json{{"version", next}, {"policy", value}});
    manager.db([&](sqlite::Connection& c) {
      c.run("INSERT OR REPLACE INTO usage_budgets(project,version,definition) VALUES(?,?,?)",
            {project, next, platform::json_text(value)});
    });
  }
  // Runs after the lock's block has ended, so measuring every agent and session does not keep
  // other users of creation_lock waiting.
  return state(manager, project);
}

}  // namespace quorvel::work::usage_budgets
