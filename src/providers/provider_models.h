#pragma once
// Model discovery: which models a provider offers, for the owner's choice of model.
// Read-only: it starts no model turn and changes no setting.
#include <functional>
#include <string>

#include "platform/json.h"

namespace quorvel::service {
class Runner;
}

namespace quorvel::providers::provider_models {

// One request of a Codex app-server connection: method and parameters to its result.
using CodexCall = std::function<Json(const std::string& method, const Json& params)>;

// The model list of `provider` (text, or null when the owner named none): `provider`,
// `models` and `detail`. Endpoint providers are asked through their endpoint; Claude
// Code gets the catalogue's choices and five fixed aliases (nothing is run); Codex
// gets the models its ChatGPT connection reports. Refuses an unknown provider with
// UserError "This provider is not connected yet."; no partial list is ever returned.
Json discover(service::Runner& runner, const Json& provider);

// The Codex model list read through `call`: "account/read" must report a ChatGPT
// account ("Connect ChatGPT, then refresh the model list." otherwise), then up to 20
// "model/list" pages of 100 are read, visible models with a valid id listed once in
// the order reported after the account default. UserError "The model list was
// incomplete. Refresh to try again; your saved model is unchanged." when the pages
// don't end within 20 or a cursor repeats or is not text; Unavailable for an answer
// of another shape.
Json codex_list(const CodexCall& call);

}  // namespace quorvel::providers::provider_models
