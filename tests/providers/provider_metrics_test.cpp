// The metric intake: identity and freshness checks, reset-aware cost segments, the
// bounded sample record and the per-session views.
#include "hub/provider_metrics.h"

#include <gtest/gtest.h>

#include <cmath>

#include "hub/agent_observability.h"
#include "platform/files.h"
#include "sessions/hub_fixture.h"
#include "support/refusal.h"

namespace quorvel::hub::provider_metrics {
namespace {

namespace fs = std::filesystem;
using platform::sqlite::Connection;
using quorvel::testing::refusal;

// Written to the configuration as metricsLaunchId and sent as launchId; a sample is accepted only
// when the two agree.
const std::string LAUNCH = "0b9c4c8e-1f63-4b55-9a3e-4f7d1c2a9e10";

// A hub with one session, s1, that is ready to receive samples. The helpers build a valid sample,
// send it through accept and read the stored result back through state, so a test changes just the
// part it is about.
class Metrics : public quorvel::testing::Hub {
 protected:
  Metrics() {
    add_session("s1");
    write_config("s1", LAUNCH);
  }

  // The token is fixed as "tok", the default that accept_one sends. A session added later needs
  // its own file before its samples can be accepted.
  void write_config(const std::string& sid, const std::string& launch) {
    fs::create_directories(data_ / "agent-configs");
    platform::files::atomic_write(data_ / "agent-configs" / (sid + ".json"),
                                  platform::json_text(Json{{"sessionId", sid}, {"token", "tok"}, {"metricsLaunchId", launch}}));
  }

  // A sample of the running agent `offset` seconds from now.
  Json sample(const Json& cost, double offset = 0) {
    // The time follows the hub's clock, so tests call advance between samples; two samples built
    // at the same moment with the same offset count as duplicates.
    Json value = {{"session_id", "claude"},
                  {"sampledAt", wall() + offset},
                  {"launchId", LAUNCH},
                  {"context_window", {{"used_percentage", 40}}},
                  {"model", {{"id", "claude-opus"}}}};
    // A null cost leaves the whole section out, as in a status line that reports no cost.
    if (!cost.is_null()) value["cost"] = {{"total_cost_usd", cost}};
    return value;
  }

  Json accept_one(const Json& body, const std::string& sid = "s1", const std::string& token = "tok") {
    return accept(hub(), stack().observability, sid, body, token);
  }

