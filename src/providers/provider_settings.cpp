/*
 * Turns the stored settings document into launch plans, an owner's view and a command-line status,
 * without ever writing it. `read` supplies the document; `launch` dispatches on `provider`, builds
 * the Claude Code plan here and hands the other providers' settings to their connectors. `state`
 * filters sealed keys out of what it shows. `check` goes back through `launch` when Claude Code is
 * the saved provider, so its status commands run with the environment overlay a session would get.
 * No settings are cached between calls.
 */
#include "providers/provider_settings.h"

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "providers/codex_account.h"
#include "providers/codex_provider.h"
#include "providers/endpoint_provider.h"
#include "providers/provider_catalog.h"
#include "service/runner.h"
#include "shared/service_secrets.h"

namespace quorvel::providers {

namespace fs = std::filesystem;

namespace {

constexpr const char* PUBLIC_KEYS[] = {"version", "provider", "authMode", "model", "baseUrl"};

// Works from a list of allowed keys, so a new settings key stays out of plans' `public` part until
// it is added to PUBLIC_KEYS. A missing key becomes null, which keeps the shape at five keys.
Json public_part(const Json& value) {
  Json part = Json::object();
  for (const char* key : PUBLIC_KEYS) part[key] = value.contains(key) ? value[key] : Json();
  return part;
}

// The Claude Code plan: steps after the connectors have been ruled out.
Json claude_plan(service::Runner& runner, const Json& value) {
  auto command = binary();
  if (!command) throw UserError("Install and sign in to Claude Code on this computer before starting an agent.");
  const Json model = value.value("model", Json(""));
  // Stored models are checked when saved; anything but text can't become one argument.
  if (!model.is_string()) throw UserError("Use a model alias or model ID without spaces or command flags.");
  auto mode = platform::text_member(value, "authMode");
  Json env = Json::object();
  // Must run before the "api-key" branch, which fills two of these variables again. Emptying them
  // all keeps credentials or routing inherited from the service's environment from competing with
  // the chosen mode; "existing" leaves `env` empty and so inherits them.
  if (mode != "existing")
    for (auto name : AUTH_ENV) env[std::string(name)] = "";
  if (mode == "api-key") {
    if (!platform::truthy(value.value("credential", Json())))
      throw UserError("The selected provider API key is missing. Configure it before starting work.");
    // The truthy test above also guarantees that `credential` exists, which `[]` on a const object
    // requires. The folder text and the label "provider-claude" are the ones `saved_settings`
    // seals with, so change both places together.
    env["ANTHROPIC_API_KEY"] = shared::open_secret(runner, platform::files::resolved_text(runner.data),
                                                   "provider-claude", value["credential"]);
    env["ANTHROPIC_BASE_URL"] = platform::text_member(value, "baseUrl");
  }
  // An empty model adds no arguments and leaves the choice to Claude Code; "opus" gives two
  // separate arguments, `--model` and `opus`.
  Json args = model.get_ref<const std::string&>().empty() ? Json::array() : Json::array({"--model", model});
  return Json{{"command", *command}, {"args", std::move(args)}, {"env", std::move(env)}, {"public", public_part(value)}};
}

Json connection_profiles(const Json& settings) {
  Json views = Json::object();
  auto profiles = settings.find("endpointProfiles");
  if (profiles == settings.end() || !profiles->is_object()) return views;
  for (const auto& [id, profile] : profiles->items()) {
    Json view = Json::object();
    if (profile.is_object())
      for (const auto& [key, value] : profile.items())
        if (key != "credential") view[key] = value;
    // Set after the copy, so a stored entry named `hasKey` can't replace the computed one. A
    // profile that is not an object shows only `hasKey` false.
    view["hasKey"] = profile.is_object() && platform::truthy(profile.value("credential", Json()));
    views[id] = std::move(view);
  }
  return views;
}

// Endpoint providers need no local program and count as installed; other names are looked up as
// programs.
bool provider_installed(const std::string& provider) {
  if (endpoint_provider::endpoint(provider)) return true;
  return (provider == "claude" ? binary() : executable(provider)).has_value();
}

// Sign-in methods that Claude Code may report and that are passed on as reported.
bool known_method(const Json& method) {
  return method == "claude.ai" || method == "api_key" || method == "api-key" || method == "oauth";
}

// Every standard exception in here, from reading the settings to parsing the output, ends in the
// same "not readable" answer, so a status request doesn't fail because of the program.
Json claude_status(service::Runner& runner, const std::string& program) {
  try {
    auto environment = platform::process::environment();
    // The plan's environment applies only if Claude Code is the saved provider; otherwise `launch`
    // would plan for another provider, and the commands run with the service's own environment
    // instead.
    if (platform::text_member(read(runner), "provider") == "claude") {
      const Json plan = launch(runner);
      for (const auto& [name, value] : plan["env"].items()) environment[name] = value.get<std::string>();
    }
    platform::process::Options options;
    options.env = std::move(environment);
    // Exit statuses are not looked at: a failing run that prints JSON is read like any other.
    auto version = platform::process::run({program, "--version"}, "", std::chrono::seconds(10), options);
    auto status = platform::process::run({program, "auth", "status", "--json"}, "", std::chrono::seconds(15), options);
    Json report = platform::parse_json(platform::files::utf8_replace_invalid(status.out));
    if (!report.is_object()) throw UserError("The CLI status is not a JSON object.");
    auto text = platform::files::utf8_replace_invalid(version.out);
    // `value` returns a temporary; binding it to a const reference keeps it alive until the answer
    // is built.
    const Json& method = report.value("authMethod", Json());
    // Only a JSON `true` counts as signed in: a missing entry, null or the text "true" all give
    // false.
    return Json{{"installed", true},
                {"version", std::string(platform::text::code_point_prefix(platform::text::trim(text), 100))},
                {"loggedIn", report.value("loggedIn", Json()) == true},
                {"authMethod", known_method(method) ? method : Json("CLI-reported")},
                {"detail", "Read-only CLI status. No model turn was started; account identifiers and credentials are "
                           "withheld."}};
  } catch (const std::exception&) {
    // Null, not false, because the sign-in is unknown here rather than known to be absent.
    return Json{{"installed", true},
                {"loggedIn", nullptr},
                {"detail", "The CLI did not return readable status. Check its sign-in from your local terminal."}};
  }
}

}  // namespace

// Version 0 is the number the first `save` has to quote while no file exists.
Json DEFAULT() {
  return Json{{"version", 0},
              {"provider", "claude"},
              {"authMode", "existing"},
              {"model", ""},
              {"baseUrl", std::string(ANTHROPIC_BASE_URL)}};
}

fs::path file(service::Runner& runner) { return runner.data / "provider-settings.json"; }

Json read(service::Runner& runner) {
  auto path = file(runner);
  std::error_code error;
  // `symlink_status` doesn't follow links, so a dangling link counts as present and goes on to the
  // read instead of yielding defaults. Other lookup errors don't report `not_found` either and
  // also reach the read.
  if (fs::symlink_status(path, error).type() == fs::file_type::not_found) return DEFAULT();
  // Read without blocking: a named pipe in the file's place must fail, not hang the reader.
  auto text = platform::files::read_regular_file(path);
  if (!text) throw FolderUnavailable("The provider settings file is not a regular file: '" + path.string() + "'");
  return platform::parse_json(*text);
}

Json launch(service::Runner& runner, const std::optional<Json>& value) {
  // A given `value` is planned without reading the file, so settings can be tried before they are
  // saved.
  Json settings = value ? *value : read(runner);
  auto provider = platform::text_member(settings, "provider");
  if (endpoint_provider::endpoint(provider)) return endpoint_provider::launch(runner, settings);
  if (provider == "codex") return codex_provider::launch(runner, settings);
  if (provider != "claude") throw UserError("This provider has no verified agent connector.");
  return claude_plan(runner, settings);
}

std::optional<std::string> binary() { return executable("claude"); }

// Size is counted in bytes: 120 pass, 121 fail. "a/b:1" passes, "-a" fails on its first character
// and "a b" on the blank. Empty text is refused before `model[0]` is read, so callers that accept
// "no model" must test for it themselves.
bool model_id(std::string_view model) {
  auto alphanumeric = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (model.empty() || model.size() > 120 || !alphanumeric(model[0])) return false;
  for (char c : model)
    if (!alphanumeric(c) && std::string_view("._:/[]-").find(c) == std::string_view::npos) return false;
  return true;
}

Json state(service::Runner& runner) {
  Json settings = read(runner);
  auto provider = platform::text_member(settings, "provider");
  auto chosen = entry(provider);
  // An unknown saved provider borrows Claude Code's catalogue entry for `models` only; `provider`
  // and `installed` still describe the saved name. The entry "claude" must exist, as it is
  // dereferenced below.
  if (!chosen) chosen = entry("claude");
  Json view = Json::object();
  // Copied first, so the computed entries below win over stored ones of the same name.
  for (const auto& [key, value] : settings.items())
    if (key != "credential" && key != "endpointProfiles") view[key] = value;
  view["connectionProfiles"] = connection_profiles(settings);
  view["hasKey"] = platform::truthy(settings.value("credential", Json()));
  view["providerSettings"] = true;
  view["installed"] = provider_installed(provider);
  view["sharedByAllOffices"] = true;
  view["models"] = (*chosen)["models"];
  view["providers"] = public_list();
  view["detail"] = "One default provider serves all offices. Running sessions keep their settings. Saved "
                   "conversations cannot be reopened with a different provider.";
  return view;
}

Json check(service::Runner& runner, const Json& provider) {
  Json saved = read(runner);
  auto stored = platform::text_member(saved, "provider");
  // Null means the saved provider: null with "codex" stored asks the Codex account, while "claude"
  // with "codex" stored goes on below.
  if ((platform::truthy(provider) ? provider : Json(stored)) == "codex") return codex_account::status(runner);
  if (!provider.is_null() && provider != "claude") throw UserError("This provider is not connected yet.");
  // Settings saved for another provider say nothing about Claude Code's sign-in, so the defaults
  // stand in for them.
  Json checked = stored == "claude" ? saved : DEFAULT();
  auto program = binary();
  if (!program)
    return Json{{"installed", false}, {"loggedIn", false}, {"detail", "Install Claude Code on this computer."}};
  // Answered from the stored document alone: the key is not opened and no command is run.
  if (platform::text_member(checked, "authMode") == "api-key") {
    bool key = platform::truthy(checked.value("credential", Json()));
    return Json{{"installed", true},
                {"keyConfigured", key},
                {"detail", key ? "API key saved; this check does not validate billing, model access or a remote endpoint."
                               : "No API key is saved. Add a key or select another sign-in method before starting "
                                 "work."}};
  }
  return claude_status(runner, *program);
}

}  // namespace quorvel::providers
