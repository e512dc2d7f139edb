/*
 * Creates the two tables that hold owner questions and their details, in one script inside the
 * manager's `db` use; tables that already exist keep their rows, so `setup` can run at each start.
 */
#include "sessions/agent_questions.h"

#include "sessions/agent_road.h"

namespace quorvel::sessions::agent_questions {

void setup(AgentSessions& manager) {
  manager.db([](sqlite::Connection& c) {
    c.script(
        "CREATE TABLE IF NOT EXISTS questions(id TEXT PRIMARY KEY, project TEXT, session_id TEXT, question TEXT, "
        "answer TEXT, status TEXT, created TEXT);"
        "CREATE TABLE IF NOT EXISTS question_details(id TEXT PRIMARY KEY, kind TEXT, request TEXT, context TEXT, "
        "decision TEXT)");
  });
}

// Answers are delivered once the owner question component lands.
void deliver_pending(AgentSessions&) {}

}  // namespace quorvel::sessions::agent_questions
