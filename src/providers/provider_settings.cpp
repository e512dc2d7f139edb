#include "providers/provider_settings.h"

#include "platform/errors.h"
#include "platform/files.h"
#include "providers/codex_provider.h"
#include "providers/endpoint_provider.h"
#include "providers/provider_catalog.h"
#include "service/runner.h"
#include "shared/service_secrets.h"

namespace quorvel::providers {

namespace fs = std::filesystem;

namespace {

constexpr const char* PUBLIC_KEYS[] = {"version", "provider", "authMode", "model", "baseUrl"};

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
  if (mode != "existing")
    for (auto name : AUTH_ENV) env[std::string(name)] = "";
  if (mode == "api-key") {
    if (!platform::truthy(value.value("credential", Json())))
      throw UserError("The selected provider API key is missing. Configure it before starting work.");
    env["ANTHROPIC_API_KEY"] = shared::open_secret(runner, platform::files::resolved_text(runner.data),
                                                   "provider-claude", value["credential"]);
    env["ANTHROPIC_BASE_URL"] = platform::text_member(value, "baseUrl");
  }
  Json args = model.get_ref<const std::string&>().empty() ? Json::array() : Json::array({"--model", model});
  return Json{{"command", *command}, {"args", std::move(args)}, {"env", std::move(env)}, {"public", public_part(value)}};
}

}  // namespace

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
  if (fs::symlink_status(path, error).type() == fs::file_type::not_found) return DEFAULT();
  // Read without blocking: a named pipe in the file's place must fail, not hang the reader.
  auto text = platform::files::read_regular_file(path);
  if (!text) throw FolderUnavailable("The provider settings file is not a regular file: '" + path.string() + "'");
  return platform::parse_json(*text);
}

Json launch(service::Runner& runner, const std::optional<Json>& value) {
  Json settings = value ? *value : read(runner);
  auto provider = platform::text_member(settings, "provider");
  if (endpoint_provider::endpoint(provider)) return endpoint_provider::launch(runner, settings);
  if (provider == "codex") return codex_provider::launch(runner, settings);
  if (provider != "claude") throw UserError("This provider has no verified agent connector.");
  return claude_plan(runner, settings);
}

std::optional<std::string> binary() { return executable("claude"); }

}  // namespace quorvel::providers
