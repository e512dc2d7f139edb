#pragma once
// Agent runtime extensions: the planning context and the agent message limit.
#include "platform/json.h"

namespace quorvel::hub::tamsoric_context {

// The longest agent message with the opt-in extensions on.
inline constexpr std::size_t AGENT_MAX_CHARS = 1'000'000;
// The one format tag of a planning-context document, and its largest size in UTF-8 bytes.
inline constexpr const char* FORMAT = "tamsoric-planning-context-v1";
inline constexpr std::size_t MAX_BYTES = 2'000'000;

// Accepts a string whose length after trimming white space is 1 to the limit
// (10,000 characters, or AGENT_MAX_CHARS when TAMSORIC_REPOSITORY_SOURCE is exactly
// "1"); otherwise UserError "Enter a message up to <limit> characters.".
void validate_agent_message(const Json& text);

// The planning-context document of a chief planning request body: null when the body
// has no `tamsoricContext` or it is null; otherwise the document's `content` exactly as
// sent, once its format, text, size and digest pass (UserError sentences).
Json read(const Json& body);

// The planning-context capabilities that the owner's interface is told (`format`,
// `maxBytes`, `agentMessageMaxChars`, `chatModelSelection`); null while the opt-in
// extensions are off.
Json capabilities();

}  // namespace quorvel::hub::tamsoric_context
