// Speed of the mission engine. One tick over 20 running missions, one of them a
// follow-up draft whose step waits for a busy agent, beside the same tick without the
// follow-up; beside both, the recheck of the follow-up's effects review (a digest of its
// source session's working copy) that the wait leaves to the moment the step is queued.
// And the owner's GET /api/durable-missions over 100 missions of 20 steps through the
// running service, beside a bare listener answering the same bytes to the same client
// and the bare read of the rows the view is made of, with their stored JSON parsed and
// the answer's text written. Beside the in-process times: the connections opened,
// commits and syncs behind one operation.
#include <benchmark/benchmark.h>

#include <array>
#include <fstream>
#include <memory>

#include "database_counts.h"
#include "e2e/service_fixture.h"
#include "platform/http.h"
#include "platform/sqlite.h"
#include "session_stack.h"
#include "support/temp_folder.h"
#include "work/mission_engine.h"
#include "work/mission_forks.h"

namespace {

namespace fs = std::filesystem;
namespace http = quorvel::platform::http;
using quorvel::Json;
using quorvel::platform::sqlite::Connection;

const std::array<const char*, 6> AGENTS = {"quorvel-coding-ada",   "quorvel-coding-byte",  "quorvel-testing-scout",
                                           "quorvel-testing-vera", "quorvel-coding-head", "quorvel-testing-head"};

// A plan of `count` steps, each after the one before, their agents in turn from `first`.
Json plan(const std::string& id, int count, std::size_t first) {
  Json steps = Json::array();
  for (int n = 1; n <= count; ++n) {
    char name[16];
    std::snprintf(name, sizeof name, "step-%02d", n);
    Json step = {{"id", name},
                 {"agentId", AGENTS[(first + n - 1) % AGENTS.size()]},
                 {"instruction", "Change the page module and its tests as the brief asks, part " + std::to_string(n) +
                                     ", then report the files you changed."}};
    if (n > 1) step["dependsOn"] = {steps.back()["id"]};
    steps.push_back(step);
  }
  return {{"action", "create"}, {"commandId", id}, {"title", "Ship the page"},
          {"brief", "Make the landing page with its tests."}, {"steps", steps}};
}

// Twenty running missions on a session stack in this process, driven with the installed
// workflow helper. Nineteen have three steps each; every agent has an open session, six
// of them hold a queued step and the other thirteen missions wait for their busy agent.
// The twentieth is the follow-up of a cancelled mission whose step was delivered to a
// session that has since closed: the owner reviewed its effects over a working copy of
// 100 files, and its step waits for Ada, busy with the first mission's step.
struct RunningMissions : session_stack::Bench {
  RunningMissions() : Bench(0) {
    engine().workflow_command =
        std::vector<std::string>{std::string(QUORVEL_INSTALL_DIR) + "/bin/quorvel-runtime", "--component", "mission-workflow"};
    for (const auto* agent : AGENTS) add_session(std::string("s-") + agent, agent);
    for (int n = 0; n < 19; ++n) start(plan(uuid(n + 1), 3, static_cast<std::size_t>(n)));
    engine().tick();
    auto workspace = project() / ".quorvel" / "workspaces" / "closed";
    for (int n = 0; n < 100; ++n) {
      fs::create_directories(workspace / "src");
      std::ofstream(workspace / "src" / ("module" + std::to_string(n) + ".js"))
          << std::string(4000, static_cast<char>('a' + n % 26)) << "\n";
    }
    add_session("closed", AGENTS[0], "closed", workspace.string());
    auto source = act(plan(uuid(100), 1, 0))["id"].get<std::string>();
    auto spec = quorvel::platform::parse_json(engine().get(project(), source)["definition"].get<std::string>());
    auto message = spec["steps"][0]["messageId"].get<std::string>();
    manager->db([&](Connection& c) {
      c.run("UPDATE durable_missions SET status='cancelled' WHERE id=?", {source});
      c.run("INSERT INTO mission_commands VALUES(?,?,'step-01','closed','queued',NULL,'t','t')", {message, source});
      c.run("INSERT INTO messages(id,session_id,body,source,status,created) VALUES(?,'closed','x','mission','delivered','t')",
            {message});
    });
    auto evidence = act({{"action", "inspect-effects"}, {"id", source}, {"messageId", message}});
    act({{"action", "reconcile-effects"}, {"id", source}, {"commandId", uuid(101)}, {"messageId", message},
         {"decision", "effects_accounted_for"}, {"note", "Checked the working copy by hand."},
         {"snapshot", evidence["snapshot"]}, {"acknowledge", true}});
    follow_up = act({{"action", "fork"}, {"id", source}, {"commandId", uuid(102)}, {"stepIds", {"step-01"}}})["id"];
    act({{"action", "start"}, {"id", follow_up}});
    engine().tick();
    engine().tick();
  }
  quorvel::work::MissionEngine& engine() { return stack->missions; }
  Json act(const Json& body) { return engine().action(project().string(), body); }
  void start(const Json& body) { act({{"action", "start"}, {"id", act(body)["id"]}}); }
  Json row() { return engine().get(project().string(), follow_up); }
  // Why the bench does not stand as described, or empty.
  std::string fault() {
    auto waiting = row();
    if (waiting["status"] != "running") return "the follow-up is " + waiting["status"].get<std::string>() + ": " +
                                               waiting["detail"].get<std::string>();
    return manager->db([&](Connection& c) {
      auto running = c.query_one("SELECT COUNT(*) AS n FROM durable_missions WHERE status='running'")->integer("n");
      auto queued = c.query_one("SELECT COUNT(*) AS n FROM mission_commands WHERE status='queued'")->integer("n");
      auto own = c.query_one("SELECT 1 FROM mission_commands WHERE mission_id=?", {follow_up});
      if (running != 20 || queued != 7 || own) return std::string("the missions are not in their planned states");
      return std::string();
    });
  }
  std::string follow_up;
};

RunningMissions& running_missions() {
  static RunningMissions missions;
  return missions;
}

void tick(benchmark::State& state, RunningMissions& missions) {
  database_counts::Snapshot start;
  for (auto _ : state) missions.engine().tick();
  database_counts::Tally tally;
  tally.add(start);
  tally.report(state, static_cast<double>(state.iterations()));
}

void TickOfTwentyMissionsWithAWaitingFollowUp(benchmark::State& state) {
  auto& missions = running_missions();
  if (auto fault = missions.fault(); !fault.empty()) return state.SkipWithError(fault.c_str());
  tick(state, missions);
  if (auto fault = missions.fault(); !fault.empty()) state.SkipWithError(fault.c_str());
}
BENCHMARK(TickOfTwentyMissionsWithAWaitingFollowUp)->Unit(benchmark::kMillisecond);

// The floor: the same tick with the follow-up paused, so that the pass leaves it out.
void TickWithoutTheFollowUp(benchmark::State& state) {
  auto& missions = running_missions();
  auto id = missions.follow_up;
  missions.manager->db([&](Connection& c) { c.run("UPDATE durable_missions SET status='paused' WHERE id=?", {id}); });
  tick(state, missions);
  missions.manager->db([&](Connection& c) { c.run("UPDATE durable_missions SET status='running' WHERE id=?", {id}); });
}
BENCHMARK(TickWithoutTheFollowUp)->Unit(benchmark::kMillisecond);

// What each pass of the wait would add if it rechecked the follow-up's effects review.
void FollowUpReviewRecheck(benchmark::State& state) {
  auto& missions = running_missions();
  auto row = missions.row();
  auto project = missions.project().string();
  database_counts::Snapshot start;
  for (auto _ : state) quorvel::work::mission_forks::validate_execution(missions.engine(), project, row);
  database_counts::Tally tally;
  tally.add(start);
  tally.report(state, static_cast<double>(state.iterations()));
}
BENCHMARK(FollowUpReviewRecheck)->Unit(benchmark::kMillisecond);

// The running service with a connected project and 100 missions of 20 steps, created
// through its route. A third of them run: ten steps saved, the eleventh queued on its
// agent's session, the rest waiting for it. The others await review with all twenty
// steps saved. Every saved step has its queued and checkpointed events.
struct SavedMissions {
  SavedMissions() {
    auto folder = fs::canonical(project_folder.path());
    std::ofstream(folder / "README.md") << "# Page\n";
    service.sign_in();
    project = service.connect(folder);
    std::vector<std::string> ids;
    for (long n = 1; n <= 100; ++n) {
      auto body = plan(session_stack::Bench::uuid(n), 20, static_cast<std::size_t>(n));
      body["projectPath"] = project;
      auto created = service.post("/api/durable-missions", body);
      if (created.status != 200) throw std::runtime_error("a mission was not created: " + created.body);
      ids.push_back(created.json()["id"]);
    }
    Connection c(service.data() / "agent-sessions.sqlite3");
    quorvel::platform::sqlite::Transaction seed(c);
    for (const auto* agent : AGENTS)
      c.run("INSERT INTO sessions(id,project,agent,status,controls,created,updated) VALUES(?,?,?,'idle','{}','t','t')",
            {std::string("s-") + agent, project, agent});
    for (std::size_t n = 0; n < ids.size(); ++n) saved_steps(c, ids[n], n % 3 == 0 ? 10 : 20);
    seed.commit();
  }

