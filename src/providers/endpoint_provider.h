#pragma once
// The endpoint agent's side of the provider settings: the three providers served
// by the service's own agent loop over an OpenAI-compatible endpoint, their default
// base URLs, their launch plans and their model listing.
#include <array>
#include <map>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace quorvel::service {
class Runner;
}

namespace quorvel::providers::endpoint_provider {

// The endpoint-backed provider ids, in the owner's order.
inline constexpr std::array<std::string_view, 3> PROVIDERS = {"gemini", "api", "local"};

// The default base URL of each endpoint provider.
inline const std::map<std::string, std::string, std::less<>> DEFAULT_URLS = {
    {"gemini", "https://generativelanguage.googleapis.com/v1beta/openai"},
    {"api", "https://api.openai.com/v1"},
    {"local", "http://127.0.0.1:11434/v1"},
};

// Whether `provider` is one of PROVIDERS (exact comparison).
inline bool endpoint(std::string_view provider) {
  for (auto id : PROVIDERS)
    if (provider == id) return true;
  return false;
}

// The launch plan of an endpoint session for the settings `value`: `command` the
// service's own executable, empty `args` and `env`, `connection` (`provider`,
// `baseUrl`, `model`, `key`: the plain API key) and `public` ending with `transport`
// "api". Refuses with owner-facing sentences; writes nothing.
Json launch(service::Runner& runner, const Json& value);

// The models that the saved connection of `body`'s `provider` lists (GET models, 15 s):
// `provider`, `models` (each `id` and `label`) and `detail`. Writes nothing.
Json models(service::Runner& runner, const Json& body);

// The owner's tool-call test of one endpoint and model.
Json probe(service::Runner& runner, const Json& body);

}  // namespace quorvel::providers::endpoint_provider
