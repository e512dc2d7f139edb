#pragma once
// "Ask me" questions of agents and the continuation of their answers.
namespace quorvel::hub {
class AgentSessions;
}

namespace quorvel::sessions::agent_questions {

// Creates `questions` and `question_details` when absent.
void setup(hub::AgentSessions& manager);

// Queues the saved owner answers whose work may continue as continuation messages.
void deliver_pending(hub::AgentSessions& manager);

}  // namespace quorvel::sessions::agent_questions
