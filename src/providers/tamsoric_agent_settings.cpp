/*
 * Lays per-agent provider choices over the installation's settings, which it only reads. `save`
 * checks an override and stores just provider and model; `selection` later rebuilds the rest from
 * the current settings, so a changed connection reaches such agents without rewriting their
 * overrides. Two version counters are in play: the override document's guards `save`, while a
 * selected record carries that of the provider settings. Unqualified `read`, `state` and `file`
 * mean this namespace's functions; the installation's are called as `providers::`.
 */
#include "providers/tamsoric_agent_settings.h"

#include <mutex>
#include <set>

#include "platform/errors.h"
#include "providers/codex_account.h"
#include "providers/provider_catalog.h"
#include "providers/provider_settings.h"
#include "service/runner.h"
#include "shared/service_secrets.h"
#include "team/organization.h"

namespace quorvel::providers::tamsoric_agent_settings {

namespace {

// Providers reached over an endpoint: they need a model and a saved connection.
bool endpoint(const std::string& provider) { return provider == "api" || provider == "local" || provider == "gemini"; }

// Null means that no connection was ever kept for this provider, which `check_override` tests for.
Json saved_profile(const Json& settings, const std::string& provider) {
  const auto& profiles = platform::member(settings, "endpointProfiles");
  return profiles.is_object() ? platform::member(profiles, provider) : Json();
}

// Gives an empty object for a project without overrides, so callers can look up an agent directly.
// The project text must equal the stored key exactly.
Json overrides_of(const Json& document, const std::string& project) {
  const auto& projects = platform::member(document, "projects");
  auto overrides = projects.is_object() ? platform::member(projects, project) : Json();
  return overrides.is_object() ? overrides : Json::object();
}

// The provider profile an override names before its model and version are set.
Json base_profile(const Json& settings, const std::string& provider) {
  // The installation's own provider needs no kept profile: the whole record is used, sealed key
  // included.
  if (provider == platform::text_member(settings, "provider")) return settings;
  if (provider == "codex") return {{"provider", "codex"}, {"authMode", "cli-login"}, {"baseUrl", ""}};
  auto saved = saved_profile(settings, provider);
  Json profile;
  if (provider == "claude") {
    profile = {{"provider", "claude"}, {"authMode", "existing"}, {"baseUrl", std::string(ANTHROPIC_BASE_URL)}};
  } else {
    // Tested again although `check_override` did so on saving, because the settings may have
    // changed since then.
    if (!saved.is_object() || saved.empty())
      throw UserError("Connect this provider in AI connections before assigning it to an agent.");
    profile = {{"provider", provider}};
  }
  // Kept values replace the starting ones. Kept profiles don't hold `provider`, which is why it is
  // set beforehand.
  if (saved.is_object()) profile.update(saved);
  return profile;
}

std::set<std::string> active_agents(service::Runner& runner, const std::string& project) {
  std::set<std::string> ids;
  auto registry = team::registry(runner, Json{{"path", project}});
  const auto& agents = platform::member(registry, "agents");
  if (!agents.is_array()) return ids;
  for (const auto& agent : agents) {
    const auto& retired = platform::member(agent, "retired");
    // A missing, null or false `retired` means active; any other value, such as a date text,
    // excludes the agent. Entries without a text id are skipped.
    if ((retired.is_null() || retired == false) && agent.value("id", Json()).is_string())
      ids.insert(agent["id"].get<std::string>());
  }
  return ids;
}

// The checks of a new override, in the order the owner is told about them.
void check_override(service::Runner& runner, const std::string& provider, const Json& model) {
  auto listed = entry(provider);
  if (!listed || !platform::truthy(listed->value("available", Json())))
    throw UserError("Choose a supported provider.");
  if (!model.is_string() || (!model.get<std::string>().empty() && !model_id(model.get<std::string>())))
    throw UserError("Use a model ID without spaces or command flags.");
  if (endpoint(provider) && model.get<std::string>().empty()) throw UserError("Choose a model for this provider.");
  auto settings = providers::read(runner);
  // The installation's current provider passes without a kept profile, matching `base_profile`,
  // which then uses the settings themselves.
  if (endpoint(provider) && provider != platform::text_member(settings, "provider") &&
      saved_profile(settings, provider).is_null())
    throw UserError("Connect this provider in AI connections first.");
  // The account status and the program lookup come last, so a request that fails on its own values
  // never triggers them.
  if (provider == "codex" && codex_account::status(runner).value("loggedIn", Json()) != true)
    throw UserError("Connect ChatGPT in AI connections first.");
  if (provider == "claude" && !binary()) throw UserError("Connect Claude Code on this server first.");
}

}  // namespace

std::filesystem::path file(service::Runner& runner) { return runner.data / "tamsoric-agent-providers.json"; }

Json read(service::Runner& runner) {
  return platform::read_json_file(file(runner), Json{{"version", 0}, {"projects", Json::object()}});
}

Json selection(service::Runner& runner, const std::string& project, const std::string& agent_id) {
  auto settings = providers::read(runner);
  auto chosen = platform::member(overrides_of(read(runner), project), agent_id);
  // An empty override counts as none, so the agent follows the installation's settings.
  if (!chosen.is_object() || chosen.empty()) return settings;
  auto profile = base_profile(settings, platform::text_member(chosen, "provider"));
  profile["model"] = chosen.value("model", Json(""));
  // Kept profiles have no version, so it is taken from the settings. With settings at version 7 on
  // claude and an override of gemini/"g1", the result is Gemini's kept sign-in mode, URL and key
  // with model "g1" and version 7.
  profile["version"] = settings.value("version", Json(0));
  return profile;
}

// `defaults` goes through `providers::state`, which leaves sealed keys out; the raw settings
// record must not be returned here.
Json state(service::Runner& runner, const std::string& project) {
  auto document = read(runner);
  return {{"version", document.value("version", Json(0))},
          {"projectPath", project},
          {"overrides", overrides_of(document, project)},
          {"defaults", providers::state(runner)},
          {"applies", "next-session"}};
}

Json save(service::Runner& runner, const std::string& project, const Json& body) {
  // The same lock that the provider settings' `save` takes, so the connection checked below can't
  // be replaced by it before the override is written.
  std::lock_guard hold(runner.mutation_lock);
  auto document = read(runner);
  auto agent = platform::member(body, "agentId");
  if (!agent.is_string() || !active_agents(runner, project).contains(agent.get<std::string>()))
    throw UserError("Choose an active agent in this project.");
  const auto& version = platform::member(body, "version");
  // Guards against stale forms: with version 3 stored, only a request quoting 3 is accepted, and
  // it writes 4.
  if (!version.is_number_integer() || version != document.value("version", Json(0)))
    throw UserError("Agent settings changed. Reopen them before saving.");
  if (!document["projects"].is_object()) document["projects"] = Json::object();
  // A reference into `document`, so the edits below change what is written at the end. A missing
  // or damaged entry for the project becomes an empty object.
  auto& overrides = document["projects"][project];
  if (!overrides.is_object()) overrides = Json::object();
  // Only a JSON `true` removes the override. Removing one that doesn't exist is no error and still
  // raises the version.
  if (platform::member(body, "inherit") == true) {
    overrides.erase(agent.get<std::string>());
  } else {
    auto provider = platform::member(body, "provider");
    auto model = body.contains("model") ? body["model"] : Json("");
    // A provider that isn't text is passed as empty text, so it meets the catalogue test instead
    // of a type error.
    check_override(runner, provider.is_string() ? provider.get<std::string>() : std::string(), model);
    overrides[agent.get<std::string>()] = {{"provider", provider}, {"model", model}};
  }
  // The quoted version equals the stored one by now, so adding one to it continues the document's
  // own count.
  document["version"] = version.get<long long>() + 1;
  shared::atomic(file(runner), document);
  return state(runner, project);
}

}  // namespace quorvel::providers::tamsoric_agent_settings