  // Gives a list with one entry per session that has metrics. An empty sid selects the sessions of
  // the whole project.
  Json view(const std::string& sid = "s1") {
    return hub().db([&](Connection& c) { return state(c, project_.string(), sid, wall()); });
  }
};

TEST_F(Metrics, CostsThatFallBackStartANewSegment) {
  // At 1.50 the peak is 1.50. The fall to 0.20 commits that 1.50 and opens a segment with peak
  // 0.20, which 0.70 then raises. The cumulative figure is 1.50 + 0.70 = 2.20 with one reset,
  // while the maximum stays 1.5 and the latest estimate is 0.7.
  for (double cost : {1.00, 1.50, 0.20, 0.70}) {
    EXPECT_EQ(accept_one(sample(cost)), Json({{"saved", true}}));
    advance(1);
  }
  auto segment = row("SELECT * FROM provider_cost_segments WHERE session_id='s1'");
  EXPECT_DOUBLE_EQ(segment["committed"].get<double>(), 1.50);
  EXPECT_DOUBLE_EQ(segment["peak"].get<double>(), 0.70);
  EXPECT_EQ(segment["complete"], 1);
  auto views = view();
  ASSERT_EQ(views.size(), 1u);
  EXPECT_NEAR(views[0]["observedCumulativeEstimateUsd"].get<double>(), 2.20, 1e-12);
  EXPECT_EQ(views[0]["costResetsObserved"], 1);
  EXPECT_EQ(views[0]["maximumObservedEstimateUsd"], 1.5);
  EXPECT_EQ(views[0]["estimatedCostUsd"], 0.7);
  EXPECT_EQ(views[0]["estimateCoverageComplete"], true);
  // Coverage starts at the first sample. The loop advances the clock after the last sample too, so
  // four seconds have passed since then.
  EXPECT_EQ(views[0]["estimateCoverageStart"], wall() - 4);
  std::vector<std::string> keys;
  for (const auto& [key, value] : views[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"sessionId", "agentId", "sampledAt", "stale", "costResetsObserved",
                                            "maximumObservedEstimateUsd", "observedCumulativeEstimateUsd",
                                            "estimateCoverageComplete", "estimateCoverageStart", "context",
                                            "estimatedCostUsd", "model"}));
  // The session's observability state carries the same list under usage, so the two must agree
  // field for field.
  EXPECT_EQ(stack().observability.state(project_.string(), "s1")["usage"]["metrics"], views);
  EXPECT_EQ(views[0]["agentId"], "coder");
  EXPECT_EQ(views[0]["model"], "claude-opus");
}

TEST_F(Metrics, ATinyDropIsNoReset) {
  accept_one(sample(2.0));
  advance(1);
  // A fall of 5e-10 is treated as rounding noise: the peak stays at 2.0 and nothing is committed.
  // Counting it as a reset would add the 2.0 a second time.
  accept_one(sample(2.0 - 5e-10));
  auto segment = row("SELECT * FROM provider_cost_segments WHERE session_id='s1'");
  EXPECT_EQ(segment["peak"], 2.0);
  EXPECT_EQ(row("SELECT resets FROM provider_metrics WHERE session_id='s1'")["resets"], 0);
}

TEST_F(Metrics, SamplesWithoutCostKeepTheTotals) {
  accept_one(sample(3.0));
  advance(1);
  // A sample without a cost clears the latest estimate but leaves the maximum and the running
  // total alone.
  accept_one(sample(nullptr));
  auto current = view()[0];
  EXPECT_TRUE(current["estimatedCostUsd"].is_null());
  EXPECT_EQ(current["maximumObservedEstimateUsd"], 3.0);
  EXPECT_EQ(current["observedCumulativeEstimateUsd"], 3.0);

  add_session("s2");
  write_config("s2", LAUNCH);
  accept_one(sample(nullptr), "s2");
  auto quiet = view("s2")[0];
  // A session that has never reported a cost shows null, not 0, so that unknown is not mistaken
  // for free. Its coverage is incomplete and no segment row is created.
  EXPECT_TRUE(quiet["maximumObservedEstimateUsd"].is_null());
  EXPECT_TRUE(quiet["observedCumulativeEstimateUsd"].is_null());
  EXPECT_TRUE(quiet["estimateCoverageStart"].is_null());
  EXPECT_EQ(quiet["estimateCoverageComplete"], false);
  EXPECT_FALSE(row("SELECT 1 AS found FROM provider_cost_segments WHERE session_id='s2'").contains("found"));
}

TEST_F(Metrics, RefusalsAndWhatTheyLeave) {
  struct Case {
    std::string name;
    std::function<Json(Json)> change;
    std::string refused;
  };
  // Returns a change that replaces one key of an otherwise valid sample, so the refusal can be put
  // down to that key. Key and value are captured by copy because the change runs after this call
  // has returned.
  auto with = [](const char* key, Json value) {
    return [key, value](Json body) {
      body[key] = value;
      return body;
    };
  };
  // The two window cases take the hub's clock to stand at 1'800'000'000, so do not advance it
  // before them. A boolean or text time is refused and not converted to a number.
  const Case cases[] = {
      {"another provider conversation", with("session_id", "other"), "The provider session changed."},
      {"no provider conversation", [](Json body) { body.erase("session_id"); return body; }, "The provider session changed."},
      {"a figure out of range", with("context_window", Json{{"used_percentage", 101}}), "Invalid provider metric."},
      {"a boolean time", with("sampledAt", true), "Stale metric sample."},
      {"a text time", with("sampledAt", "1800000000"), "Stale metric sample."},
      {"no time", [](Json body) { body.erase("sampledAt"); return body; }, "Stale metric sample."},
      {"an infinite time", with("sampledAt", std::numeric_limits<double>::infinity()), "Stale metric sample."},
      {"too old", with("sampledAt", 1'800'000'000 - 120.001), "Stale metric sample."},
      {"too far ahead", with("sampledAt", 1'800'000'000 + 10.001), "Stale metric sample."},
      {"no launch", [](Json body) { body.erase("launchId"); return body; }, "This metric sample belongs to an older process."},
      {"an empty launch", with("launchId", ""), "This metric sample belongs to an older process."},
      {"an earlier launch", with("launchId", "4c7d3e2b-0000-4000-8000-000000000001"),
       "This metric sample belongs to an older process."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal([&] { accept_one(c.change(sample(1.0))); }), c.refused) << c.name;
  EXPECT_EQ(refusal([&] { accept_one(sample(1.0), "s1", "wrong"); }), "Invalid metric identity.");
  EXPECT_EQ(refusal([&] { accept_one(sample(1.0), "s1", ""); }), "Invalid metric identity.");
  EXPECT_EQ(refusal([&] { accept_one(sample(1.0), "nobody"); }),
            "This agent session belongs to a different project or is unavailable.");
  // No refused sample may leave a row behind, not even one that failed a late check.
  EXPECT_TRUE(view().empty());

  // Both bounds of the window are inclusive.
  EXPECT_EQ(accept_one(sample(1.0, -120)), Json({{"saved", true}}));
  // The order matters: sent after this one, the sample from 120 seconds ago would be older than
  // the last and come back as a duplicate.
  EXPECT_EQ(accept_one(sample(1.0, 10)), Json({{"saved", true}}));
}

TEST_F(Metrics, DuplicatesAndClosedSessions) {
  // Kept in a variable so that the second sending has exactly the same time.
  auto first = sample(1.0);
  accept_one(first);
  EXPECT_EQ(accept_one(first), Json({{"duplicate", true}}));
  // An older sample is dropped as a duplicate whatever it says: its cost of 9.0 must not raise the
  // stored maximum of 1.0.
  EXPECT_EQ(accept_one(sample(9.0, -5)), Json({{"duplicate", true}}));
  EXPECT_EQ(row("SELECT cost_max FROM provider_metrics WHERE session_id='s1'")["cost_max"], 1.0);

  for (const char* status : {"closed", "interrupted", "closing"}) {
    sql("UPDATE sessions SET status=? WHERE id='s1'", {status});
    // This body would be refused for an open session, having no provider session and no usable
    // time. Once the session is closing or over it is ignored unread, but the token is still
    // checked, as the next line shows.
    EXPECT_EQ(accept_one(Json{{"sampledAt", "never"}}), Json({{"ignored", true}})) << status;
    EXPECT_EQ(refusal([&] { accept_one(sample(1.0), "s1", "wrong"); }), "Invalid metric identity.");
  }
}

TEST_F(Metrics, MissingConfigurationFailsTheSample) {
  fs::remove(data_ / "agent-configs" / "s1.json");
  EXPECT_THROW(accept_one(sample(1.0)), FolderUnavailable);
  ::mkfifo((data_ / "agent-configs" / "s1.json").c_str(), 0600);  // must not wait for a writer
  // A named pipe gives the same error as a missing file. An ordinary blocking open for reading
  // would hang the test here.
  EXPECT_THROW(accept_one(sample(1.0)), FolderUnavailable);
  fs::remove(data_ / "agent-configs" / "s1.json");
  platform::files::atomic_write(data_ / "agent-configs" / "s1.json", "{not json");
  // A file that can be read but not parsed is a different error from one that cannot be opened.
  EXPECT_THROW(accept_one(sample(1.0)), UserError);
  EXPECT_TRUE(view().empty());
}

TEST_F(Metrics, ContextBoundaryStartsFromZero) {
  accept_one(sample(4.0));
  // What the context maintenance does at a witnessed boundary.
  sql("UPDATE sessions SET provider_id='claude-2' WHERE id='s1'");
  // Moves the 4.0 from peak to committed, so the next conversation counts up from zero without
  // losing what was spent.
  sql("UPDATE provider_cost_segments SET committed=committed+peak, peak=0 WHERE session_id='s1'");
  // Setting sampled to 0 makes the view stale at once and lets the next sample in even when it is
  // older than the previous one.
  sql("UPDATE provider_metrics SET provider_id='claude-2', sampled=0, resets=resets+1 WHERE session_id='s1'");
  EXPECT_EQ(view()[0]["stale"], true);
  EXPECT_EQ(refusal([&] { accept_one(sample(0.5, 1)); }), "The provider session changed.");
  auto next = sample(0.5, -30);
  next["session_id"] = "claude-2";
  EXPECT_EQ(accept_one(next), Json({{"saved", true}}));  // older than the last sample, yet not a duplicate
  auto current = view()[0];
  // 4.0 committed plus the new peak of 0.5. The reset count stays at the 1 set by hand, because
  // 0.5 is a rise from a peak of 0 and not another drop.
  EXPECT_EQ(current["observedCumulativeEstimateUsd"], 4.5);
  EXPECT_EQ(current["costResetsObserved"], 1);
}

TEST_F(Metrics, StaleAfterNinetySeconds) {
  accept_one(sample(1.0));
  advance(90);
  // An age of exactly 90 seconds is still fresh. Samples up to 120 seconds old are accepted, so
  // one can be stored and already be stale.
  EXPECT_EQ(view()[0]["stale"], false);
  advance(0.001);
  EXPECT_EQ(view()[0]["stale"], true);
}

TEST_F(Metrics, ViewsStayInTheirProject) {
  accept_one(sample(1.0));
  // Inserted directly to place the session in another project. Its sample is accepted, yet asking
  // for it from this project gives an empty list and not an error.
  sql("INSERT INTO sessions(id,project,agent,status,provider_id,token) VALUES('x1','/elsewhere','coder','idle','claude','tok')");
  write_config("x1", LAUNCH);
  accept_one(sample(1.0), "x1");
  EXPECT_EQ(view("x1"), Json::array());
  EXPECT_EQ(view("").size(), 1u);
  EXPECT_EQ(hub().db([&](Connection& c) { return state(c, "/elsewhere"); }).size(), 1u);
}

TEST_F(Metrics, SetupGivesOlderRowsASegmentOnce) {
  // A metrics row without a cost segment, which setup must supply.
  sql("INSERT INTO provider_metrics(session_id,provider_id,launch_id,sampled,body,cost_max,resets) VALUES(?,?,?,?,?,?,?)",
      {"s1", "claude", LAUNCH, wall() - 10, R"({"context": {}, "estimatedCostUsd": 3.0, "model": ""})", 3.0, 2});
  hub().db([](Connection& c) { setup(c); });
  auto current = view()[0];
  EXPECT_EQ(current["observedCumulativeEstimateUsd"], 3.0);
  // The row holds two resets but no record of the earlier segments, so the total of 3.0 is marked
  // as incomplete.
  EXPECT_EQ(current["estimateCoverageComplete"], false);
  // Changes the segment so that a second setup would show if it rebuilt it: the total must stay
  // 5.0 and not return to 3.0.
  sql("UPDATE provider_cost_segments SET peak=5 WHERE session_id='s1'");
  hub().db([](Connection& c) { setup(c); });
  EXPECT_EQ(view()[0]["observedCumulativeEstimateUsd"], 5.0);
}

TEST_F(Metrics, SampleRecordIsBoundedWhileTotalsStayExact) {
  accept_one(sample(0.5, -100));
  // A long session's earlier samples, as a day of status refreshes leaves them.
  hub().db([&](Connection& c) {
    // Direct inserts bypass the limit that accept applies. With the first sample there are
    // COST_SAMPLES + 51 rows, and the next accepted sample has to bring the count back down to
    // COST_SAMPLES.
    for (std::size_t i = 0; i < COST_SAMPLES + 50; ++i)
      c.run("INSERT INTO provider_cost_samples(session_id,sampled,launch_id,estimate) VALUES('s1',?,?,0.5)",
            {wall() - 100000 + static_cast<double>(i), LAUNCH});
  });
  accept_one(sample(0.75));
  auto kept = row("SELECT COUNT(*) AS n, MAX(sampled) AS newest FROM provider_cost_samples WHERE session_id='s1'");
  EXPECT_EQ(kept["n"], static_cast<long long>(COST_SAMPLES));
  EXPECT_EQ(kept["newest"], wall());
  // The total comes from the segment's peak and not from the sample rows, so trimming those does
  // not change it.
  EXPECT_EQ(view()[0]["observedCumulativeEstimateUsd"], 0.75);

  // Other sessions keep their own samples.
  add_session("s2");
  write_config("s2", LAUNCH);
  accept_one(sample(0.1), "s2");
  // The limit is applied per session: s2 keeps its one sample although s1 is full.
  EXPECT_EQ(row("SELECT COUNT(*) AS n FROM provider_cost_samples WHERE session_id='s2'")["n"], 1);
}

}  // namespace
}  // namespace quorvel::hub::provider_metrics
