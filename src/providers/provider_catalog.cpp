/*
 * Serves a constant table of provider entries, built on first use, and finds command-line programs
 * on this computer. Lookups hand out copies of the table's entries, so callers can extend them
 * freely. The owner's view joins both halves: it copies each entry and adds the result of a fresh
 * program search, so a newly installed program shows up on the next call.
 */
#include "providers/provider_catalog.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/process.h"

namespace quorvel::providers {

namespace {

namespace fs = std::filesystem;

// Marks every entry as available; `provider_models::discover` refuses a catalogue entry without
// that mark.
Json provider(const char* id, const char* label, const char* stage, Json modes, Json models, const char* detail) {
  return Json{{"id", id},       {"label", label},   {"available", true}, {"stage", stage},
              {"authModes", std::move(modes)}, {"models", std::move(models)}, {"detail", detail}};
}

Json choice(const char* id, const char* label) { return Json{{"id", id}, {"label", label}}; }

// An empty HOME counts as unset, and the user database is asked instead. Without that test, the
// search would use a path relative to the current folder.
std::optional<fs::path> home() {
  if (const char* variable = std::getenv("HOME"); variable && *variable) return fs::path(variable);
  if (const passwd* user = ::getpwuid(::getuid()); user && user->pw_dir && *user->pw_dir) return fs::path(user->pw_dir);
  return std::nullopt;
}

}  // namespace

const Json& CATALOG() {
  // An empty model `id` stands for the provider's own default. The three endpoint providers have
  // empty lists because their models depend on the configured server.
  static const Json catalog = Json::array({
      provider("claude", "Claude Code", "Existing connector", {"existing", "cli-login", "api-key"},
               {choice("", "Claude default"), choice("sonnet", "Sonnet"), choice("opus", "Opus"),
                choice("haiku", "Haiku")},
               "Your existing local Claude setup. Each agent has a separate conversation."),
      provider("codex", "Codex \u00b7 ChatGPT", "Preview", {"cli-login"}, {choice("", "Codex account default")},
               "Connect ChatGPT through the official Codex sign-in. Subscription limits apply. Quorvel keeps a "
               "separate Codex login and does not switch to API billing."),
      provider("gemini", "Gemini API", "Preview", {"api-key"}, Json::array(),
               "Connect a Google AI Studio API key. API usage is billed separately from a Gemini subscription. "
               "Google-account CLI sign-in is not included in this connector."),
      provider("api", "API providers", "Preview", {"api-key"}, Json::array(),
               "OpenAI-compatible Chat Completions endpoints with tool calling. Add an API base URL and key, choose "
               "a model, then test agent tools. API billing applies."),
      provider("local", "Local models", "Preview", {"none", "api-key"}, Json::array(),
               "Connect Ollama, LM Studio or another compatible server. Load a tool-capable model first. Localhost "
               "refers to the computer running Quorvel, including when using a VPS."),
  });
  return catalog;
}

std::optional<Json> entry(const std::string& provider_id) {
  for (const auto& item : CATALOG())
    if (item["id"] == provider_id) return item;
  return std::nullopt;
}

Json public_list() {
  Json list = Json::array();
  for (const auto& item : CATALOG()) {
    Json view = item;
    const auto& id = item["id"].get_ref<const std::string&>();
    // The id tests come first, so an unrelated program that happens to be called "local" or "api"
    // is never looked up or reported as installed.
    view["installed"] = id != "api" && id != "local" && executable(id).has_value();
    list.push_back(std::move(view));
  }
  return list;
}

std::optional<std::string> executable(const std::string& name) {
  // A name with a slash would reach below the search path's folders, or name a path outright.
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  if (auto found = platform::process::which(name)) return found->string();
  auto folder = home();
  if (!folder) return std::nullopt;
  // A service started outside a login shell often has a PATH without this folder. For "codex" and
  // the home /home/u the candidate is /home/u/.local/bin/codex.
  auto candidate = *folder / ".local" / "bin" / name;
  struct stat status {};
  // `stat` follows links, so a link to a regular file is accepted and returned under the link's
  // own path, while a folder or a broken link is not.
  if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode)) return candidate.string();
  return std::nullopt;
}

}  // namespace quorvel::providers
