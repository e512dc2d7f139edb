#pragma once
// The installation-wide provider settings (provider-settings.json in the data
// folder) and the launch plans made from them.
//
// Keys are write-only: a plain key is sealed before anything is stored, and no
// operation here returns one. The only plain key that exists is the one inside a
// launch plan in memory (`env` of a Claude Code plan in mode "api-key",
// `connection` of an endpoint plan); only a plan's `public` part may be stored,
// logged, journaled or shown.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace quorvel::service {
class Runner;
}

namespace quorvel::providers {

// The public Claude API base, the default `baseUrl` of Claude Code.
inline constexpr std::string_view ANTHROPIC_BASE_URL = "https://api.anthropic.com";

// The settings in force while no file exists: version 0, Claude Code with its
// existing sign-in, its default model and ANTHROPIC_BASE_URL. A new object on every call.
Json DEFAULT();

// Claude Code's credential and routing variables, in the order launch plans list them.
inline constexpr std::array<std::string_view, 13> AUTH_ENV = {
    "ANTHROPIC_API_KEY",          "ANTHROPIC_AUTH_TOKEN",           "ANTHROPIC_BASE_URL",
    "CLAUDE_CODE_OAUTH_TOKEN",    "CLAUDE_CODE_USE_BEDROCK",        "CLAUDE_CODE_USE_VERTEX",
    "CLAUDE_CODE_USE_FOUNDRY",    "ANTHROPIC_CUSTOM_HEADERS",       "ANTHROPIC_MODEL",
    "ANTHROPIC_SMALL_FAST_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL",   "ANTHROPIC_DEFAULT_SONNET_MODEL",
    "ANTHROPIC_DEFAULT_HAIKU_MODEL"};

// The path of provider-settings.json in the data folder; touches nothing.
std::filesystem::path file(service::Runner& runner);

// The saved settings, or DEFAULT() while no file exists. A file that is not a
// regular file, can't be read or isn't JSON fails (FolderUnavailable or UserError);
// nothing falls back to the defaults then. Takes no lock: saves replace the file atomically.
Json read(service::Runner& runner);

// The launch plan for the settings `value`, or for read(runner) when `value` is
// none: `command`, `args`, `env` (each entry overlays the service's environment; an
// empty text empties the variable), for endpoint providers `connection`, and
// `public` (`version`, `provider`, `authMode`, `model`, `baseUrl`, plus `transport`
// "api" for endpoint providers). Codex and the endpoint providers are handed to their
// connectors unchanged. Refuses with UserError sentences; writes nothing and keeps
// nothing. In mode "api-key" it opens the sealed Claude key (up to 15 s).
Json launch(service::Runner& runner, const std::optional<Json>& value = std::nullopt);

// The path of the claude program (as executable("claude") finds it), or none.
std::optional<std::string> binary();

// Whether `model` is a model alias or model id: 1 to 120 characters, an ASCII letter
// or digit first, then ASCII letters, digits and `.`, `_`, `:`, `/`, `[`, `]`, `-`.
// So no model can pass as a command flag or hold a blank.
bool model_id(std::string_view model);

// The owner's view of the settings: every saved key but `credential` and
// `endpointProfiles`, then `connectionProfiles` (each endpoint profile without its
// key, with `hasKey`), `hasKey`, `providerSettings`, `installed` (the chosen
// provider's program is found; always for endpoint providers), `sharedByAllOffices`,
// `models`, `providers` (public_list()) and `detail`. Read-only, no lock.
Json state(service::Runner& runner);

// The read-only command-line status of `provider` (null: the saved provider): the
// Codex account status for "codex"; for Claude Code whether the program is found,
// whether a key is saved in mode "api-key", else what `claude --version` (10 s) and
// `claude auth status --json` (15 s) report, run with the saved plan's environment:
// `version`, `loggedIn`, `authMethod` (one of the four known methods or
// "CLI-reported"). A program that fails, hangs or prints no JSON object gives
// `loggedIn` null. Refuses any other provider with "This provider is not connected
// yet.". Starts no model turn and records nothing.
Json check(service::Runner& runner, const Json& provider = nullptr);

// The owner's change of the settings: `action` "save" (provider, sign-in mode, model,
// base URL and an optional new `secret`, sealed at once) or "clear-key", against the
// `version` the owner saw. Holds the service's mutation lock throughout, writes the
// whole file once (version + 1), journals the change in the connected project's vault
// without the key, and returns state(). Every refusal (UserError, in the order the
// .cpp tests them) comes before anything is written.
Json save(service::Runner& runner, const Json& body);

}  // namespace quorvel::providers
