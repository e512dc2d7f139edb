// The owner's chat with an agent of the team. While the session manager runs, the
// message goes to the agent's live session, which is opened or reopened when the agent
// has none; nothing of the team document changes. Acts that no branch of the team
// command takes are checked against the agent's saved conversation and refused.
#include <optional>

#include "platform/errors.h"
#include "team/organization_acts.h"

namespace quorvel::team {

namespace {

constexpr std::size_t MESSAGE_LIMIT = 6000;

// The id of the body's `agentId` when it names an agent of the team that is not retired.
std::string registered(const Command& command) {
  const auto& id = platform::member(command.body, "agentId");
  for (const auto& record : command.value.at("agents")) {
    if (record.at("id") == id && !platform::truthy(record.value("retired", Json()))) return id.get<std::string>();
  }
  throw UserError("Choose a registered agent.");
}

std::string id_of(const Json& session) { return session.at("id").get<std::string>(); }

}  // namespace

Json live_chat(Command& command, const std::string& act) {
  const auto agent = registered(command);
  // Newest first: the agent's first session is its latest, the first running one its live one.
  std::optional<Json> live_session, previous;
  for (const auto& session : command.sessions->sessions(command.project())) {
    if (platform::member(session, "agent") != agent) continue;
    if (!previous) previous = session;
    if (!live_session && live(session)) live_session = session;
  }
  if (act == "cancel") {
    if (!live_session) throw UserError("This agent has no active session.");
    return command.sessions->control(id_of(*live_session), "cancel");
  }
  const auto text = command.body.value("text", Json(""));
  if (!fits(text, MESSAGE_LIMIT)) throw UserError("Enter a message up to 6,000 characters.");
  // Without a live session the agent's latest conversation is reopened, never replaced.
  const auto target =
      live_session ? id_of(*live_session)
                   : command.sessions
                         ->create(command.project(), agent, previous ? std::optional(id_of(*previous)) : std::nullopt)
                         .at("sessionId")
                         .get<std::string>();
  auto answer = command.sessions->enqueue(target, text, command_id(command.body));
  answer["sessionId"] = target;
  answer["agentId"] = agent;
  answer["queued"] = true;
  return answer;
}

Json saved_chat(Command& command, const Json& act) {
  const auto agent = registered(command);
  check_version(command.body, command.value.at("chats").at(agent).at("version"),
                "This agent conversation changed. Refresh first.");
  // A saved conversation's turn asks the agent through the session manager as well.
  if (act == "chat" || act == "cancel") throw Unavailable("Agent sessions are not available yet.");
  throw UserError("Unknown agent action.");
}

}  // namespace quorvel::team
