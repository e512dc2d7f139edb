// The Codex connector fills these. Until then only what needs no app server is
// answered: a machine without the codex program is told so, everything else is refused.
#include "platform/errors.h"
#include "providers/codex_account.h"
#include "providers/provider_catalog.h"

namespace quorvel::providers::codex_account {

namespace {

[[noreturn]] void not_available() { throw Unavailable("The Codex connector is not available in this service yet."); }

}  // namespace

struct Client::Impl {};

Client::Client(service::Runner&) {
  if (!executable("codex")) throw UserError("Install Codex on the computer running Quorvel first.");
  not_available();
}

Client::~Client() = default;

Json Client::call(const std::string&, const Json&, std::chrono::seconds) { not_available(); }

void Client::close() {}

Json status(service::Runner&) {
  if (!executable("codex")) return Json{{"installed", false}, {"loggedIn", false}, {"detail", "Install Codex on this computer."}};
  not_available();
}

Json connect(service::Runner&) { not_available(); }

Json disconnect(service::Runner&) { not_available(); }

}  // namespace quorvel::providers::codex_account
