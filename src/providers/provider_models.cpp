/*
 * Builds the list of models the owner can choose from, by a different route for each kind of
 * provider. Endpoint providers are passed on to their own component, Claude gets a fixed list, and
 * Codex is asked page by page through a client opened for that one call. The paging takes its call
 * function as a parameter, so it does not depend on how the client is run. A Codex list is
 * returned only when its last page was reached.
 */
#include "providers/provider_models.h"

#include <set>

#include "platform/errors.h"
#include "platform/text.h"
#include "providers/codex_account.h"
#include "providers/endpoint_provider.h"
#include "providers/provider_catalog.h"
#include "providers/provider_settings.h"

namespace quorvel::providers::provider_models {

namespace {

// At 100 models a page this allows 2,000 reported entries, and it ends the loop if the server
// keeps inventing new cursors.
constexpr int PAGE_LIMIT = 20;

Json alias(const char* id, const char* label, const char* description) {
  return Json{{"id", id}, {"label", label}, {"description", description}};
}

// Added after the four catalogue choices for Claude, which makes nine in all.
const Json& CLAUDE_ALIASES() {
  static const Json aliases = Json::array({
      alias("best", "Best available",
            "Claude chooses its strongest available model. Requires a compatible Claude Code version."),
      alias("fable", "Fable",
            "For demanding, long-running work. Requires account access and a compatible Claude Code version."),
      alias("sonnet[1m]", "Sonnet \u00b7 extended context",
            "Extended context availability and any extra usage charges depend on your plan."),
      alias("opus[1m]", "Opus \u00b7 extended context",
            "Extended context availability and any extra usage charges depend on your plan."),
      alias("opusplan", "Opus planning / Sonnet execution", "Uses Opus in Claude plan mode and Sonnet for execution."),
  });
  return aliases;
}

// Returns its argument by reference. When that is a fresh reply, the result must be copied or used
// within the same statement, as the callers here do.
const Json& object_of(const Json& value) {
  if (!value.is_object()) throw Unavailable("Codex answered the model list in an unexpected shape.");
  return value;
}

// A reported text cut to `limit` code points; `fallback` when the value is not set.
std::string cut(const Json& value, const std::string& fallback, std::size_t limit) {
  // A value that is set but is not text is shown as JSON, so the number 7 becomes "7". Cutting by
  // code points keeps a multi-byte character whole.
  std::string text = !platform::truthy(value) ? fallback : value.is_string() ? value.get<std::string>()
                                                                               : platform::json_text(value);
  return std::string(platform::text::code_point_prefix(text, limit));
}

}  // namespace

Json codex_list(const CodexCall& call) {
  // The account is checked before any model is requested, so a missing or different sign-in gives
  // the owner a clear instruction instead of a list.
  const Json account = object_of(call("account/read", {{"refreshToken", false}})).value("account", Json());
  if (!account.is_object() || account.value("type", Json()) != "chatgpt")
    throw UserError("Connect ChatGPT, then refresh the model list.");
  // The list starts with the catalogue's account default, whose id is empty; `seen` starts with
  // the same empty id so that it cannot be added twice.
  Json models = (*entry("codex"))["models"];
  std::set<std::string> seen = {""};
  std::set<std::string> cursors;
  Json cursor = nullptr;
  for (int page = 0; page < PAGE_LIMIT; ++page) {
    const Json result = object_of(call("model/list", {{"limit", 100}, {"includeHidden", false}, {"cursor", cursor}}));
    Json data = result.value("data", Json());
    // A page without data counts as empty and paging goes on, since its cursor may still lead to
    // further models.
    if (data.is_null()) data = Json::array();
    if (!data.is_array()) throw Unavailable("Codex answered the model list in an unexpected shape.");
    for (const auto& item : data) {
      // An item that is not an object fails the whole list, whereas an object with an unusable
      // model id is merely skipped.
      object_of(item);
      const Json id = item.value("model", Json());
      if (!id.is_string() || !model_id(id.get_ref<const std::string&>())) continue;
      // The hidden test runs before the id is recorded, so a hidden entry does not block a later
      // visible one with the same id. For duplicates the first visible entry wins, across pages
      // too.
      if (platform::truthy(item.value("hidden", Json())) || !seen.insert(id.get<std::string>()).second) continue;
      models.push_back({{"id", id},
                        {"label", cut(item.value("displayName", Json()), id.get<std::string>(), 160)},
                        {"description", cut(item.value("description", Json()), "", 600)},
                        {"isDefault", item.value("isDefault", Json()) == true}});
    }
    const Json next = result.value("nextCursor", Json());
    // The only successful way out: no next cursor means that the last page has been read.
    if (!platform::truthy(next))
      return Json{{"provider", "codex"},
                  {"models", std::move(models)},
                  {"detail", "Models reported by your Codex connection. ChatGPT website modes may differ. Access and "
                             "usage limits are checked when an agent starts work."}};
    // A repeated cursor would fetch the same pages again. If the replies name A, B and then A, the
    // third page ends the loop and the list is refused as incomplete.
    if (!next.is_string() || !cursors.insert(next.get<std::string>()).second) break;
    cursor = next;
  }
  throw UserError("The model list was incomplete. Refresh to try again; your saved model is unchanged.");
}

Json discover(service::Runner& runner, const Json& provider) {
  // Only the provider id is passed on, so the base URL and key come from the saved settings.
  if (provider.is_string() && endpoint_provider::endpoint(provider.get_ref<const std::string&>()))
    return endpoint_provider::models(runner, Json{{"provider", provider}});
  auto chosen = provider.is_string() ? entry(provider.get<std::string>()) : std::nullopt;
  // Covers a value that is not text as well as an unknown id. Beyond this point only claude and
  // codex remain, which is why the code after the claude branch needs no further test.
  if (!chosen || (*chosen)["available"] != true) throw UserError("This provider is not connected yet.");
  if (provider == "claude") {
    Json models = (*chosen)["models"];
    for (const auto& item : CLAUDE_ALIASES()) models.push_back(item);
    return Json{{"provider", "claude"},
                {"models", std::move(models)},
                {"detail", "Claude aliases follow your installed Claude configuration. Availability depends on your "
                           "account. Use a custom model ID to pin a specific version."}};
  }
  // The client closes its app server when it goes out of scope, on every path.
  codex_account::Client client(runner);
  // The function captures the client by reference, which holds because `codex_list` finishes all
  // its calls before returning and keeps no copy of it.
  return codex_list([&](const std::string& method, const Json& params) { return client.call(method, params); });
}

}  // namespace quorvel::providers::provider_models
