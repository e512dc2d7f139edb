#pragma once
// Structured requests: one typed JSON result asked of an agent on its persistent
// session. A request is a row of `structured_requests` in the session database and one
// queued message whose id is the request id and whose source is "structured:<id>". The
// agent reads the task through `task_context`, may stage proposal files in chunks and
// exact-text patches, and reports through `structured_result`; the result is checked
// against the request's result schema (work/result_schema.h) and saved as `reporting`;
// the end of the agent's turn makes it `completed` (or `failed`); the caller's `wait`
// returns it.
//
// Statuses: queued -> running (the dispatch loop delivers the message) -> reporting
// (a result was accepted) -> completed; `failed`, `cancelled` and `needs_attention` end
// a request early; the statuses of TERMINAL never change again. After a restart every
// unfinished request is `needs_attention` and its still-queued message `cancelled`.
//
// Every database use goes through the session manager's `db`; nothing here keeps a
// thread or a lock of its own.
#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "platform/json.h"
#include "work/result_schema.h"

namespace quorvel::hub {
class AgentSessions;
class Observability;
}  // namespace quorvel::hub

namespace quorvel::work {

// The tools a turn may use while its active message is a structured request (no file,
// shell or outside effects): the tool and hook gates confine such turns to them.
inline constexpr std::array<std::string_view, 14> READ_TOOLS = {
    "team",         "vault_read", "task_context", "vault_write",       "operation_context", "documents",  "recall",
    "integrations", "skills",     "ask_owner",    "structured_result", "generate_image",    "knowledge", "artifact_read"};

// The statuses that end a request; a request in one of them never changes again.
inline constexpr std::array<std::string_view, 4> TERMINAL = {"completed", "failed", "needs_attention", "cancelled"};

// Whether `status` is one of TERMINAL.
bool terminal(std::string_view status);

// A request that ended without completing, as `wait` reports it; what() is the
// request's stored sentence. Deliberately not a UserError: the caller's work failed.
struct RequestStopped : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class StructuredRequests {
 public:
  // Creates the four request tables and applies the restart rule, in one transaction:
  // unfinished requests become `needs_attention` ("Service restarted before the result
  // and provider stop were both confirmed.", `updated` kept) and the queued messages of
  // every `needs_attention` request become `cancelled`. `sessions` must outlive this.
  // Token use read while a request waits goes to `observability`.
  StructuredRequests(hub::AgentSessions& sessions, hub::Observability& observability);

  // The request row, every column by name. UserError "This structured request is
  // unavailable." for an unknown id.
  Json get(const std::string& request_id);

  // The request that the session `row` (`id`, `active_message`) is answering: the row
  // whose id is the active message and whose session is this one, whatever its status;
  // none without an active message or such a request.
  std::optional<Json> active(const Json& row);

  // The staged files of a request in byte order of their paths: `path` and `content`,
  // or with `summary` `path`, `characters` (code points) and `sha256` of the content.
  // Empty for an unknown request.
  Json parts(const std::string& request_id, bool summary = false);

  // Copies into the new request `request_id` the staged files of `agent`'s newest request
  // of the run that run `rid` retries (project.json `retryOf`), when `schema` asks for
  // `files` and both runs' candidate copies hold the same files; a file the new request
  // has already staged is kept. A missing or unreadable run folder, retry id or candidate
  // copy copies nothing and writes one line to standard error; database failures pass on.
  void restore_parts(const std::string& request_id, const std::string& rid, const std::string& agent,
                     const Json& schema);

  // Asks `agent` in `project` for a result of shape `schema` within run `rid` (a UUID),
  // and returns the request row. The request id is the name-based UUID of `rid` and the
  // digest of agent, prompt and schema, so a repeat returns the saved row, whatever its
  // status, and queues nothing; `context` is stored after the prompt but is not part of
  // the identity. Opens or reuses the agent's persistent session and queues the request's
  // message on it, then journals "Queued structured project operation". Refusals
  // (UserError): "The proposal context exceeds 3 MB." (prompt over 3,000,000 bytes);
  // "This saved request belongs to different work."; "Reopen this agent session to enable
  // project proposals; its current tools predate this capability."; the session
  // manager's own. A message that cannot be queued leaves the row `needs_attention` with
  // "The request could not be queued." and passes the queue's refusal on.
  Json submit(const std::string& project, const std::string& agent, const std::string& rid, const std::string& prompt,
              const Json& schema, const std::string& context = "");

  // One `stageFile` (a chunk of at most 8,000 characters at `offset`) or `patchFile` (an
  // exact-text `find`/`replace` with a unique `editId`) of `args` for the request row
  // `request`; idempotent (a repeat answers `duplicate`). Writes only the session database.
  // Refusals are agent-facing UserError sentences.
  Json stage(const Json& request, const Json& args);

  // The agent tools `task_context` (`name` equal to it) and `structured_result` (any
  // other name) of the session `row` with the tool's `args`. Only the request that is the
  // session's active message is served. Refusals are agent-facing UserError sentences.
  Json tool(const Json& row, const std::string& name, const Json& args);

  // Blocks until the request ends and returns its result and session id. Each pass calls
  // `cancel_check` first: when it throws, the request is aborted (`cancelled`) and the
  // same exception passes on. Stops the request as `needs_attention` when delivery is in
  // doubt (service stopping, session closed, message cancelled or uncertain), when it is
  // not delivered within `queue_timeout` seconds of the call, when it runs more than
  // `timeout` seconds after delivery, or after three results the provider could not
  // parse. Throws RequestStopped with the stored sentence for any end but `completed`,
  // UserError for an unknown id. Pauses on the session manager's stop event, never a sleep.
  std::pair<Json, std::string> wait(const std::string& request_id, const std::function<void()>& cancel_check,
                                    double timeout = 1800, double queue_timeout = 300);

  // The session `row`'s turn ended: its unfinished active request becomes `completed`
  // when a result was accepted and the turn did not fail, else `failed` with the first
  // 1,200 characters of `detail` (or "The agent stopped without a confirmed structured
  // result."). A request already ended is left alone. Safe inside an open `db` use.
  void stopped(const Json& row, bool failed = false, const std::optional<std::string>& detail = std::nullopt);

  // Ends an unfinished request with `status` (`cancelled` or `needs_attention`) and the
  // sentence `detail`, cancels its message while still queued and, when the agent is
  // working on it, interrupts the session's turn. A request already ended is left alone.
  // UserError for an unknown id.
  void abort(const std::string& request_id, const std::string& detail, const std::string& status = "cancelled");

  hub::AgentSessions& sessions;
  hub::Observability& observability;
  // The monotonic clock of `wait`, in seconds; tests stand a clock of their own here.
  std::function<double()> monotonic;
  // The pause between two passes of `wait`, spent waiting on the manager's stop event.
  std::chrono::milliseconds pause{200};
};

}  // namespace quorvel::work
