#pragma once
// Per-project triggers: schedules, heartbeats and calendars turned into deliveries.
namespace quorvel::sessions {
class AgentSessions;
}

namespace quorvel::project {

class ProjectAutomation {
 public:
  // Creates the trigger, outbox, calendar and context-maintenance tables.
  explicit ProjectAutomation(sessions::AgentSessions& sessions);

  // Runs the context-maintenance tick and the webhook recovery, then fires due triggers.
  void tick();

  sessions::AgentSessions& sessions;
};

}  // namespace quorvel::project
