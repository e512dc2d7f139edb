#pragma once
// GitHub HMAC deliveries, normalized as data and reviewed by the owner.
//
// A GitHub endpoint is a webhook endpoint bound to one repository (a row of
// `github_webhook_bindings`, written with the endpoint) that always holds its events for
// the owner's review. A delivery is checked against the endpoint's key and repository,
// reduced to the changed item's record and stored once; an approved event only sends the
// signal pinned when it arrived, and its text never becomes an agent instruction.
#include <string>
#include <string_view>

#include "platform/http.h"
#include "platform/json.h"

namespace quorvel::automation {
class ProjectAutomation;
}

namespace quorvel::automation::github_webhooks {

// The project's bound endpoints (retired ones included), the 50 newest events of
// bound endpoints, and the fixed `detail`.
Json state(ProjectAutomation& automation, const std::string& project);

// The owner's "create-github-webhook": a review-only endpoint bound to the selected
// repository, named "GitHub: " + its first 85 characters, sending `body.signal`. Refuses
// "Review the selected repository before creating a webhook." unless `body.version`
// equals the selection's; the endpoint's own refusals pass on. The endpoint and its
// binding are one write. Answers `id`, `secret` (given only here), `path`, `detail`,
// `repository`.
Json create(ProjectAutomation& automation, const std::string& project, const Json& body);

// Whether `signature` is exactly "sha256=" and the lower-case hex HMAC-SHA256 of `raw`
// under `secret`, compared in constant time.
bool verify(const std::string& secret, const std::string& signature, std::string_view raw);

// One delivery posted to endpoint `wid`: answers a ping (stores nothing), a repeated
// delivery (`duplicate` with the stored event's status; also for the same event and
// body under another delivery id), or stores a new "pending" event with its route.
// Every refusal is a UserError, NotFound or JSON failure and writes nothing.
Json receive(ProjectAutomation& automation, const std::string& wid, const platform::http::Headers& headers,
             std::string_view raw);

}  // namespace quorvel::automation::github_webhooks
