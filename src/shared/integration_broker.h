#pragma once
// Owner-approved agent requests to outside REST services.
//
// An agent names one exact request; the owner approves it in Ask me; the service
// sends it once with the credential added in a header, through a client with no
// proxy, no redirects and no cookies, and hands back a bounded receipt from which
// every written form of the credential is removed. Requests are remembered per
// (session, command id) in agent-sessions.sqlite3, so an approved request is sent
// at most once and a request in flight at a stop is never sent again.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "platform/json.h"

namespace quorvel::service {
class Runner;
}
namespace quorvel::platform::sqlite {
class Connection;
}

namespace quorvel::shared {

// The largest request body and the largest response body kept, in bytes.
inline constexpr std::size_t LIMIT = 262144;

// The normalised parts of valid request arguments.
struct Checked {
  std::string command_id;  // canonical lower-case hyphenated UUID
  std::string method;
  Json headers;            // an object, entries as given
  std::string body;
};

// Checks request arguments ({configVersion, serviceId, commandId, method, headers,
// body, path}) field by field; refuses with UserError at the first fault.
Checked validate(const Json& args);

// `text` with the credential replaced by "[credential redacted]" in its plain,
// percent-encoded, JSON-escaped and Base64 forms, longest first; then wherever the text,
// read through JSON string escapes or percent escapes (either case, "+" for a space),
// spells it. Base64 counts padded or not, with either alphabet.
std::string redact(const std::string& text, const std::string& secret);

// Sends exactly one request to `service` (a registry record) and returns its receipt:
// {status: "completed", httpStatus, body, redirectBlocked | truncated} or the
// "uncertain" receipt for every failure after validation. `timeout` bounds the whole
// exchange. Throws only the refusals of `validate`.
Json perform(service::Runner& runner, const std::string& project, const Json& service, const Json& args,
             std::chrono::seconds timeout = std::chrono::seconds(30), bool status_only = false);

// Creates the request table if missing and turns every `executing` row `uncertain`.
// Runs inside the caller's transaction on agent-sessions.sqlite3; commits nothing.
void setup(platform::sqlite::Connection& db);

// What the agent tools need of the session manager and the floors above: the service
// context, one transaction on agent-sessions.sqlite3 under the manager's lock, a fresh
// read of a session row (with `status` and `controls`) refusing an unknown id, the
// per-session tool block (UserError when the session's `controls` block `tool`), and
// the record of an owner decision `aid` asked of session `row`, in the caller's
// transaction.
struct Hub {
  service::Runner& runner;
  std::function<void(const std::function<void(platform::sqlite::Connection&)>&)> db;
  std::function<Json(const std::string& id)> session;
  std::function<void(const Json& controls, const std::string& tool)> check_tool;
  std::function<void(platform::sqlite::Connection& db, const Json& row, const std::string& aid)> record_decision;
};

// The agent tools "integrations" (the services the session's agent may use and the
// registry version) and "integration_request" (one exact request: approval first,
// then sent once by the identical call). `row` is the calling session's row with
// `id`, `project`, `agent` and `active_message`.
Json tool(Hub& manager, const Json& row, const std::string& name, const Json& args);

}  // namespace quorvel::shared
