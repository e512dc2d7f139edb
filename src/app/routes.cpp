#include "app/routes.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <typeinfo>
#include <iostream>

#include "app/session_stack.h"
#include "automation/automation_webhooks.h"
#include "automation/github_webhooks.h"
#include "automation/webhook_receipts.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/sqlite.h"
#include "platform/text.h"
#include "project/project_jobs.h"
#include "service/runner.h"
#include "service/self_host_access.h"
#include "team/organization.h"
#include "vault/project_vault.h"

namespace quorvel::app {

using namespace service;

namespace http = platform::http;

namespace {

constexpr std::string_view sign_in_required = "Sign in at /login to access this installation.";

// A sentence may quote a file name that is not UTF-8; it is shown with those bytes replaced.
http::Response error(int status, const std::string& message) {
  return json(status, Json{{"error", platform::files::utf8_replace_invalid(message)}});
}

// The Authorization header without one leading "Bearer "; no trimming, no case folding.
std::string bearer_token(const http::Request& request) {
  auto value = request.headers.value("Authorization");
  return value.starts_with("Bearer ") ? value.substr(7) : value;
}

// Bodies must be larger than 0 and smaller than the limit of their path.
std::size_t size_limit(const std::string& path) {
  if (path == "/api/agent-hook") return 24'000'000;
  if (path == "/api/library") return 6'000'000;
  static const std::vector<std::string_view> large = {"/api/orchestrator", "/api/agent-tool", "/api/agent-sessions",
                                                       "/api/voice", "/api/evaluation-datasets", "/api/shared-hires"};
  static const std::vector<std::string_view> medium = {"/api/agents", "/api/vault", "/api/knowledge",
                                                        "/api/durable-missions", "/api/command-history"};
  if (std::find(large.begin(), large.end(), path) != large.end()) return 4'100'000;
  if (std::find(medium.begin(), medium.end(), path) != medium.end()) return 131'072;
  return 16'384;
}

bool json_content(const http::Request& request) {
  auto type = request.headers.value("Content-Type");
  return type.substr(0, type.find(';')) == "application/json";
}

// Content-Length as a decimal integer: optional sign, white space around it; "0" when absent.
std::optional<long long> declared_length(const http::Request& request) {
  auto text = request.headers.get("Content-Length").value_or("0");
  auto first = text.find_first_not_of(" \t\r\n\v\f");
  auto last = text.find_last_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return std::nullopt;
  text = text.substr(first, last - first + 1);
  std::size_t digits = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (digits == text.size() || text.size() - digits > 18 ||
      !std::all_of(text.begin() + digits, text.end(), [](unsigned char c) { return std::isdigit(c); }))
    return std::nullopt;
  return std::stoll(text);
}

bool allowed_origin(const Handler& handler, const http::Request& request) {
  auto origin = request.headers.get("Origin");
  if (!origin) return false;
  auto port = std::to_string(handler.port);
  if (*origin == "http://127.0.0.1:" + port || *origin == "http://localhost:" + port) return true;
  auto* access = handler.runner.access;
  return access && access->origin() && !access->origin()->empty() && *origin == *access->origin();
}

bool signed_in(const Handler& handler, const http::Request& request) {
  return !handler.runner.access || handler.runner.access->authenticated(request);
}

// The key a member lookup missed, which the library's error 403 names; none for any other.
std::optional<std::string> missing_key(const Json::out_of_range& failure) {
  constexpr std::string_view before = "key '", after = "' not found";
  if (failure.id != 403) return std::nullopt;
  const std::string_view text = failure.what();
  const auto open = text.find(before);
  const auto close = text.rfind(after);
  if (open == std::string_view::npos || close == std::string_view::npos || close < open + before.size())
    return std::nullopt;
  return std::string(text.substr(open + before.size(), close - open - before.size()));
}

http::Response login(const Handler& handler, http::Request& request, const Json& body) {
  if (!handler.runner.access) throw UserError("Access-key login is not enabled.");
  auto cookie = handler.runner.access->login(request, body.contains("key") ? body["key"] : Json());
  http::Response answer;
  answer.headers.add("Content-Type", "application/json");
  answer.headers.add("Set-Cookie", cookie);
  answer.body = R"({"authenticated":true})";
  return answer;
}

http::Response logout() {
  http::Response answer;
  answer.headers.add("Set-Cookie", "quorvel_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  answer.body = "{}";
  return answer;
}

const AgentEntry* agent_route(const std::string& path) {
  for (const auto& entry : agent_routes())
    if (path == entry.path) return &entry;
  return nullptr;
}

const PostEntry* post_route(const std::string& path) {
  for (const auto& entry : post_routes())
    if (entry.match == PostEntry::exact ? path == entry.path
                                        : path.starts_with(entry.path) && path.ends_with(entry.ending))
      return &entry;
  return nullptr;
}

// One turn of `gate` held for a scope; no turn at all for none.
class Turn {
 public:
  explicit Turn(std::counting_semaphore<>* gate) : gate_(gate) {
    if (gate_) gate_->acquire();
  }
  ~Turn() {
    if (gate_) gate_->release();
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  std::counting_semaphore<>* gate_;
};

// Bodies larger than this take a turn of the handler's large_bodies while they are
// parsed and handled.
constexpr std::size_t LARGE_BODY = 1024 * 1024;

// Runs after the gates that come before the body: the path has a route, and an owner
// route's caller is signed in. An agent callback's bearer token must be some session's
// before its body (up to 24 MB) is read at all; the component then checks it against
// the session the body names.
http::Response action(const Handler& handler, http::Request& request, const std::string& path) {
  const auto* agent = agent_route(path);
  const auto token = bearer_token(request);
  if (agent && !sessions_of(handler).hub.holds_token(token)) throw UserError(std::string(agent->identity_refused));
  const std::string& text = request.read_body(size_limit(path));
  const Turn turn(text.size() > LARGE_BODY ? handler.large_bodies.get() : nullptr);
  auto body = platform::parse_json(text);
  if (!body.is_object()) throw UserError("A task request must be an object.");
  if (path == "/api/login") return login(handler, request, body);
  if (path == "/api/logout") return logout();
  if (agent) return agent->route(handler, body, token);
  const auto* entry = post_route(path);
  if (entry->with_origin) return entry->with_origin(handler, body, request.headers.get("Origin"));
  return entry->route(handler, path, body);
}

constexpr const char* webhook_refused = "The webhook could not be authenticated or accepted.";

bool webhook_path(const std::string& path) {
  return path.starts_with("/api/automation-webhook/") || path.starts_with("/api/github-webhook/");
}

// The gates of a webhook delivery before its body: none when the body is to be read.
std::optional<http::Response> webhook_gate(const http::Request& request, const std::string& path) {
  if (!json_content(request)) return error(415, "JSON required.");
  auto length = declared_length(request);
  if (!length) return error(403, webhook_refused);
  if (*length <= 0 || *length > 65'536) return error(413, "Webhook payload must be at most 64 KB.");
  return std::nullopt;
}

// A signed event or a GitHub delivery for the endpoint named by the path's last
// segment. Whatever check refuses it, the sender hears the same sentence.
http::Response webhook(const Handler& handler, http::Request& request, const std::string& path) {
  const auto wid = path.substr(path.rfind('/') + 1);
  const auto receive = path.starts_with("/api/github-webhook/") ? automation::github_webhooks::receive
                                                                 : automation::automation_webhooks::receive;
  try {
    const std::string& raw = request.read_body(65'536);
    return json(202, receive(sessions_of(handler).automation, wid, request.headers, raw));
  } catch (const UserError&) {
  } catch (const NotFound&) {
  } catch (const Json::exception&) {
  }
  return error(403, webhook_refused);
}

// A sender's read of its event's status or published result with the token of that
// read. Every refusal is the same 403.
http::Response receipt(const Handler& handler, const http::Request& request, const std::string& path) {
  constexpr const char* status_prefix = "/api/webhook-status/";
  const auto parts = path_parts(path);
  try {
    if (parts.size() != 5) throw UserError(automation::webhook_receipts::UNAVAILABLE);
    auto& automation = sessions_of(handler).automation;
    const auto token = bearer_token(request);
    return json(200, path.starts_with(status_prefix)
                         ? automation::webhook_receipts::read(automation, parts[3], parts[4], token)
                         : automation::webhook_receipts::public_result(automation, parts[3], parts[4], token));
  } catch (const UserError&) {
  } catch (const NotFound&) {
  }
  return error(403, automation::webhook_receipts::UNAVAILABLE);
}

http::Response static_file(const http::Request& request) {
  // Refused before any look-up: a NUL would cut the name short for the system.
  if (http::has_control_character(request.target)) return http::error_page(404, "File not found");
  auto production = PRODUCTION();
  if (!platform::files::within(http::translate_path(production, request.target), production))
    return error(403, "Path unavailable.");
  return http::serve_file(request, production);
}

// The answer of the sign-in gate to a request that is not signed in; none when it is.
std::optional<http::Response> sign_in_gate(const Handler& handler, const http::Request& request,
                                           const std::string& path) {
  if (signed_in(handler, request)) return std::nullopt;
  if (path.starts_with("/api/")) return error(401, std::string(sign_in_required));
  http::Response redirect;
  redirect.status = 302;
  redirect.headers.add("Location", "/login?next=" + http::percent_encode(request.target));
  return redirect;
}

}  // namespace

http::Response json(int status, const Json& value) {
  http::Response answer;
  answer.status = status;
  answer.body = platform::json_text(value);
  answer.headers.add("Content-Type", "application/json");
  answer.headers.add("Content-Length", std::to_string(answer.body.size()));
  return answer;
}

http::Response answering(Answered answered, const std::function<http::Response()>& route) {
  const bool actions = answered == Answered::actions;
  // The action routes put their own words before the system's; the read routes show it bare.
  const std::string folder = actions ? "The project folder or file is unavailable: " : "";
  try {
    return route();
  } catch (const NotFound& failure) {
    if (!actions) throw;
    return error(404, failure.sentence);
  } catch (const Json::out_of_range& failure) {
    // A body or stored document without a member the route reads: a missing record named by its key.
    const auto key = missing_key(failure);
    if (!actions || !key) throw;
    return error(404, *key);
  } catch (const UserError& failure) {
    return error(409, failure.sentence);
  } catch (const Json::type_error&) {
    if (answered == Answered::value_and_system) throw;
    return error(409, "A value in the request or in the stored data has the wrong type.");
  } catch (const Unavailable& failure) {
    if (!actions) throw;
    return error(503, failure.sentence);
  } catch (const FolderUnavailable& failure) {
    return error(409, folder + failure.sentence);
  } catch (const std::filesystem::filesystem_error& failure) {
    return error(409, folder + platform::files::describe(failure));
  } catch (const Refused& failure) {
    return error(failure.status, failure.sentence);
  }
}

std::optional<std::string> Query::first(std::string_view name) const {
  for (const auto& [key, value] : fields_)
    if (key == name) return value;
  return std::nullopt;
}

bool Query::only_one(std::string_view name) const {
  std::size_t count = 0;
  bool one = false;
  for (const auto& [key, value] : fields_) {
    if (key != name) continue;
    ++count;
    one = value == "1";
  }
  return count == 1 && one;
}

long long whole_number(const std::string& value) {
  const auto text = std::string(platform::text::trim(value));
  long long number = 0;
  std::size_t used = 0;
  try {
    number = std::stoll(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // stoll also skips leading white space of its own and accepts a lone sign: neither passes.
  if (text.empty() || used != text.size()) throw UserError("Expected a whole number instead of \"" + text + "\".");
  return number;
}

std::vector<std::string> path_parts(const std::string& path) {
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const auto slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

std::optional<std::string> connected_path(const Handler& handler) {
  const auto config = project::configuration(handler.runner);
  if (!config || config->empty()) return std::nullopt;
  return (*config)["path"].get<std::string>();
}

void sync_team(const Handler& handler, const std::string& project) {
  const Json team = team::registry(handler.runner, Json{{"path", project}});
  vault::sync_principals(project, team.is_object() ? team.value("agents", Json::array()) : Json::array());
}

http::Response unbuilt(std::string_view sentence) { return error(503, std::string(sentence)); }

SessionStack& sessions_of(const Handler& handler) {
  if (!handler.sessions) throw Unavailable("Agent sessions are not available yet.");
  return *handler.sessions;
}

bool allowed_host(const Handler& handler, const http::Request& request) {
  auto host = request.headers.get("Host");
  if (!host) return false;
  auto port = std::to_string(handler.port);
  if (*host == "127.0.0.1:" + port || *host == "localhost:" + port) return true;
  auto* access = handler.runner.access;
  if (!access || !access->origin() || access->origin()->empty()) return false;
  auto origin = http::split_url(*access->origin());
  return *host == origin.netloc;
}

std::string route_path(std::string_view target, bool decode) {
  auto path = std::string(target.substr(0, target.find_first_of("?#")));
  if (path.starts_with("//")) {
    auto slash = path.find('/', 2);
    path = slash == std::string::npos ? "" : path.substr(slash);
  }
  auto last_slash = path.rfind('/');
  auto parameters = path.find(';', last_slash == std::string::npos ? 0 : last_slash);
  if (parameters != std::string::npos) path.erase(parameters);
  return decode ? platform::files::utf8_replace_invalid(http::percent_decode(path)) : path;
}

http::Response do_GET(const Handler& handler, http::Request& request) {
  if (!allowed_host(handler, request)) return error(403, "Unknown local host.");
  auto path = route_path(request.target, true);
  if (path.starts_with("/api/webhook-status/") || path.starts_with("/api/webhook-result/"))
    return receipt(handler, request, path);
  if (path == "/login") {
    http::Response page;
    page.body = std::string(LOGIN);
    page.headers.add("Content-Type", "text/html; charset=utf-8");
    page.headers.add("Content-Length", std::to_string(page.body.size()));
    return page;
  }
  if (auto refused = sign_in_gate(handler, request, path)) return *refused;
  // Each route answers the failures its own rules name; any other leaves the request unanswered.
  for (const auto& entry : get_routes())
    if (entry.match == GetEntry::exact ? path == entry.path : path.starts_with(entry.path))
      return entry.route(handler, request, path);
  if (path.starts_with("/api/")) return error(404, "Unknown API route.");
  return static_file(request);
}

// The answer of a POST that ends before its body is read: the gates in their order,
// then a path without a route, which is answered without reading a byte of its body
// (after the sign-in gate, for the paths that have one). None when the body is read.
std::optional<http::Response> before_body(const Handler& handler, const http::Request& request,
                                          const std::string& path) {
  if (!allowed_host(handler, request)) return error(403, "Unknown local host.");
  if (webhook_path(path)) return webhook_gate(request, path);
  if (!allowed_origin(handler, request)) return error(403, "Open Quorvel on this local server to run checks.");
  if (!json_content(request)) return error(415, "JSON required.");
  auto length = declared_length(request);
  if (!length) return error(409, "The request's Content-Length is not a whole number.");
  if (*length <= 0 || static_cast<std::size_t>(*length) >= size_limit(path)) return error(413, "Request too large.");
  // Sign-in comes before the body, so that no one who is not signed in makes the
  // service read or parse a byte of it.
  if (path == "/api/login" || path == "/api/logout" || agent_route(path)) return std::nullopt;
  if (!signed_in(handler, request)) return error(401, std::string(sign_in_required));
  if (post_route(path)) return std::nullopt;
  return error(404, "Unknown action.");
}

http::Response do_POST(const Handler& handler, http::Request& request) {
  auto path = route_path(request.target, false);
  if (auto answer = before_body(handler, request, path)) return *answer;
  if (webhook_path(path)) return webhook(handler, request, path);
  return answering(Answered::actions, [&] { return action(handler, request, path); });
}

// HEAD reaches only the static files, through the gates a GET passes before them; the
// server sends the answer without its body.
http::Response do_HEAD(const Handler& handler, http::Request& request) {
  if (!allowed_host(handler, request)) return error(403, "Unknown local host.");
  if (auto refused = sign_in_gate(handler, request, route_path(request.target, true))) return *refused;
  return static_file(request);
}

namespace {

// The route a request reached, by its table entry (a fixed text, never a value of the
// request, which may carry a token): "POST /api/project/tasks/", "GET static files".
std::string route_name(const http::Request& request) {
  const std::string method = request.method + " ";
  if (request.method == "POST") {
    const auto path = route_path(request.target, false);
    if (const auto* entry = agent_route(path)) return method + std::string(entry->path);
    if (const auto* entry = post_route(path)) return method + std::string(entry->path);
    if (webhook_path(path)) return method + path.substr(0, path.find('/', 5) + 1);
    return method + "(no route)";
  }
  const auto path = route_path(request.target, true);
  for (const auto& entry : get_routes())
    if (entry.match == GetEntry::exact ? path == entry.path : path.starts_with(entry.path))
      return method + std::string(entry.path);
  return method + "static files";
}

bool busy_database(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const platform::sqlite::Error& database) {
    return platform::sqlite::busy(database);
  } catch (...) {
    return false;
  }
}

// The readable name of an exception's type ("std::length_error").
std::string type_name(const std::exception& failure) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(typeid(failure).name(), nullptr, nullptr, &status),
                                                   &std::free);
  return status == 0 && name ? name.get() : typeid(failure).name();
}

// What kind of failure escaped a route, in words that hold no data of the request.
std::string failure_kind(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const platform::sqlite::Error& database) {
    return "a database error (" + platform::sqlite::code_text(database.code) + ")";
  } catch (const Json::exception& json) {
    return "a JSON error (" + std::to_string(json.id) + ")";
  } catch (const std::bad_alloc&) {
    return "a lack of memory";
  } catch (const std::exception& other) {
    return "an unexpected " + type_name(other);
  } catch (...) {
    return "a failure that is no exception";
  }
}

http::Response dispatch(const Handler& handler, http::Request& request) {
  if (request.method == "POST") return do_POST(handler, request);
  if (request.method == "HEAD") return do_HEAD(handler, request);
  return do_GET(handler, request);
}

}  // namespace

http::Response handle(const Handler& handler, http::Request& request) {
  try {
    return dispatch(handler, request);
  } catch (...) {
    const auto failure = std::current_exception();
    // Another process held the database past the busy time-out: a passing condition,
    // answered as a failure of the service, like any other it maps.
    if (busy_database(failure)) return error(503, "The database is busy. Try again in a moment.");
    std::cerr << "quorvel: " << route_name(request) << " failed with " << failure_kind(failure) << "." << std::endl;
    throw;
  }
}

bool slow(const http::Request& request) {
  if (request.method != "GET") return false;
  const auto path = route_path(request.target, true);
  return path == "/api/trace-stream" || path == "/api/setup-readiness" || path == "/api/project-protection" ||
         path == "/api/sandbox" || path == "/api/agent-processes" || path.starts_with("/api/backups/");
}

http::ServerOptions server_options(const std::shared_ptr<Handler>& handler) {
  http::ServerOptions options;
  options.closing_headers = {{"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-store"}};
  options.read_ahead = [handler](const http::Request& request) { return reads_body(*handler, request); };
  options.slow = slow;
  return options;
}

bool reads_body(const Handler& handler, const http::Request& request) {
  if (request.method != "POST") return false;
  const auto path = route_path(request.target, false);
  // An agent callback's body is read only once its token is proven, on the handler's thread.
  return !agent_route(path) && !before_body(handler, request, path);
}

}  // namespace quorvel::app
