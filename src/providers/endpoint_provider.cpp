// Endpoint connections, their model lists, the tool-call probe and the launch plan.
#include "providers/endpoint_provider.h"

#include <filesystem>
#include <mutex>
#include <set>

#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "providers/provider_settings.h"
#include "service/runner.h"
#include "shared/service_integrations.h"
#include "shared/service_secrets.h"

namespace quorvel::providers::endpoint_provider {

namespace {

namespace fs = std::filesystem;

constexpr auto MODELS_TIMEOUT = std::chrono::seconds(15);
// Counted in code points, not bytes.
constexpr std::size_t KEY_LIMIT = 4096;
constexpr const char* PROBE_TOOL = "quorvel_probe";

fs::path checks_file(service::Runner& runner) { return runner.data / "provider-tool-checks.json"; }

// The tool check records; a missing file holds none.
Json read_checks(service::Runner& runner) {
  Json checks;
  try {
    // A file that cannot be read as JSON and one that holds something other than an object end in
    // the same error below. Neither is treated as empty, so a later write does not replace it.
    checks = platform::read_json_file(checks_file(runner), Json::object());
  } catch (const UserError&) {
    checks = nullptr;
  }
  if (!checks.is_object())
    throw UserError("The saved agent tool checks are unreadable. Remove provider-tool-checks.json from the data folder "
                    "and test agent tools again.");
  return checks;
}

// Changes the tool check records in one read-modify-write under the mutation lock.
template <class Change>
void change_checks(service::Runner& runner, Change&& change) {
  // The lock spans the read and the write, so two changes made at once do not lose each other's
  // records.
  std::lock_guard guard(runner.mutation_lock);
  auto checks = read_checks(runner);
  change(checks);
  shared::atomic(checks_file(runner), checks);
}

using platform::member;

// A member that falls back when it is missing, empty or null.
const Json* given(const Json& object, const char* key) {
  // The returned pointer leads into the object passed in, so it is valid only while that object
  // lives.
  const Json& value = member(object, key);
  return platform::truthy(value) ? &value : nullptr;
}

// The saved values of `provider`: the settings record itself when it is that
// provider's, else its entry of `endpointProfiles`.
Json saved_profile(const Json& saved, const std::string& provider) {
  if (platform::text_member(saved, "provider") == provider) return saved;
  const Json& profile = member(member(saved, "endpointProfiles"), provider);
  return profile.is_object() ? profile : Json::object();
}

// The key of a connection: text of at most 4,096 characters without control characters.
std::string checked_key(const Json& key) {
  if (!key.is_string()) throw UserError("Enter a valid API key.");
  const auto& text = key.get_ref<const std::string&>();
  if (platform::text::code_points(text) > KEY_LIMIT) throw UserError("Enter a valid API key.");
  // Reading the bytes as unsigned matters: as signed values, the bytes of non-ASCII characters
  // would be negative and fall below 32.
  for (unsigned char byte : text)
    if (byte < 32) throw UserError("Enter a valid API key.");
  return text;
}

std::string probe_prompt(const std::string& code) {
  return "Call quorvel_probe with code " + code + ". This is a connection test; do not do anything else.";
}

// The tool choice is "auto", so the model has to decide on the call itself, as it does in ordinary
// agent steps.
Json probe_request(const Json& connection, const std::string& code) {
  Json parameters = {{"type", "object"}, {"properties", {{"code", {{"type", "string"}}}}}, {"required", {"code"}}};
  Json tool = {{"type", "function"},
               {"function",
                {{"name", PROBE_TOOL}, {"description", "Connection test, no effects."}, {"parameters", parameters}}}};
  return {{"model", connection["model"]},
          {"messages", Json::array({{{"role", "user"}, {"content", probe_prompt(code)}}})},
          {"tools", Json::array({tool})},
          {"tool_choice", "auto"},
          {"stream", false}};
}

// Whether `answer` holds exactly one call of the probe tool with exactly {code}.
bool probe_passed(const Json& answer, const std::string& code) {
  // Checks the answer level by level, and a missing or mistyped part makes the test fail rather
  // than throw.
  const Json& choices = member(answer, "choices");
  if (!choices.is_array() || choices.empty()) return false;
  const Json& calls = member(member(choices[0], "message"), "tool_calls");
  if (!calls.is_array() || calls.size() != 1) return false;
  const Json& function = member(calls[0], "function");
  if (member(function, "name") != PROBE_TOOL || !member(function, "arguments").is_string()) return false;
  try {
    // Compares parsed JSON, so spacing does not matter, but a second member beside "code" or a
    // different code fails.
    return platform::parse_json(member(function, "arguments").get<std::string>()) == Json{{"code", code}};
  } catch (const UserError&) {
    return false;
  }
}

}  // namespace

// Resolves the connection that the other functions here use. The request body comes first, then
// the saved profile of the chosen provider, then the defaults. Throws when the provider, key or
// address is not acceptable.
Json config(service::Runner& runner, const Json& body) {
  const Json saved = providers::read(runner);
  // A provider member in the body counts even when it is null, and is then refused instead of
  // falling back to the saved one.
  const Json& chosen = body.is_object() && body.contains("provider") ? body["provider"] : member(saved, "provider");
  if (!chosen.is_string() || !endpoint(chosen.get_ref<const std::string&>()))
    throw UserError("Choose an API or local provider.");
  const std::string provider = chosen;
  const Json profile = saved_profile(saved, provider);

  // An empty address counts as not given, so it falls back to the saved one and then to the
  // provider's default.
  const Json* typed_url = given(body, "baseUrl");
  const Json* saved_url = given(profile, "baseUrl");
  const std::string base = shared::base_url(typed_url   ? *typed_url
                                            : saved_url ? *saved_url
                                                        : Json(DEFAULT_URLS.at(provider)));
  if (provider == "gemini" && base != DEFAULT_URLS.at("gemini"))
    throw UserError("Use API providers for a custom Gemini gateway.");

  const Json* typed_key = given(body, "secret");
  Json key = typed_key ? *typed_key : Json("");
  // A saved key goes only to the base URL that it was saved with.
  if (key == "" && given(profile, "credential") && member(profile, "baseUrl") == base)
    key = shared::open_secret(runner, platform::files::resolved_text(runner.data), "provider-" + provider,
                              profile["credential"]);
  const Json& mode = body.is_object() && body.contains("authMode") ? body["authMode"]
                     : profile.contains("authMode")                 ? profile["authMode"]
                                                                    : Json("none");
  // Clears a typed key as well as a saved one, so a local connection without authentication has
  // the same fingerprint whatever was entered.
  if (provider == "local" && mode == "none") key = "";
  auto text = checked_key(key);
  if (provider != "local" && text.empty()) throw UserError("Enter the API key in Quorvel first.");

  // Unlike the address, an empty model in the body wins over the saved one. probe() and launch()
  // then refuse it, while models() does not need it.
  const Json& model = body.is_object() && body.contains("model") ? body["model"]
                      : profile.contains("model")                 ? profile["model"]
                                                                  : Json("");
  // fingerprint() covers all of these members. Adding or changing one makes earlier tool checks
  // stop matching.
  return {{"provider", provider}, {"baseUrl", base}, {"model", model}, {"key", text}};
}

// Lists the usable model ids of the endpoint in the order in which it reports them.
Json models(service::Runner& runner, const Json& body) {
  auto connection = config(runner, body);
  auto answer = request(connection["baseUrl"], connection["key"], "models", std::nullopt, MODELS_TIMEOUT);
  Json rows = Json::array();
  std::set<std::string> seen;
  const Json& data = member(answer, "data");
  for (const auto& entry : data.is_array() ? data : Json::array()) {
    const Json& id = member(entry, "id");
    // The id enters the set after the other checks have passed. A repeated id is skipped, so a, b,
    // a gives two rows.
    if (!id.is_string() || !model_id(id.get_ref<const std::string&>()) || !seen.insert(id.get<std::string>()).second)
      continue;
    rows.push_back({{"id", id}, {"label", id}});
  }
  if (rows.empty())
    throw UserError("No models were returned. Load a model on your server, or enter a custom model ID if this endpoint "
                    "does not list models.");
  return {{"provider", connection["provider"]},
          {"models", std::move(rows)},
          {"detail", "Models reported by your endpoint. Select one, then test agent tools before starting work."}};
}

// Sorted members give equal connections the same digest whatever their order. The check records
// are keyed by this digest and do not contain the API key as text.
std::string fingerprint(const Json& connection) {
  return platform::crypto::sha256_hex(platform::json_text(connection, platform::Style::sorted_compact()));
}

// The presence of a record decides; its time is not looked at.
bool verified(service::Runner& runner, const Json& connection) {
  return read_checks(runner).contains(fingerprint(connection));
}

// Tests one exact connection and records success under its fingerprint. An earlier record is
// removed first, so a failed request or a wrong answer leaves the connection unverified.
Json probe(service::Runner& runner, const Json& body) {
  auto connection = config(runner, body);
  if (!platform::truthy(connection["model"])) throw UserError("Choose a model to test.");
  auto key = fingerprint(connection);
  // From here on the configuration is untested, whatever the test's outcome.
  change_checks(runner, [&](Json& checks) { checks.erase(key); });
  // A fresh code for each test ties the answer to this request, since a fixed or repeated reply
  // would not contain it.
  auto code = platform::crypto::hex(platform::crypto::random_bytes(10));
  auto answer = request(connection["baseUrl"], connection["key"], "chat/completions", probe_request(connection, code));
  if (!probe_passed(answer, code))
    throw UserError("This model did not return a valid tool call. Choose a tool-capable model. Agent work remains "
                    "unavailable for this connection.");
  change_checks(runner, [&](Json& checks) { checks[key] = {{"testedAt", platform::clock::wall_seconds()}}; });
  return {{"detail", "Agent tool test passed. Save provider and model to use this connection. No project files or "
                     "tools were accessed."},
          {"toolsVerified", true}};
}

// Builds the launch plan for a connection that has passed probe() with the same provider, address,
// model and key. A change to one of them requires a new test.
Json launch(service::Runner& runner, const Json& value) {
  auto connection = config(runner, value);
  if (!platform::truthy(connection["model"])) throw UserError("Choose a model in provider settings.");
  if (!verified(runner, connection))
    throw UserError("Test agent tools for this exact endpoint and model in provider settings before starting work.");
  // The public part is copied member by member from the given settings, so the key in the
  // connection is not carried into it. Members that are missing there appear as null.
  Json visible = Json::object();
  for (const char* key : {"version", "provider", "authMode", "model", "baseUrl"}) visible[key] = member(value, key);
  visible["transport"] = "api";
  // The command is this program's own executable, without extra arguments or environment entries.
  // The connection with its key travels in a separate member.
  return {{"command", platform::process::own_executable().string()},
          {"args", Json::array()},
          {"env", Json::object()},
          {"connection", std::move(connection)},
          {"public", std::move(visible)}};
}

}  // namespace quorvel::providers::endpoint_provider
