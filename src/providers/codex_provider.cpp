#include "providers/codex_provider.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <iostream>

#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/utf8.h"
#include "platform/uuid.h"
#include "providers/codex_account.h"
#include "providers/provider_catalog.h"
#include "service/runner.h"
#include "shared/service_integrations.h"

namespace quorvel::providers::codex_provider {

namespace fs = std::filesystem;

namespace {

constexpr const char* EVENTS[] = {"SessionStart", "UserPromptSubmit", "PreToolUse",  "PostToolUse",
                                  "Stop",         "PreCompact",       "PostCompact", "Interrupt"};
constexpr const char* WATCHED[] = {"config.toml", "hooks.json", "requirements.toml"};
constexpr const char* SYSTEM_FOLDER = "/etc/codex";
constexpr const char* PUBLIC_KEYS[] = {"version", "provider", "authMode", "model", "baseUrl"};
constexpr int PINNED[] = {0, 153, 4};
// What Codex's terminal puts in front of the error that ended a turn (and of its interruption notice).
constexpr std::string_view ERROR_MARK = "\u25a0";

constexpr const char* EXTRA_CONFIGURATION =
    "Extra Codex configuration was found. Quorvel\u2019s preview connector requires its own reviewed configuration; "
    "use the existing Claude connector until those sources are reviewed.";
constexpr const char* MCP_UNSUPPORTED =
    "This project has an MCP connection not yet supported by the Codex adapter. Use a standard local command "
    "connection or keep Claude for this project.";

// Every variable value of a profile: its JSON text with ASCII escapes, so the file is pure ASCII.
std::string toml_value(const Json& value) { return platform::json_text(value); }

// The home folder of the account that runs the service, resolved; none when it has none.
std::optional<std::string> user_home() {
  const char* home = std::getenv("HOME");
  if (home && *home) return platform::files::resolved_text(home);
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir && *entry->pw_dir)
    return platform::files::resolved_text(entry->pw_dir);
  return std::nullopt;
}

// Whether `path` exists, a link followed (a dangling one is absent). A place the
// system cannot look at is a file-system failure, never taken as absent.
bool present(const fs::path& path) {
  std::error_code error;
  auto state = fs::status(path, error);
  if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory &&
      error != std::errc::too_many_symbolic_link_levels)
    throw FolderUnavailable(path.string() + ": " + error.message());
  return fs::exists(state);
}

// The three dot-separated numbers at `at` as digit texts; none when they are not there.
std::optional<std::array<std::string_view, 3>> numbers_at(std::string_view text, std::size_t at) {
  std::array<std::string_view, 3> numbers;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i > 0 && (at >= text.size() || text[at++] != '.')) return std::nullopt;
    auto start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == start) return std::nullopt;
    numbers[i] = text.substr(start, at - start);
  }
  return numbers;
}

bool same_number(std::string_view digits, int number) {
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  return digits == std::to_string(number);
}

// Whether the first "codex-cli N.N.N" anywhere in `output` names the pinned version.
bool pinned(std::string_view output) {
  const std::string_view mark = "codex-cli ";
  for (auto at = output.find(mark); at != std::string_view::npos; at = output.find(mark, at + 1))
    if (auto numbers = numbers_at(output, at + mark.size()))
      return same_number((*numbers)[0], PINNED[0]) && same_number((*numbers)[1], PINNED[1]) &&
             same_number((*numbers)[2], PINNED[2]);
  return false;
}

// The model provider that QUORVEL_CODEX_BASE_URL names, as its profile lines; none when unset.
std::vector<std::string> model_provider() {
  auto url = base_url();
  if (!url) return {};
  return {"[model_providers.quorvel]", "name = \"Quorvel model service\"", "base_url = " + toml_value(*url),
          "wire_api = \"responses\"", "requires_openai_auth = true"};
}

std::vector<std::string> head(const std::string& system, const std::string& workspace) {
  std::vector<std::string> lines = {"forced_login_method = \"chatgpt\"",
                                    "approval_policy = \"never\"",
                                    "sandbox_mode = \"workspace-write\"",
                                    "web_search = \"disabled\"",
                                    "project_doc_max_bytes = 0",
                                    "notice.hide_rate_limit_model_nudge = true",
                                    "suppress_unstable_features_warning = true",
                                    "developer_instructions = " + toml_value(system)};
  if (base_url()) lines.emplace_back("model_provider = \"quorvel\"");
  for (const char* line : {"[sandbox_workspace_write]", "network_access = false", "[features]", "hooks = true",
                           "unified_exec = false", "multi_agent = false", "multi_agent_v2 = false", "apps = false",
                           "plugins = false", "browser_use = false", "computer_use = false", "image_generation = true",
                           "code_mode = true", "code_mode_host = true", "goals = false", "memories = false",
                           // Unbounded, an unreachable model service would keep a turn open for good.
                           "unbounded_connection_retries = false"})
    lines.emplace_back(line);
  lines.push_back("[projects." + toml_value(workspace) + "]");
  lines.emplace_back("trust_level = \"trusted\"");
  for (auto& line : model_provider()) lines.push_back(std::move(line));
  return lines;
}

