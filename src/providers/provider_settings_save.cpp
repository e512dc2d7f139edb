// The one writer of provider-settings.json.
#include <algorithm>
#include <mutex>

#include "platform/errors.h"
#include "platform/files.h"
#include "providers/codex_account.h"
#include "providers/endpoint_provider.h"
#include "providers/provider_catalog.h"
#include "providers/provider_settings.h"
#include "service/connected_project.h"
#include "service/runner.h"
#include "shared/service_integrations.h"
#include "shared/service_secrets.h"
#include "vault/project_vault.h"

namespace quorvel::providers {

namespace {

using platform::text_member;
using platform::truthy;

// `provider` is left out because each profile is stored under its provider's name. The sealed
// `credential` is included, so an endpoint provider keeps its key while another one is selected.
constexpr const char* PROFILE_KEYS[] = {"authMode", "model", "baseUrl", "credential"};

// Gives null for a missing key or a non-object, so nested lookups can be chained without type
// checks between them.
Json member(const Json& object, const std::string& key) {
  return object.is_object() ? object.value(key, Json()) : Json();
}

// Those of the profile keys that `settings` holds.
Json profile(const Json& settings) {
  Json kept = Json::object();
  for (const char* key : PROFILE_KEYS)
    if (settings.contains(key)) kept[key] = settings[key];
  return kept;
}

// For an endpoint provider a missing or empty `baseUrl` takes its default, and `at` throws if
// DEFAULT_URLS has no entry for it. For Claude Code only a missing one does; an empty text goes to
// `base_url` as typed. Codex has no URL.
std::string target_url(const std::string& provider, const Json& body) {
  if (endpoint_provider::endpoint(provider)) {
    const Json typed = member(body, "baseUrl");
    return shared::base_url(truthy(typed) ? typed : Json(endpoint_provider::DEFAULT_URLS.at(provider)));
  }
  if (provider == "claude") return shared::base_url(body.contains("baseUrl") ? body["baseUrl"] : DEFAULT()["baseUrl"]);
  return "";
}

// The new settings of the action "save"; `old` are the stored ones.
Json saved_settings(service::Runner& runner, const Json& old, const std::string& provider, const Json& chosen,
                    const Json& body) {
  const Json mode = member(body, "authMode");
  const Json model = body.contains("model") ? body["model"] : Json("");
  const auto& modes = chosen["authModes"];
  if (std::find(modes.begin(), modes.end(), mode) == modes.end())
    throw UserError("Choose a supported sign-in method for this provider.");
  // The type test comes first because `get_ref` throws on anything but text. Empty text is let
  // through here as "default model"; endpoint providers refuse it below.
  if (!model.is_string() || (model != "" && !model_id(model.get_ref<const std::string&>())))
    throw UserError("Use a model alias or model ID without spaces or command flags.");
  auto url = target_url(provider, body);
  // Compares the result of `base_url`, so the Gemini default must already be in the form that
  // function returns.
  if (provider == "gemini" && url != endpoint_provider::DEFAULT_URLS.at("gemini"))
    throw UserError("Use API providers for a custom Gemini gateway.");
  bool endpoint = endpoint_provider::endpoint(provider);
  if (endpoint && model == "") throw UserError("Choose a model before saving this connection.");
  Json settings = {{"provider", provider}, {"authMode", mode}, {"model", model}, {"baseUrl", url}};
  const Json secret = member(body, "secret");
  if (provider == "codex") {
    if (truthy(secret)) throw UserError("This connection uses ChatGPT sign-in, not an API key.");
    // Asked while the mutation lock is held and before anything is written, so a signed-out
    // account leaves the old provider in force.
    if (codex_account::status(runner).value("loggedIn", Json()) != true)
      throw UserError("Connect ChatGPT and check the connection before making Codex the shared provider.");
  }
  if (truthy(secret)) {
    // A new secret wins over any stored key. The label includes the provider's name, and
    // `claude_plan` opens its key under the same one.
    settings["credential"] =
        shared::seal(runner, platform::files::resolved_text(runner.data), "provider-" + provider, secret);
  } else {
    // A key stays bound to its provider and base URL: a changed URL drops it.
    Json previous = provider == text_member(old, "provider") ? old : member(member(old, "endpointProfiles"), provider);
    // With a key stored for URL A, saving A again without a secret keeps it; saving URL B leaves
    // `credential` unset, and mode "api-key" is then refused below.
    if (member(previous, "baseUrl") == url && truthy(member(previous, "credential")))
      settings["credential"] = previous["credential"];
  }
  // Drops even a secret sent with this same request, and has to come before the check for a
  // missing key.
  if (mode == "none") settings.erase("credential");
  if (mode == "api-key" && !truthy(member(settings, "credential")))
    throw UserError("Save a new API key for this endpoint before selecting API-key authentication.");
  return settings;
}

// Starts from a full copy, so the sign-in mode survives: Claude Code left in mode "api-key" is
// refused at launch until a new key is saved. A stored record without a provider counts as Claude
// Code's.
Json cleared_settings(const Json& old, const std::string& provider) {
  auto stored = text_member(old, "provider");
  if (provider != (stored.empty() ? "claude" : stored) || provider == "codex")
    throw UserError("Remove the key from its saved provider, or use Disconnect ChatGPT for a Codex connection.");
  Json settings = old;
  settings.erase("credential");
  settings.erase("lastCheck");
  return settings;
}

// The old pair is written first, so the new model wins when the provider is unchanged. Going from
// claude/"opus" to gemini/"g1" records both, and each stays known for a later switch.
Json model_preferences(const Json& old, const Json& settings) {
  Json preferences = member(old, "modelPreferences");
  if (!preferences.is_object()) preferences = Json::object();
  auto before = text_member(old, "provider");
  preferences[before.empty() ? "claude" : before] = old.contains("model") ? old["model"] : Json("");
  preferences[text_member(settings, "provider")] = settings.contains("model") ? settings["model"] : Json("");
  return preferences;
}

Json endpoint_profiles(const Json& old, const Json& settings) {
  Json profiles = member(old, "endpointProfiles");
  if (!profiles.is_object()) profiles = Json::object();
  // `old` must come before `settings`: after "clear-key" both name the same provider, and the
  // reverse order would put the removed key back. Providers that aren't endpoints get no profile,
  // so their key leaves the file when another provider is saved.
  for (const Json* source : {&old, &settings}) {
    auto provider = text_member(*source, "provider");
    if (endpoint_provider::endpoint(provider)) profiles[provider] = profile(*source);
  }
  return profiles;
}

}  // namespace

Json save(service::Runner& runner, const Json& body) {
  std::lock_guard lock(runner.mutation_lock);
  // Read under the lock, so the version compared, the values carried over and the file replaced
  // all belong to one state.
  Json old = read(runner);
  const Json version = member(body, "version");
  // With version 4 stored, a request quoting 4 is written as 5; a second one still quoting 4 is
  // refused instead of undoing the first. A stored record without a version counts as 0.
  if (!version.is_number_integer() || version != (old.contains("version") ? old["version"] : Json(0)))
    throw UserError("Provider settings changed. Refresh first.");
  const auto next = platform::next_version(old.is_object() ? old.value("version", Json(0)) : Json(),
                                           "The saved provider settings are damaged.");
  Json provider_value = member(body, "provider");
  if (provider_value.is_null()) provider_value = old.contains("provider") ? old["provider"] : Json("claude");
  auto chosen = provider_value.is_string() ? entry(provider_value.get<std::string>()) : std::nullopt;
  if (!chosen || (*chosen)["available"] != true) throw UserError("This provider is not ready for agent work yet.");
  // Refers into `provider_value`, which must stay unchanged from here on. `chosen` is set only for
  // text, so `get_ref` can't fail.
  const auto& provider = provider_value.get_ref<const std::string&>();
  const Json action = member(body, "action");
  Json settings;
  if (action == "clear-key") settings = cleared_settings(old, provider);
  else if (action == "save") settings = saved_settings(runner, old, provider, *chosen, body);
  else throw UserError("Unknown provider setting operation.");

  auto project = service::saved_configuration(runner);
  // Runs ahead of the write, so an exception here leaves the settings file untouched.
  if (project) vault::before((*project)["path"].get<std::string>(), "user", std::nullopt, "provider-settings");
  // "save" builds a new record, so these two maps are what carries the other providers' models and
  // connections over from `old`.
  settings["modelPreferences"] = model_preferences(old, settings);
  settings["endpointProfiles"] = endpoint_profiles(old, settings);
  settings["version"] = next;
  // From here the change is in force; an exception while journaling below doesn't take it back.
  shared::atomic(file(runner), settings);
  if (project)
    vault::append((*project)["path"].get<std::string>(), "control", "user", "Shared provider settings changed",
                  Json{{"version", settings["version"]},
                       {"provider", member(settings, "provider")},
                       {"authMode", member(settings, "authMode")},
                       {"model", member(settings, "model")},
                       {"keyPresent", truthy(member(settings, "credential"))}});
  // Reads the file again while the lock is still held, so the view shows this change and not a
  // later save.
  return state(runner);
}

}  // namespace quorvel::providers
