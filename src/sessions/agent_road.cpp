#include "sessions/agent_road.h"

#include <algorithm>
#include <chrono>
#include <iostream>

#include "platform/errors.h"
#include "project/project_closing.h"
#include "project/project_goals.h"
#include "sessions/agent_guard.h"
#include "sessions/agent_questions.h"
#include "sessions/agent_sandbox.h"
#include "sessions/agent_submission.h"
#include "work/mission_engine.h"

namespace quorvel::sessions {

namespace {

// How long shutdown waits for a closed endpoint turn: a hook or tool call in flight
// finishes first (the bridge's own bound is 25 s).
constexpr auto TURN_END_BOUND = std::chrono::seconds(30);
// How long shutdown waits for remote operations asked to cancel: a server that never
// answers a cancelled request is given up 8 s after the notice.
constexpr auto REMOTE_END_BOUND = std::chrono::seconds(30);

}  // namespace

AgentRoad::AgentRoad(AgentSessions& manager, hub::Observability& observability, work::StructuredRequests& structured,
                     work::MissionEngine& missions, automation::ProjectAutomation& automation, project::Goals& goals,
                     project::Closing& closing, Options options)
    : manager(manager),
      observability(observability),
      structured(structured),
      missions(missions),
      automation(automation),
      goals(goals),
      closing(closing),
      own_link_(options.link ? nullptr : terminal_link(*this)),
      link_(options.link ? *options.link : *own_link_),
      guard_beat_(options.guard_beat ? std::move(options.guard_beat) : [](AgentRoad& road) { agent_guard::tick(road); }),
      submission_check_(options.submission_check ? std::move(options.submission_check)
                                                 : [](AgentRoad& road) { agent_submission::check(road.manager); }) {
  manager.db(agent_submission::setup);
  remove_stale_credentials();
  agent_questions::setup(manager);
  agent_sandbox::setup(manager);
  manager.db(agent_guard::setup);
  manager.attach(*this, link_);
  if (options.threads) start_threads();
}

AgentRoad::AgentRoad(AgentSessions& manager, hub::Observability& observability, work::StructuredRequests& structured,
                     work::MissionEngine& missions, automation::ProjectAutomation& automation, project::Goals& goals,
                     project::Closing& closing)
    : AgentRoad(manager, observability, structured, missions, automation, goals, closing, Options{}) {}

AgentRoad::~AgentRoad() {
  manager.stop.set();
  manager.wake_dispatch();
  for (auto* thread : {&worker_, &budget_worker_, &mission_worker_}) thread->join();
  link_.end();
  manager.detach();
}

// No session runs before start-up: a token or connection file left by a service that was
// killed is of no use to anyone but a reader of the data folder.
void AgentRoad::remove_stale_credentials() {
  auto sessions = manager.db([](sqlite::Connection& c) { return c.query("SELECT id FROM sessions"); });
  for (const auto& row : sessions) remove_credentials(row.text("id"));
}

void AgentRoad::start_threads() {
  worker_.start([this] { dispatch_loop(); });
  budget_worker_.start([this] { watch_budgets(); });
  mission_worker_.start([this] { watch_missions(); });
}

// A queued message wakes the loop at once; wake-ups coalesce into at most one pass per
// 50 ms, and a pass still comes at least every 0.5 s. Deliveries outlast their pass:
// the next one finds their sessions working and passes over them.
void AgentRoad::dispatch_loop() {
  using Clock = std::chrono::steady_clock;
  constexpr auto spacing = std::chrono::milliseconds(50);
  auto last = Clock::now() - spacing;
  Deliveries deliveries;
  while (!manager.stop.is_set()) {
    manager.await_dispatch(std::chrono::milliseconds(500));
    auto early = std::chrono::ceil<std::chrono::milliseconds>(last + spacing - Clock::now());
    if (manager.stop.wait(std::max(early, std::chrono::milliseconds(0)))) return;
    last = Clock::now();
    manager.guarded("dispatch loop", [&] { dispatch_pass(deliveries); });
  }
}

void AgentRoad::watch_budgets() {
  while (!manager.stop.wait(std::chrono::seconds(1))) manager.guarded("budget watch", [this] { check_budgets(); });
}

void AgentRoad::watch_missions() {
  while (!manager.stop.wait(std::chrono::seconds(1))) manager.guarded("mission watch", [this] { mission_pass(); });
}

// Each tick fails on its own, so a failing mission or goal pass cannot hold up closing time.
void AgentRoad::mission_pass() {
  manager.guarded("mission tick", [this] { missions.tick(); });
  manager.guarded("goals tick", [this] { goals.tick(); });
  manager.guarded("closing tick", [this] { closing.tick(); });
}

void AgentRoad::close() {
  manager.stop.set();
  manager.wake_dispatch();
  std::vector<std::shared_ptr<ApiWorker>> endpoint;
  std::vector<std::shared_ptr<ProtectedWorker>> protected_;
  {
    std::lock_guard guard(manager.workers_lock);
    for (auto& [sid, worker] : manager.api_workers) endpoint.push_back(worker);
    for (auto& [sid, worker] : manager.protected_workers) protected_.push_back(worker);
  }
  for (auto& worker : endpoint) worker->close();
  // A closed turn ends at its next check; none may outlive the manager it reports to.
  for (auto& worker : endpoint)
    if (!worker->join_turn(TURN_END_BOUND)) std::cerr << "quorvel: an endpoint turn did not end in time" << std::endl;
  for (auto& worker : protected_) worker->stop();
  for (auto& worker : protected_) worker->join();
  std::shared_ptr<hub::RemoteRuns> remote;
  {
    std::lock_guard guard(manager.workers_lock);
    remote = manager.remote_clients;
  }
  // What stays open is marked uncertain at the next start.
  const bool remote_ended = !remote || remote->close(REMOTE_END_BOUND);
  bool missions_ended = mission_worker_.join_within(std::chrono::seconds(50));
  link_.end();
  // A pass notices `stop` between its steps; a delivery in flight refuses to submit once
  // it is set, and ending the bridge releases any request still waiting on it.
  bool others_ended =
      worker_.join_within(std::chrono::seconds(10)) && budget_worker_.join_within(std::chrono::seconds(10));
  if (!missions_ended || !others_ended || !remote_ended)
    throw Unavailable("The session hub's threads did not end in time at shutdown.");
}

}  // namespace quorvel::sessions