// The text form of an environment value: a text as it is, anything else as its JSON text.
std::string text_form(const Json& value) {
  return value.is_string() ? value.get<std::string>() : platform::json_text(value);
}

// The server block of one MCP entry, or the refusal of an entry Codex cannot take.
void append_server(std::vector<std::string>& lines, const std::string& name, const Json& entry) {
  if (!entry.is_object()) throw UserError(MCP_UNSUPPORTED);
  for (const auto& [key, value] : entry.items())
    if (key != "command" && key != "args" && key != "env" && key != "type") throw UserError(MCP_UNSUPPORTED);
  const Json command = entry.value("command", Json());
  if (!command.is_string() || command.get_ref<const std::string&>().empty()) throw UserError(MCP_UNSUPPORTED);
  const Json args = entry.value("args", Json());
  const Json env = entry.value("env", Json());
  // Anything but a list of arguments and a table of variables would make the profile unreadable.
  if (!args.is_null() && !args.is_array()) throw UserError(MCP_UNSUPPORTED);
  if (!env.is_null() && !env.is_object()) throw UserError(MCP_UNSUPPORTED);
  auto table = "[mcp_servers." + toml_value(name);
  lines.push_back(table + "]");
  lines.push_back("command = " + toml_value(command));
  lines.push_back("args = " + toml_value(args.is_null() ? Json::array() : args));
  lines.push_back("required = true");
  if (name == "quorvel") lines.push_back("default_tools_approval_mode = \"approve\"");
  if (env.is_null() || env.empty()) return;
  lines.push_back(table + ".env]");
  for (const auto& [variable, value] : env.items()) lines.push_back(toml_value(variable) + " = " + toml_value(text_form(value)));
}

// UTF-16 little-endian code units of UTF-8 `text`; invalid bytes become U+FFFD.
std::string utf16le(std::string_view text) {
  std::string units;
  auto put = [&](char32_t unit) {
    units += static_cast<char>(unit & 0xFF);
    units += static_cast<char>(unit >> 8);
  };
  for (std::size_t pos = 0; pos < text.size();) {
    auto step = platform::utf8::step(text, pos);
    pos += step.length;
    char32_t c = step.valid ? step.code_point : 0xFFFD;
    if (c > 0xFFFF) {
      put(0xD800 + ((c - 0x10000) >> 10));
      put(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      put(c);
    }
  }
  return units;
}

}  // namespace

std::optional<std::string> base_url() {
  const char* given = std::getenv("QUORVEL_CODEX_BASE_URL");
  if (!given || !*given) return std::nullopt;
  try {
    return shared::base_url(Json(given));
  } catch (const UserError& refusal) {
    throw UserError(std::string("The Codex base URL set in QUORVEL_CODEX_BASE_URL is not usable. ") + refusal.what());
  }
}

void audit_sources(service::Runner& runner, const std::optional<fs::path>& workspace) {
  auto codex_home = codex_account::home(runner);
  fs::path base(workspace && !workspace->empty() ? platform::files::resolved_text(*workspace) : codex_home.string());
  std::vector<fs::path> candidates;
  for (const char* name : WATCHED) candidates.push_back(codex_home / name);
  std::vector<fs::path> folders;
  for (auto folder = base; folder.has_relative_path();) {
    folder = folder.parent_path();
    folders.push_back(folder);
  }
  folders.push_back(base);
  auto own_home = user_home();
  for (const auto& folder : folders) {
    if (own_home && folder.string() == *own_home) continue;
    for (const char* name : WATCHED) candidates.push_back(folder / ".codex" / name);
  }
  for (const char* name : WATCHED) candidates.push_back(fs::path(SYSTEM_FOLDER) / name);
  for (const auto& candidate : candidates)
    if (present(candidate)) throw UserError(EXTRA_CONFIGURATION);
  if (platform::files::is_link(codex_home)) throw UserError("The managed Codex directory cannot be a link.");
}

