#pragma once
// The endpoint providers (gemini, api, local): the service's own agent loop speaks to
// them as OpenAI-compatible chat-completions endpoints. This component holds their
// one HTTP client (`request`), the resolution of an endpoint connection from the
// saved provider settings (`config`), the model list, the owner's tool-call probe
// with its record `provider-tool-checks.json`, and the launch plan.
//
// An endpoint connection is the object {provider, baseUrl, model, key}: `baseUrl` in
// the normalised form of shared::base_url, `key` the API key in clear ("" for none).
// It lives only in memory: nothing here writes it, logs it or puts it in a sentence;
// only its fingerprint is stored. A saved key is opened only for the base URL that it
// was saved with. Every refusal is a UserError whose sentence reaches the owner.
#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace quorvel::service {
class Runner;
}

namespace quorvel::providers::endpoint_provider {

// The endpoint-backed provider ids, in the owner's order.
inline constexpr std::array<std::string_view, 3> PROVIDERS = {"gemini", "api", "local"};

// The default base URL of each endpoint provider; gemini accepts no other.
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

// The largest plain or streamed reply the client takes, in bytes.
inline constexpr std::size_t REPLY_LIMIT = 4'000'000;

// One request to an endpoint, never retried and never redirected: POST of `payload`
// as ASCII JSON (a GET without one) to `endpoint` (checked and normalised by
// shared::base_url on every call) joined with "/" and `path`, with a bearer `key`
// only when it is not empty. `timeout` bounds connecting and each wait for data.
// Returns the reply's JSON object. When `payload` asks for `stream` and the reply is
// an event stream, the stream is read whole (at most REPLY_LIMIT bytes and 600 s)
// and assembled into one response of the non-streamed shape: `choices` [{`message`
// {role, content, tool_calls when any came}, `finish_reason`}], `usage`. A stream
// that ends early or reports an error returns nothing. `on_progress` is told the
// bytes received at the first streamed event and then at most every 5 s;
// `cancelled` is asked at each streamed line and about once a second while the
// exchange waits, and ends the transfer itself when it answers true. Every failure
// is a UserError with one owner-facing sentence that names neither URL nor key.
Json request(const std::string& endpoint, const std::string& key, const std::string& path,
             const std::optional<Json>& payload = std::nullopt,
             std::chrono::milliseconds timeout = std::chrono::seconds(45),
             const std::function<void(std::size_t)>& on_progress = {}, const std::function<bool()>& cancelled = {});

// The endpoint connection of the input record `body` (the owner's request or a
// provider settings record) over the saved provider settings: the provider
// (`provider`, else the saved one), base URL, key (typed `secret`, else the saved
// key when the base URL is the one it was saved with; none for `local` in sign-in
// mode "none") and model. Reads the settings afresh; writes nothing.
Json config(service::Runner& runner, const Json& body);

// The models that the endpoint of `body` lists (GET models, 15 s): `provider`,
// `models` (each `id` and `label`, valid model ids only, first occurrence) and
// `detail`. Refuses an endpoint that lists none. Writes nothing.
Json models(service::Runner& runner, const Json& body);

// The SHA-256 hex of the connection's sorted, ASCII JSON text (key included).
std::string fingerprint(const Json& connection);

// Whether provider-tool-checks.json holds a passed probe of exactly `connection`.
bool verified(service::Runner& runner, const Json& connection);

// The owner's tool-call test of one endpoint and model: forgets any earlier pass of
// the configuration, asks the model for one exact call of a tool without effects
// (45 s), and records the pass under the configuration's fingerprint. Holds the
// service's mutation lock only around each read-modify-write of the record file.
Json probe(service::Runner& runner, const Json& body);

// The launch plan of an endpoint session for the settings record `value`: `command`
// this executable, empty `args` and `env`, `connection`, and `public` (version,
// provider, authMode, model and baseUrl of `value`, then `transport` "api", never the
// key). Refuses a configuration without a model or without a passed probe.
Json launch(service::Runner& runner, const Json& value);

}  // namespace quorvel::providers::endpoint_provider
