/*
 * Holds the table of action routes and the shutdown action, which refuses while a run or an agent
 * turn is active.
 */
#include "service/routes.h"


#include "platform/errors.h"
#include "service/runner.h"
#include "service/store.h"
#include "sessions/agent_sessions.h"
#include "shared/service_integrations.h"

namespace quorvel::service {

namespace http = platform::http;

namespace {

http::Response shutdown(const Handler& handler, const std::string&, const Json&) {
  for (const auto& run : handler.store.snapshot()["runs"])
    if (run["status"].is_string() && active_status(run["status"].get<std::string>()))
      throw UserError("Stop active project work before shutting down.");
  // Without an agent session object there are no turns to wait for, and this test passes.
  if (handler.runner.agent_sessions && handler.runner.agent_sessions->busy())
    throw UserError("Finish or cancel active agent turns before shutting down.");
  auto answer = json(200, Json{{"stopping", true}});
  // Stopping is attached to the answer instead of being called here, so the handler can still
  // return its response.
  answer.after_send = handler.stop_serving;
  return answer;
}

}  // namespace

// The action routes, in test order: the first entry whose path matches answers.
const std::vector<PostEntry>& post_routes() {
  static const std::vector<PostEntry> routes = {
      {PostEntry::exact, "/api/service-integrations",
       [](const Handler& handler, const std::string&, const Json& body) {
         // The project check is evaluated as an argument, so a changed project throws before the
         // action starts.
         return json(200, shared::action(handler.runner, connected_project(handler.runner, body), body));
       }},
      {PostEntry::exact, "/api/service/shutdown", shutdown},
  };
  return routes;
}

}  // namespace quorvel::service
