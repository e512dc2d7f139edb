#include "platform/errors.h"
#include "sessions/agent_sessions.h"
#include "sessions/agent_submission.h"

namespace quorvel::sessions {

namespace {

// Stands in for the terminal bridge until the session launch side lands: every
// request is refused, and a delivery goes to the submission component.
class UnstartedBridge : public AgentLink {
 public:
  explicit UnstartedBridge(AgentSessions& manager) : manager_(manager) {}
  Json call(const std::string&, const Json&) override {
    throw Unavailable("Agent processes are not available in this service yet.");
  }
  void send(const Json& message) override { agent_submission::send(manager_, message); }
  void end() override {}

 private:
  AgentSessions& manager_;
};

}  // namespace

std::unique_ptr<AgentLink> terminal_link(AgentSessions& manager) { return std::make_unique<UnstartedBridge>(manager); }

Json AgentSessions::_create(const std::string&, const std::string&, const std::optional<std::string>&,
                            const std::optional<std::string>&) {
  throw Unavailable("Agent processes are not available in this service yet.");
}

}  // namespace quorvel::sessions