  // Marks the first `saved` steps of mission `id` reported and checkpointed; a running
  // mission's next step is queued.
  void saved_steps(Connection& c, const std::string& id, int saved) {
    auto spec = quorvel::platform::parse_json(
        c.query_one("SELECT definition FROM durable_missions WHERE id=?", {id})->text("definition"));
    Json steps = Json::object(), results = Json::object();
    for (int n = 0; n < 20; ++n) {
      const auto& step = spec["steps"][n];
      auto message = step["messageId"].get<std::string>();
      auto sid = std::string("s-") + step["agentId"].get<std::string>();
      if (n < saved) {
        Json result = {{"outcome", "succeeded"},
                       {"summary", "Changed the page module and its tests; all checks pass."},
                       {"artifacts", {"src/page.js", "tests/page.test.js"}}};
        steps[step["id"].get<std::string>()] = {{"status", "success"}, {"result", result}};
        results[step["id"].get<std::string>()] = result;
        c.run("INSERT INTO mission_commands VALUES(?,?,?,?,'checkpointed',?,'t','t')",
              {message, id, step["id"].get<std::string>(), sid, quorvel::platform::json_text(result)});
        c.run("INSERT INTO messages(id,session_id,body,source,status,created) VALUES(?,?,'x','mission','delivered','t')",
              {message, sid});
        for (const char* kind : {"queued", "checkpointed"})
          c.run("INSERT INTO mission_events(mission_id,kind,body,created) VALUES(?,?,?,'t')",
                {id, kind, quorvel::platform::json_text(Json{{"stepId", step["id"]}, {"messageId", message}})});
      } else if (n == saved) {
        steps[step["id"].get<std::string>()] = {{"status", "suspended"}};
        c.run("INSERT INTO mission_commands VALUES(?,?,?,?,'queued',NULL,'t','t')",
              {message, id, step["id"].get<std::string>(), sid});
        c.run("INSERT INTO messages(id,session_id,body,source,status,created) VALUES(?,?,'x','mission','queued','t')",
              {message, sid});
      }
    }
    bool done = saved == 20;
    Json checkpoint = {{"status", done ? "success" : "suspended"}, {"steps", steps}};
    if (done) checkpoint["result"] = {{"results", results}};
    c.run("UPDATE durable_missions SET status=?,checkpoint=? WHERE id=?",
          {done ? "awaiting_review" : "running", quorvel::platform::json_text(checkpoint), id});
  }