Json launch(service::Runner& runner, const Json& value) {
  Json visible = Json::object();
  for (const char* key : PUBLIC_KEYS) visible[key] = platform::required(value, key);
  // Stored models are checked when saved; anything but text can't become one argument.
  if (!visible["model"].is_string()) throw UserError("Use a model alias or model ID without spaces or command flags.");
  auto program = executable("codex");
  if (!program) throw UserError("Install Codex on this computer and connect ChatGPT in Settings first.");
  audit_sources(runner);
  base_url();
  // Exit statuses are not looked at: only what the program prints on its standard output counts.
  auto version = platform::process::run({*program, "--version"}, "", std::chrono::seconds(10));
  if (!pinned(version.out))
    throw UserError(
        "The Codex preview currently requires CLI 0.153.4, the version validated with Quorvel\u2019s lifecycle hooks.");
  if (codex_account::status(runner).value("loggedIn", Json()) != true)
    throw UserError("Connect ChatGPT for Quorvel in Settings before starting a Codex agent.");
  const auto& model = visible["model"].get_ref<const std::string&>();
  Json args = model.empty() ? Json::array() : Json::array({"--model", model});
  return Json{{"command", *program}, {"args", std::move(args)}, {"env", codex_account::environment(runner)},
              {"public", std::move(visible)}};
}

std::string windows_hook_command(const std::vector<std::string>& argv) {
  std::string script =
      "[Console]::InputEncoding=[Text.UTF8Encoding]::new($false); "
      "[Console]::OutputEncoding=[Text.UTF8Encoding]::new($false); & ";
  for (std::size_t i = 0; i < argv.size(); ++i)
    script += (i ? " '" : "'") + platform::text::replace_all(argv[i], "'", "''") + "'";
  script += "; exit $LASTEXITCODE";
  return "powershell.exe -NoLogo -NoProfile -NonInteractive -EncodedCommand " + platform::crypto::base64(utf16le(script));
}

std::string profile_name(const std::string& sid) {
  return "quorvel_" + platform::text::replace_all(platform::uuid::canonical(sid), "-", "");
}

std::vector<std::string> arguments(service::Runner& runner, const std::string& sid, const std::string& workspace,
                                   const std::string& hook_command, const std::string& system, const Json& mcp,
                                   const std::optional<std::string>& resume_id,
                                   const std::vector<std::string>& hook_argv) {
  audit_sources(runner, fs::path(workspace));
  auto name = profile_name(sid);
  auto lines = head(system, platform::files::resolved_text(workspace));
  std::string windows = hook_argv.empty() ? "" : toml_value(windows_hook_command(hook_argv));
  for (const char* event : EVENTS) {
    lines.push_back(std::string("[[hooks.") + event + "]]");
    lines.push_back(std::string("[[hooks.") + event + ".hooks]]");
    lines.push_back("type = \"command\"");
    lines.push_back("command = " + toml_value(hook_command));
    lines.push_back(std::string("timeout = ") + (std::string_view(event) == "Interrupt" ? "3" : "25"));
    if (!windows.empty()) lines.push_back("command_windows = " + windows);
  }
  const Json servers = mcp.is_object() ? mcp.value("mcpServers", Json::object()) : Json();
  if (!servers.is_object()) throw UserError(MCP_UNSUPPORTED);
  for (const auto& [server, entry] : servers.items()) append_server(lines, server, entry);
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  // Written private from its first byte: the profile can carry connection credentials.
  platform::files::atomic_write(codex_account::home(runner) / (name + ".config.toml"), text);

  std::vector<std::string> args;
  if (resume_id && !resume_id->empty()) args = {"resume", *resume_id};
  for (const char* arg : {"--profile", name.c_str(), "--dangerously-bypass-hook-trust", "--no-alt-screen", STARTUP_PROMPT})
    args.emplace_back(arg);
  return args;
}

// Ctrl-C's own "■ Conversation interrupted" is no failure: the interrupt's hook ends that
// turn, and the line may reach the screen after the next turn has begun.
bool failed_turn(std::string_view output) {
  constexpr std::string_view INTERRUPTED = "Conversation interrupted";
  for (auto at = output.find(ERROR_MARK); at != std::string_view::npos; at = output.find(ERROR_MARK, at + 1))
    if (output.substr(at + ERROR_MARK.size(), 64).find(INTERRUPTED) == std::string_view::npos) return true;
  return false;
}

void remove_profile(service::Runner& runner, const std::string& sid) {
  if (!platform::uuid::valid(sid)) return;
  auto folder = codex_account::home_path(runner);
  if (platform::files::is_link(folder)) return;
  auto profile = folder / (profile_name(sid) + ".config.toml");
  std::error_code error;
  fs::remove(profile, error);
  if (error) std::cerr << "quorvel: " << profile.string() << " not removed: " << error.message() << std::endl;
}

}  // namespace quorvel::providers::codex_provider
