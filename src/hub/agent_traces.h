#pragma once
// Correlated public operation events with durable cursors and measured spans: every
// session event but terminal output, and every mission event, leaves one trace event
// of public metadata in the same transaction; turns and tool calls become timed spans.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/http.h"
#include "platform/json.h"
#include "platform/sqlite.h"

namespace quorvel::hub {
class AgentSessions;
}

namespace quorvel::hub::agent_traces {

// The work message that a message continues (the message itself when it continues
// none), read on the caller's connection.
using Original = std::function<std::string(platform::sqlite::Connection&, const std::string&)>;

// Inside the session manager's first database use: creates the trace tables and index.
void setup(platform::sqlite::Connection& db);

// The trace event of one stored session event (`kind`, its `body` text, its `event_seq`
// in the session event log), written at `stamp` on the caller's transaction, and the
// spans it opens or closes. `original`, when set, ties the event's message to the
// mission step of the work it continues. Nothing for terminal output or a session
// without a row; a database failure propagates, so the event itself is not stored.
void capture(platform::sqlite::Connection& db, const std::string& sid, const std::string& kind,
             const std::string& body, std::int64_t event_seq, const std::string& stamp = "",
             const Original& original = nullptr);

// Opens span `id` of session `row` at `stamp`; a span of that id, in any status, stays as it is.
void span(platform::sqlite::Connection& db, const Json& row, const std::optional<std::string>& message,
          const std::optional<std::string>& mid, const std::optional<std::string>& step, const std::string& id,
          const std::string& kind, const Json& name, const std::string& stamp);

// Closes the open span `id` at `stamp` with `status` and its duration; any other span
// (finished, interrupted, missing) stays as it is.
void finish(platform::sqlite::Connection& db, const std::string& id, const std::string& stamp, const std::string& status);

// The trace of one mission event (`kind`, `body`) of mission `mid`, on the caller's
// transaction; nothing when no such mission exists.
void mission(platform::sqlite::Connection& db, const std::string& mid, const std::string& kind, const Json& body);

// One page of the trace log of `project` after cursor `after`: at most `limit` events
// in `seq` order, `cursor`, `hasMore`, the 200 newest spans and the usage correlated
// with queued messages, narrowed to session `sid` and mission `mid` when given. Refuses
// (UserError) a negative cursor or a page size outside 1 to 500, and a session or
// mission outside the project. Reads only.
Json state(AgentSessions& manager, const std::string& project, long long after = 0, long long limit = 200,
           const std::optional<std::string>& sid = std::nullopt, const std::optional<std::string>& mid = std::nullopt);

// The answer of the trace event stream of `project` from cursor `after`, filtered by
// session `sid` and mission `mid`: server-sent events for about 25 s, a page a second,
// made by the answer's steps (Response::step), so that an open stream holds no thread;
// it ends within a second of the manager's stop or the listener's close. The first page
// is read before the answer is returned, so that its refusals (UserError) come before
// anything is written.
platform::http::Response stream(AgentSessions& manager, const std::string& project, long long after,
                                const std::optional<std::string>& sid, const std::optional<std::string>& mid);

}  // namespace quorvel::hub::agent_traces
