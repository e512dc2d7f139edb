/*
 * Returns a copy of a record with a chosen chat model set, but only while an environment switch is
 * on and no conversation is being resumed.
 */
#include "providers/tamsoric_efficiency.h"

#include <cstdlib>
#include <string_view>

#include "platform/errors.h"

namespace quorvel::providers::tamsoric_efficiency {

namespace {

bool letter_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool valid_model(const std::string& model) {
  // The first character must be a letter or digit, so "a/b:1" passes while "-a" does not; 120
  // characters is the greatest length accepted.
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
  // An empty `resume` counts as a new conversation.
  if (!enabled() || (resume && !resume->empty()))
    throw UserError("Chat model selection requires a new Tamsoric conversation.");
  if (!valid_model(model)) throw UserError("Choose a valid chat model ID.");
  auto chosen = record;
  chosen["model"] = model;
  return chosen;
}

}  // namespace quorvel::providers::tamsoric_efficiency
