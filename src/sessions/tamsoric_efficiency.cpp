#include "sessions/tamsoric_efficiency.h"

#include <cstdlib>
#include <string_view>

#include "platform/errors.h"
#include "sessions/agent_guard.h"
#include "sessions/agent_hook_context.h"

namespace quorvel::sessions::tamsoric_efficiency {

namespace {

bool letter_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool valid_model(const std::string& model) {
  if (model.empty() || model.size() > 120 || !letter_or_digit(model[0])) return false;
  for (char c : model)
    if (!letter_or_digit(c) && std::string_view("._:/[]-").find(c) == std::string_view::npos) return false;
  return true;
}

}  // namespace

bool enabled() {
  const char* value = std::getenv("TAMSORIC_REPOSITORY_SOURCE");
  return value && std::string_view(value) == "1";
}

Json chat_profile(const Json& record, const std::string& model, const std::optional<std::string>& resume) {
  if (!enabled() || (resume && !resume->empty()))
    throw UserError("Chat model selection requires a new Tamsoric conversation.");
  if (!valid_model(model)) throw UserError("Choose a valid chat model ID.");
  auto chosen = record;
  chosen["model"] = model;
  return chosen;
}

// With the extensions on, a boundary whose active decisions are unchanged since the
// session's last full text is to carry only the steering line; that receipt comes
// with the hook context extension. Until then every boundary carries the full text,
// which tells the agent no less.
std::string context(hub::AgentSessions&, const Json&, const Json& snapshot, const Json&,
                    const std::optional<std::string>& steer) {
  return sessions::agent_hook_context::compact(snapshot, steer);
}

// The repeat suppression of an unchanged notice comes with the same extension.
std::string guard_notice(platform::sqlite::Connection& db, const Json& row) {
  return sessions::agent_guard::notice(db, row);
}

}  // namespace quorvel::sessions::tamsoric_efficiency
