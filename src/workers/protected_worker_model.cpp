// The model proxy of a protected worker: its container's calls of the provider's
// messages API, sent on with the credential the host keeps, and that credential.
#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <chrono>

#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/text.h"
#include "providers/provider_settings.h"
#include "workers/protected_worker.h"

namespace quorvel::workers::protected_worker {

namespace {

// 5 MiB, counted on the raw answer; the base64 text that model_route returns can be about a third
// longer.
constexpr std::size_t RESPONSE_LIMIT = 5242880;
// An exclusive bound in code points: a value of 1,999 is sent on, one of 2,000 is left out.
constexpr std::size_t HEADER_VALUE_LIMIT = 2000;
constexpr const char* OAUTH_BETA = "oauth-2025-04-20";

// An empty variable counts as unset, so callers go on to their next source instead of using an
// empty key.
std::optional<std::string> present(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

fs::path home() {
  if (const char* value = std::getenv("HOME")) return value;
  if (const passwd* account = ::getpwuid(::getuid())) return account->pw_dir;
  throw Unavailable("The home folder of the service's account is unknown.");
}

// An allow-list, compared without regard to case. An Authorization or x-api-key header sent by the
// container is not on it, so the worker cannot put its own credential in place of the host's.
bool forwarded(const std::string& name) {
  for (const char* allowed : {"content-type", "anthropic-version", "anthropic-beta"})
    if (::strcasecmp(name.c_str(), allowed) == 0) return true;
  return false;
}

Credential bearer(const std::string& endpoint, const std::string& token) {
  return {endpoint, {"Authorization", "Bearer " + token}};
}

// The owner's own sign-in: the token from the environment, else the host sign-in file.
Credential sign_in() {
  // When this variable is set the sign-in file is not read, and no expiry is tested.
  auto token = present("CLAUDE_CODE_OAUTH_TOKEN");
  if (!token) {
    auto file = platform::parse_json(platform::files::read_file(home() / ".claude" / ".credentials.json"));
    auto oauth = file.value("claudeAiOauth", Json::object());
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
    // expiresAt is in milliseconds and must lie at least 15 seconds ahead: at 1,000,000 the token
    // has to last until 1,015,000. A missing value reads as 0 and so counts as expired. Nothing is
    // refreshed here; the owner has to do that on the host.
    if (oauth.value("expiresAt", Json(0)).get<double>() < static_cast<double>(now) + 15000)
      throw UserError("Claude sign-in needs refreshing on the host before protected work can continue.");
    token = oauth.value("accessToken", Json("")).get<std::string>();
  }
  // Only the file can yield an empty token, since present() already turns an empty variable into
  // none.
  if (token->empty()) throw UserError("Sign in to the shared Claude provider first.");
  // The owner's token is paired with the standard address, not with one from the settings or the
  // environment.
  return bearer(std::string(providers::ANTHROPIC_BASE_URL), *token);
}

// The beta list with the OAuth flag appended: items as they are, each kept once, at
// its first place, and no comma left at either end.
std::string with_oauth_beta(const std::string& list) {
  std::vector<std::string> items;
  // "a,b,a" becomes "a,b,a,oauth-2025-04-20" and ends as "a,b,oauth-2025-04-20". An empty list
  // gives an empty first item, whose comma is cut off at the end, leaving the flag alone.
  auto whole = list + "," + OAUTH_BETA;
  for (std::size_t start = 0;;) {
    auto comma = whole.find(',', start);
    auto item = whole.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (std::find(items.begin(), items.end(), item) == items.end()) items.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  std::string joined;
  for (std::size_t i = 0; i < items.size(); ++i) joined += (i ? "," : "") + items[i];
  auto first = joined.find_first_not_of(',');
  if (first == std::string::npos) return "";
  return joined.substr(first, joined.find_last_not_of(',') - first + 1);
}

// Collects the allowed headers in a plain list, adds the credential, then merges the beta header
// for bearer credentials. The list is copied into the HTTP header type last, when no more entries
// have to be removed.
platform::http::Headers outbound(const Json& request, const Credential& credential) {
  std::vector<std::pair<std::string, std::string>> headers;
  auto set = [&](const std::string& name, const std::string& value) {
    for (auto& entry : headers)
      if (entry.first == name) {
        entry.second = value;
        return;
      }
    headers.emplace_back(name, value);
  };
  auto given = request.value("headers", Json::object());
  if (!given.is_object()) throw UserError("Request headers must be an object.");
  // A header that is not allowed, not text or too long is left out silently; the request still
  // goes ahead.
  for (const auto& [name, value] : given.items())
    if (forwarded(name) && value.is_string() && platform::text::code_points(value.get<std::string>()) < HEADER_VALUE_LIMIT)
      set(name, value.get<std::string>());
  set(credential.header.first, credential.header.second);
  // Bearer credentials are the ones that use this header name. With an x-api-key credential the
  // beta header goes out as the worker gave it.
  if (credential.header.first == "Authorization") {
    std::optional<std::string> capital, small;
    for (auto it = headers.begin(); it != headers.end();) {
      if (it->first == "Anthropic-Beta" || it->first == "anthropic-beta") {
        (it->first == "Anthropic-Beta" ? capital : small) = it->second;
        // erase returns the following entry, so the loop steps forward only in the other branch;
        // stepping here too would skip a header.
        it = headers.erase(it);
      } else {
        ++it;
      }
    }
    // The lower-case spelling wins when both were given: "a" there and "b" under the capital one
    // send "a,oauth-2025-04-20". With neither, the flag is sent alone.
    headers.emplace_back("anthropic-beta", with_oauth_beta(small.value_or(capital.value_or(""))));
  }
  platform::http::Headers result;
  for (auto& [name, value] : headers) result.set(name, value);
  return result;
}

}  // namespace

// Picks the endpoint and its one authentication header from the owner's settings. Mode "api-key"
// uses the key of the launch plan, "existing" looks through the service's environment, and what is
// left over falls through to the owner's sign-in.
Credential credential(service::Runner& runner) {
  auto settings = providers::read(runner);
  auto mode = settings.value("authMode", Json(""));
  if (mode == "api-key") {
    auto plan = providers::launch(runner, settings);
    return {settings.value("baseUrl", Json("")).get<std::string>(),
            {"x-api-key", plan["env"].value("ANTHROPIC_API_KEY", Json("")).get<std::string>()}};
  }
  if (mode == "existing") {
    // Tested before any key is looked up, so one of these variables stops the work even when a
    // usable key is set beside it.
    for (const char* refused :
         {"CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_FOUNDRY", "ANTHROPIC_CUSTOM_HEADERS"})
      if (present(refused)) throw UserError("This provider authentication mode is not supported by protected workers yet.");
    const char* base = std::getenv("ANTHROPIC_BASE_URL");
    std::string endpoint = base ? base : std::string(providers::ANTHROPIC_BASE_URL);
    // The API key goes before the token when both are set.
    if (auto key = present("ANTHROPIC_API_KEY")) return {endpoint, {"x-api-key", *key}};
    if (auto token = present("ANTHROPIC_AUTH_TOKEN")) return bearer(endpoint, *token);
    // Stops before sign_in, which would otherwise answer with the standard address and silently
    // ignore the custom one.
    if (endpoint != providers::ANTHROPIC_BASE_URL)
      throw UserError("A custom provider endpoint needs explicitly configured authentication.");
  }
  return sign_in();
}

// Tests the route, then the query, then whether the worker is held, and only then loads the
// credential, so a refused request never touches it. The worker gets back status, content type and
// body, not the request headers.
Json model_route(Worker& worker, const Json& request, const std::string& body, const Json& row) {
  auto method = request.value("method", Json());
  auto path = request.value("path", Json());
  if (request.value("kind", Json()) != "model" || !method.is_string() || !path.is_string())
    throw UserError("Unknown model route.");
  // Without a "?" find returns npos, and substr then takes the whole path.
  auto route = path.get<std::string>().substr(0, path.get<std::string>().find('?'));
  bool post = method == "POST" && (route == "/v1/messages" || route == "/v1/messages/count_tokens");
  if (!post && !(method == "GET" && route == "/v1/models")) throw UserError("Unknown model route.");
  // The whole path has to match, query included. "/v1/messages?x=1" passes the route test above
  // and is refused here.
  if (!platform::text::among(std::array<std::string_view, 5>{"/v1/messages", "/v1/messages?beta=true",
                                                             "/v1/messages/count_tokens",
                                                             "/v1/messages/count_tokens?beta=true", "/v1/models"},
                             path.get<std::string>()))
    throw UserError("Unexpected model query.");
  auto controls_text = hub::field(row, "controls");
  // An empty controls field reads as {}, meaning neither halted nor paused.
  auto controls = platform::parse_json(controls_text.empty() ? "{}" : controls_text);
  if (controls.value("halted", false) == true || controls.value("paused", false) == true)
    throw UserError("Worker is held.");
  auto host = credential(worker.manager.runner);
  platform::http::ClientRequest call;
  call.method = method.get<std::string>();
  // The path brings its own leading slash, so a base ending in "/api/" gives "/api/v1/models"
  // without a doubled slash.
  auto endpoint = host.endpoint;
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  call.url = endpoint + path.get<std::string>();
  call.headers = outbound(request, host);
  if (post) call.body = body;
  call.timeout = std::chrono::seconds(150);
  call.max_bytes = RESPONSE_LIMIT;
  // Lets a stopping manager end a call that could otherwise hold the worker for up to 150 seconds.
  call.cancelled = [&worker] { return worker.manager.stop.is_set(); };
  platform::http::ClientResponse answer;
  try {
    answer = platform::http::fetch(call);
  } catch (const platform::http::FetchFailure& failure) {
    // Only an oversized answer gets a message of its own; other failures are rethrown as they
    // were.
    if (failure.kind == platform::http::FetchFailure::Kind::too_large) throw UserError("Model response too large.");
    throw;
  }
  // The body may hold bytes that are not valid UTF-8, which a JSON string cannot carry, hence
  // base64.
  return {{"status", answer.status},
          {"contentType", answer.headers.get("content-type").value_or("application/json")},
          {"body", platform::crypto::base64(answer.body)}};
}

}  // namespace quorvel::workers::protected_worker
