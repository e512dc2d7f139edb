#pragma once
// The session side of the service, built bottom-up and torn down in reverse: the hub
// core, then the subsystems that write through it (each handed the core and the
// siblings it uses), then the agent road on top, whose threads start last.
#include "automation/project_automation.h"
#include "hub/agent_observability.h"
#include "hub/agent_sessions.h"
#include "project/project_closing.h"
#include "project/project_goals.h"
#include "sessions/agent_road.h"
#include "sessions/context_maintenance.h"
#include "work/mission_engine.h"
#include "work/structured_requests.h"

namespace quorvel::app {

// Creates the tables of the subsystems that keep no object of their own, in the
// order of the floors; each in one use of the database.
struct SubsystemTables {
  explicit SubsystemTables(hub::AgentSessions& manager);
};

class SessionStack {
 public:
  struct Options {
    hub::AgentSessions::Options hub;
    sessions::AgentRoad::Options road;
  };

  // Any failing step propagates; what was built is torn down again and no thread runs.
  SessionStack(service::Runner& runner, int port);
  SessionStack(service::Runner& runner, int port, Options options);
  SessionStack(const SessionStack&) = delete;
  SessionStack& operator=(const SessionStack&) = delete;

  hub::AgentSessions hub;
  SubsystemTables tables;
  hub::Observability observability;
  work::StructuredRequests structured;
  work::MissionEngine missions;
  sessions::context_maintenance::Component context;
  automation::ProjectAutomation automation;
  project::Goals goals;
  project::Closing closing;
  sessions::AgentRoad road;
};

}  // namespace quorvel::app
