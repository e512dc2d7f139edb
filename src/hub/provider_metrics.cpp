/*
 * Accepts cost and context samples for agent sessions and turns a running cost figure that may
 * fall back into a cumulative estimate. A sample passes the identity, status and freshness checks
 * in `accept`, then `store` compares it with the session's last row and updates the metrics,
 * segment and sample rows together. Only a newly stored sample goes on to the transcript usage
 * capture. `state` joins the same tables into views, so `setup` has to run before either of them.
 */
#include "hub/provider_metrics.h"

#include <cmath>

#include "entry/metric_values.h"
#include "hub/agent_observability.h"
#include "hub/agent_sessions.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "service/runner.h"

namespace quorvel::hub::provider_metrics {

namespace sqlite = platform::sqlite;

namespace {

constexpr const char* TABLES =
    "CREATE TABLE IF NOT EXISTS provider_metrics(session_id TEXT PRIMARY KEY, provider_id TEXT, launch_id TEXT, "
    "sampled REAL, body TEXT, cost_max REAL, resets INTEGER);"
    "CREATE TABLE IF NOT EXISTS provider_cost_segments(session_id TEXT PRIMARY KEY, committed REAL, peak REAL, "
    "complete INTEGER, coverage_start REAL);"
    "CREATE TABLE IF NOT EXISTS provider_cost_samples(session_id TEXT, sampled REAL, launch_id TEXT, estimate REAL, "
    "PRIMARY KEY(session_id, sampled))";

// A figure below the peak by no more than this counts as floating-point noise, not as a reset:
// after a peak of 5.0, 4.9999999999 keeps the segment and its peak.
constexpr double RESET_TOLERANCE = 1e-9;

// SQL NULL, and any value that is not a real, an integer or text, becomes JSON null.
Json sql_value(const sqlite::Value& value) {
  if (auto* number = std::get_if<double>(&value)) return *number;
  if (auto* integer = std::get_if<std::int64_t>(&value)) return *integer;
  if (auto* text = std::get_if<std::string>(&value)) return *text;
  return nullptr;
}

sqlite::Param param(const Json& number) {
  if (number.is_null()) return nullptr;
  return number.get<double>();
}

// Read again for every sample, so that the launch id is compared with what the file holds now.
// `accept` calls this only after it has looked the session up, because `sid` becomes part of the
// path.
Json config_of(AgentSessions& manager, const std::string& sid) {
  auto path = manager.runner.data / "agent-configs" / (sid + ".json");
  auto text = platform::files::read_regular_file(path);
  if (!text) throw FolderUnavailable("The agent configuration is not a regular file: '" + path.string() + "'");
  return platform::parse_json(*text);
}

void check_fresh(AgentSessions& manager, const Json& sampled) {
  if (!sampled.is_number()) throw UserError("Stale metric sample.");
  // The finite test is needed for NaN, which compares false against both bounds and would pass
  // them. With the clock at 1000, samples from 880 to 1010 are accepted.
  double at = sampled.get<double>();
  // Each bound reads the clock on its own.
  if (!std::isfinite(at) || at < manager.wall() - 120 || at > manager.wall() + 10)
    throw UserError("Stale metric sample.");
}

// The writes of one sample, inside the caller's transaction. Returns false for a duplicate.
bool store(sqlite::Connection& c, const Json& row, const std::string& sid, const Json& normalized, double sampled,
           const std::string& launch) {
  auto current = c.query_one("SELECT sampled, cost_max, resets FROM provider_metrics WHERE session_id=?", {sid});
  // An equal time counts as a duplicate too. Times therefore strictly increase within a session,
  // which the plain INSERT into `provider_cost_samples`, keyed by session and time, relies on.
  if (current && sampled <= current->real("sampled")) return false;
  Json cost = normalized["estimatedCostUsd"];
  // The old maximum and reset count are loaded first because the metrics row is replaced as a
  // whole below: a sample without a cost has to carry both over unchanged.
  Json maximum = current ? sql_value((*current)["cost_max"]) : Json();
  std::int64_t resets = current ? current->integer("resets") : 0;
  if (!cost.is_null()) {
    double figure = cost.get<double>();
    auto segment = c.query_one("SELECT committed, peak, complete, coverage_start FROM provider_cost_segments "
                               "WHERE session_id=?", {sid});
    double committed = segment ? segment->real("committed") : 0, peak = segment ? segment->real("peak") : 0;
    // A fall closes the segment: its peak moves into `committed` and the new figure starts the
    // next one. Figures 2, 5, 1, 3 give peak 5, then committed 5 with peak 1 and one reset, then
    // peak 3: a cumulative 8, while the maximum stays 5.
    if (figure < peak - RESET_TOLERANCE) {
      committed += peak;
      peak = figure;
      ++resets;
    } else {
      peak = std::max(peak, figure);
    }
    // REPLACE rewrites the whole row, so `complete` and `coverage_start` are copied from the old
    // segment; a reset changes neither. A session's first cost sample starts a complete segment at
    // its own time.
    c.run("INSERT OR REPLACE INTO provider_cost_segments(session_id,committed,peak,complete,coverage_start) "
          "VALUES(?,?,?,?,?)",
          {sid, committed, peak, segment ? segment->integer("complete") : 1,
           segment ? segment->real("coverage_start") : sampled});
    // The DELETE after this insert looks up the time of the sample at offset COST_SAMPLES - 1,
    // newest first, and removes what is older. With fewer samples the subquery yields NULL, the
    // comparison is not true and nothing is removed.
    c.run("INSERT INTO provider_cost_samples(session_id,sampled,launch_id,estimate) VALUES(?,?,?,?)",
          {sid, sampled, launch, figure});
    // Only the newest samples are kept; the segment row carries the exact totals.
    c.run("DELETE FROM provider_cost_samples WHERE session_id=? AND sampled < (SELECT sampled FROM "
          "provider_cost_samples WHERE session_id=? ORDER BY sampled DESC LIMIT 1 OFFSET ?)",
          {sid, sid, static_cast<long long>(COST_SAMPLES - 1)});
    maximum = std::max(figure, maximum.is_null() ? 0.0 : maximum.get<double>());
  }
  // Written for samples without a cost as well, since this row also holds the time that the next
  // duplicate test reads.
  c.run("INSERT OR REPLACE INTO provider_metrics(session_id,provider_id,launch_id,sampled,body,cost_max,resets) "
        "VALUES(?,?,?,?,?,?,?)",
        {sid, row["provider_id"].is_string() ? sqlite::Param(row["provider_id"].get<std::string>()) : nullptr,
         launch, sampled, platform::json_text(normalized, platform::Style::compact_raw()), param(maximum),
         static_cast<long long>(resets)});
  return true;
}

}  // namespace

void setup(sqlite::Connection& db) {
  db.script(TABLES);
  // Taking the old maximum as the peak lets the next sample continue from it: a maximum of 4
  // followed by a figure of 1 becomes 4 + 1. Rows with resets are marked incomplete because the
  // peaks before those resets were not summed.
  db.run("INSERT INTO provider_cost_segments(session_id,committed,peak,complete,coverage_start) "
         "SELECT session_id, 0, cost_max, CASE WHEN resets=0 THEN 1 ELSE 0 END, sampled FROM provider_metrics "
         "WHERE cost_max IS NOT NULL AND session_id NOT IN (SELECT session_id FROM provider_cost_segments)");
}

Json accept(AgentSessions& manager, Observability& observability, const std::string& sid, const Json& body,
            const std::string& token) {
  Json row = manager.session(sid);
  // Compared in constant time, so that the duration does not tell how much of the token matched.
  // It comes before the status test, so a wrong token learns nothing about the session's state.
  if (!platform::crypto::constant_time_equal(field(row, "token"), token))
    throw UserError("Invalid metric identity.");
  auto status = field(row, "status");
  // Tested before the body is examined, so a late sample from an ending session gets this answer
  // even when its contents would be refused.
  if (status == "closed" || status == "interrupted" || status == "closing") return Json{{"ignored", true}};
  // A missing `session_id` is read as null, which matches only a session whose provider id is null
  // as well.
  Json stated = body.is_object() ? body.value("session_id", Json()) : Json();
  if (stated != row["provider_id"]) throw UserError("The provider session changed.");
  Json normalized = entry::metric_values::normalize(body);
  Json sampled = body.value("sampledAt", Json());
  Json launch = body.value("launchId", Json());
  check_fresh(manager, sampled);
  Json config = config_of(manager, sid);
  // A configuration without `metricsLaunchId` yields null, which no string equals, so the sample
  // is refused.
  if (!launch.is_string() || launch == "" || !config.is_object() || launch != config.value("metricsLaunchId", Json()))
    throw UserError("This metric sample belongs to an older process.");
  bool saved = manager.db([&](sqlite::Connection& c) {
    return store(c, row, sid, normalized, sampled.get<double>(), launch.get<std::string>());
  });
  if (!saved) return Json{{"duplicate", true}};
  // Without a usage cursor there is no transcript path to hand on and the capture is skipped. The
  // sample is already stored here, so an error in the capture does not undo it.
  auto cursor = manager.db([&](sqlite::Connection& c) {
    return c.query_one("SELECT path FROM usage_cursors WHERE session_id=?", {sid});
  });
  if (cursor) observability.capture(row, Json{{"transcript_path", sql_value((*cursor)["path"])}});
  return Json{{"saved", true}};
}

Json state(sqlite::Connection& db, const std::string& project, const std::string& sid, std::optional<double> now) {
  double current = now.value_or(platform::clock::wall_seconds());
  auto rows = db.query(
      "SELECT m.session_id, s.agent, m.sampled, m.resets, m.cost_max, m.body, g.committed, g.peak, g.complete, "
      "g.coverage_start, g.session_id AS segment FROM provider_metrics m JOIN sessions s ON s.id=m.session_id "
      "LEFT JOIN provider_cost_segments g ON g.session_id=m.session_id WHERE s.project=? AND (?='' OR s.id=?)",
      {project, sid, sid});
  Json views = Json::array();
  for (const auto& row : rows) {
    // The LEFT JOIN leaves this null for a session that has no segment, as when no sample carried
    // a cost; its cumulative estimate is then null rather than 0, and its coverage incomplete.
    bool segment = !row.is_null("segment");
    Json view = {{"sessionId", row.text("session_id")},
                 {"agentId", sql_value(row["agent"])},
                 {"sampledAt", sql_value(row["sampled"])},
                 {"stale", current - row.real("sampled") > 90},
                 {"costResetsObserved", sql_value(row["resets"])},
                 {"maximumObservedEstimateUsd", sql_value(row["cost_max"])},
                 {"observedCumulativeEstimateUsd", segment ? Json(row.real("committed") + row.real("peak")) : Json()},
                 {"estimateCoverageComplete", segment && row.integer("complete") != 0},
                 {"estimateCoverageStart", segment ? sql_value(row["coverage_start"]) : Json()}};
    const Json sample = platform::parse_json(row.text("body"));
    // Copied last, so a key in the stored body would replace a view field of the same name.
    for (const auto& [key, value] : sample.items()) view[key] = value;
    views.push_back(std::move(view));
  }
  return views;
}

}  // namespace quorvel::hub::provider_metrics