  quorvel::testing::TempFolder project_folder;
  quorvel::testing::ServiceProcess service;
  std::string project;
};

SavedMissions& saved_missions() {
  static SavedMissions missions;
  return missions;
}

void MissionViewOfAHundredMissions(benchmark::State& state) {
  auto& missions = saved_missions();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto answer = missions.service.get("/api/durable-missions");
    if (answer.status != 200) return state.SkipWithError(("unexpected answer: " + answer.body).c_str());
    bytes = answer.body.size();
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(MissionViewOfAHundredMissions)->Unit(benchmark::kMillisecond)->UseRealTime();

// Floor: a bare listener answering the view's own bytes to the same client.
void MissionViewListenerFloor(benchmark::State& state) {
  auto body = saved_missions().service.get("/api/durable-missions").body;
  http::Server listener("127.0.0.1", 0, [&](http::Request&) {
    http::Response answer;
    answer.headers.add("Content-Type", "application/json");
    answer.body = body;
    return answer;
  });
  listener.start();
  const std::string request = "GET /api/durable-missions HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (auto _ : state)
    if (quorvel::testing::raw_exchange(listener.port(), request).body.size() != body.size())
      return state.SkipWithError("unexpected answer");
}
BENCHMARK(MissionViewListenerFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

// Floor: the rows the view shows (missions, their commands, their last 40 events),
// read in one transaction with their stored JSON parsed, and the answer's text written.
void MissionViewRowsFloor(benchmark::State& state) {
  auto& missions = saved_missions();
  Connection c(missions.service.data() / "agent-sessions.sqlite3");
  auto parsed = [](Json& row, const char* key) {
    if (row[key].is_string()) row[key] = quorvel::platform::parse_json(row[key].get<std::string>());
  };
  for (auto _ : state) {
    Json list = Json::array();
    {
      quorvel::platform::sqlite::Transaction read(c);
      for (const auto& found : c.query("SELECT * FROM durable_missions WHERE project=? ORDER BY created DESC",
                                       {missions.project})) {
        auto mission = found.json();
        parsed(mission, "definition");
        parsed(mission, "checkpoint");
        auto id = mission["id"].get<std::string>();
        mission["commands"] = Json::array();
        for (const auto& command : c.query("SELECT * FROM mission_commands WHERE mission_id=?", {id})) {
          auto entry = command.json();
          parsed(entry, "result");
          mission["commands"].push_back(entry);
        }
        mission["events"] = Json::array();
        for (const auto& event :
             c.query("SELECT * FROM mission_events WHERE mission_id=? ORDER BY seq DESC LIMIT 40", {id}))
          mission["events"].push_back(event.json());
        list.push_back(mission);
      }
      read.commit();
    }
    benchmark::DoNotOptimize(quorvel::platform::json_text(Json{{"missions", list}}));
  }
}
BENCHMARK(MissionViewRowsFloor)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  database_counts::run(argc, argv);
  return 0;
}
