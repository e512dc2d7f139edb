#pragma once
// The request handler: the gates every request passes (host, origin, content type,
// size, sign-in), the GET and POST route tables behind them, and the one place
// where failures become HTTP answers.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include "hub/agent_traces.h"
#include "platform/http.h"
#include "platform/json.h"
#include "team/orchestrator.h"

namespace quorvel::service {
class Runner;
class Store;
}  // namespace quorvel::service
namespace quorvel::app {

class SessionStack;

using service::Runner;
using service::Store;

struct Handler {
  Store& store;
  Runner& runner;
  std::filesystem::path data;
  int port;
  // Asks the main listener to stop serving (the owner's shutdown action).
  std::function<void()> stop_serving;
  // Turns for the large bodies (over a mebibyte) parsed and handled at once: a parsed
  // body takes many times its size in memory, so only two are held at a time.
  std::shared_ptr<std::counting_semaphore<>> large_bodies = std::make_shared<std::counting_semaphore<>>(2);
  // The session side, once start-up has built it.
  SessionStack* sessions = nullptr;
  // The answer of "/api/trace-stream" (hub::agent_traces::stream); tests stand a stream of their own here.
  std::function<platform::http::Response(hub::AgentSessions&, const std::string&, long long,
                                         const std::optional<std::string>&, const std::optional<std::string>&)>
      trace_stream = hub::agent_traces::stream;
};

// One complete JSON answer in the compact form with \u escapes, with Content-Type and Content-Length.
platform::http::Response json(int status, const Json& value);

// Every answer of the main listener.
platform::http::Response handle(const Handler& handler, platform::http::Request& request);

// Whether a request may hold its handler long: the set-up check list and the
// protection view (5 s), the sandbox view (8 s), the process observation (2 s) and
// backup archives of any size; and the trace stream, whose steps (ten a second for
// each open stream) read the database. The listener answers them on a pool of their own.
bool slow(const platform::http::Request& request);

// The options of the main listener: the closing headers of every answer, bodies read
// ahead once their request passes the gates before them, and the slow requests apart.
platform::http::ServerOptions server_options(const std::shared_ptr<Handler>& handler);

// Whether handle() will read this request's body, decided from its head alone: true
// when the request passes every gate that comes before its body.
bool reads_body(const Handler& handler, const platform::http::Request& request);

// The failures a route answers with its JSON error. Every other failure is left
// unanswered: the connection is closed and one line goes to standard error.
enum class Answered {
  actions,                // missing record 404 (a missing member by its key), value and type 409,
                          // internal 503, file system 409 after "The project folder or file is unavailable: "
  value_and_system,       // value and file-system failures 409, the system's text bare
  value_type_and_system,  // as value_and_system, and JSON values of the wrong type 409
};

// Runs `route`, answering its failures of the kinds `answered` names (and a Refused
// with its own status); rethrows any other. Library texts are never shown.
platform::http::Response answering(Answered answered, const std::function<platform::http::Response()>& route);

// The session side (hub core, subsystems, agent road); Unavailable before start-up has built it.
SessionStack& sessions_of(const Handler& handler);

// The host allow-list: "127.0.0.1:<port>", "localhost:<port>" and the public origin's network location.
bool allowed_host(const Handler& handler, const platform::http::Request& request);

// The path of a request target that routes compare: authority, ";" parameters, query and
// fragment dropped; percent-decoded when `decode` (invalid UTF-8 becomes U+FFFD).
std::string route_path(std::string_view target, bool decode);

// A route of the read table: the route path is already computed and gated.
using GetRoute = std::function<platform::http::Response(const Handler&, platform::http::Request&, const std::string&)>;
// A route of the action table: the path and the parsed body object.
using PostRoute = std::function<platform::http::Response(const Handler&, const std::string&, const Json&)>;

struct GetEntry {
  enum Match { exact, prefix } match;
  std::string_view path;
  GetRoute route;
};
// A route of the action table that also reads the request's Origin header (none when absent).
using OriginRoute =
    std::function<platform::http::Response(const Handler&, const Json&, const std::optional<std::string>& origin)>;

struct PostEntry {
  enum Match { exact, prefix } match;
  std::string_view path;
  PostRoute route;
  // A prefix route matches only paths that also end with this.
  std::string_view ending = {};
  // When set, answers in place of `route`.
  OriginRoute with_origin = {};
};

// A route of an agent callback: the parsed body and the calling session's bearer
// token, which the component checks in place of the owner's sign-in.
using AgentRoute = std::function<platform::http::Response(const Handler&, const Json&, const std::string& token)>;

struct AgentEntry {
  std::string_view path;
  AgentRoute route;
  // The component's refusal of a token that is no session's, given before the body is read.
  std::string_view identity_refused;
};

// The query of a read route, decoded once: split at "&" only, pieces without "=" or
// with an empty value dropped, "+" as a blank, percent escapes read as UTF-8 with
// invalid sequences replaced; every value of a repeated name kept in order.
class Query {
 public:
  explicit Query(std::string_view query) : fields_(platform::http::parse_query(query)) {}
  // The first value of `name`; none when it is absent.
  std::optional<std::string> first(std::string_view name) const;
  // Whether `name` was given exactly once, with the value "1".
  bool only_one(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A whole number written in decimal with an optional sign and white space around it;
// UserError naming the text otherwise.
long long whole_number(const std::string& text);

// A path split at every "/", empty pieces kept: "/api/x/" gives "", "api", "x", "".
std::vector<std::string> path_parts(const std::string& path);

// The connected project's path (the `path` of its configuration), or none.
std::optional<std::string> connected_path(const Handler& handler);

// Brings the vault's principals of `project` up to date with its team's agents in service.
void sync_team(const Handler& handler, const std::string& project);

// The answer of a route whose subsystem this version does not have: 503 with
// `sentence`, which names the missing feature.
platform::http::Response unbuilt(std::string_view sentence);

// What chief planning asks of the service, with the session side of `sessions` (none
// before start-up has built it: no agent turns, no live request phase).
team::orchestrator::Services planning_services(SessionStack* sessions);

// The route tables, in test order (get_routes.cpp, post_routes.cpp). The agent
// callbacks match whole paths and are asked before the action table.
const std::vector<GetEntry>& get_routes();
const std::vector<PostEntry>& post_routes();
const std::vector<AgentEntry>& agent_routes();

}  // namespace quorvel::app
