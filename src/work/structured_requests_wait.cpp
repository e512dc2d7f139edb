// The ends of a request: the caller's wait with its supervision, turn stops and aborts.
#include <cstdio>

#include "hub/agent_observability.h"
#include "hub/agent_sessions.h"
#include "platform/errors.h"
#include "platform/sqlite.h"
#include "platform/text.h"
#include "work/structured_requests.h"

namespace quorvel::work {

namespace sqlite = platform::sqlite;
using hub::field;

namespace {

// In seconds, like the two timeouts of wait.
constexpr double CAPTURE_INTERVAL = 5;
constexpr std::int64_t PARSER_FAILURES = 3;
constexpr std::size_t DETAIL_LIMIT = 1200;

constexpr const char* CANCELLED = "You cancelled this project task. Saved drafts are preserved.";
constexpr const char* INSPECT = "Inspect the stopped structured request before retrying.";
constexpr const char* REJECTED =
    "Three proposal submissions were rejected by the provider JSON parser. This attempt was stopped to avoid further "
    "repeated generation. Saved proposal chunks and the previous review copy are retained. Recover with smaller file "
    "chunks or focused edits; unfinished work is not approved.";
constexpr const char* UNCONFIRMED = "Delivery or completion is unconfirmed. Inspect the saved agent history before retrying.";
constexpr const char* CONNECTING =
    "The agent could not finish connecting. Open its terminal to check sign-in or startup messages, then retry this "
    "saved task.";
constexpr const char* OCCUPIED =
    "This task could not start because its agent is occupied. Recover this task to retry; no work time was charged.";
constexpr const char* NO_RESULT = "The agent stopped without a confirmed structured result.";

// A session that is still closing counts as closed: wait gives up on it and abort sends it no
// cancel.
bool closed(const std::string& status) { return status == "closed" || status == "interrupted" || status == "closing"; }

// "The agent reached its <minutes>-minute operation limit. ..." with the minutes in the
// general number form of six significant digits (30, 1.5, 1.66667, 1e+06).
std::string over_time(double timeout) {
  // %g needs at most 13 characters for a finite number, so the buffer has room to spare.
  char minutes[32];
  std::snprintf(minutes, sizeof minutes, "%g", timeout / 60);
  return std::string("The agent reached its ") + minutes +
         "-minute operation limit. Saved history is retained; unfinished checks are not passed. Recover this task to "
         "continue from it.";
}

}  // namespace

// Each round reads the saved state afresh. The supervision branches call abort and then continue
// instead of throwing, so the next round leaves through the saved status. If the request completed
// just before, abort changes nothing and that round returns the result.
std::pair<Json, std::string> StructuredRequests::wait(const std::string& request_id,
                                                      const std::function<void()>& cancel_check, double timeout,
                                                      double queue_timeout) {
  // Counted from this call, not from the creation of the request, so a new wait starts its queue
  // time again.
  const double queued = monotonic();
  std::optional<double> working;
  double captured = 0;
  for (;;) {
    try {
      // The callback signals cancellation by throwing; the request is ended first, then the same
      // exception goes on to the caller.
      cancel_check();
    } catch (...) {
      abort(request_id, CANCELLED);
      throw;
    }
    auto request = get(request_id);
    auto status = field(request, "status");
    if (status == "completed") return {platform::parse_json(field(request, "result")), field(request, "session_id")};
    if (terminal(status)) {
      auto error = field(request, "error");
      throw RequestStopped(error.empty() ? INSPECT : error);
    }
    auto sid = field(request, "session_id");
    auto session = sessions.session(sid);
    double now = monotonic();
    // Parser failures are counted only in these rounds, so the third one may be noticed up to an
    // interval late.
    if (now - captured > CAPTURE_INTERVAL) {
      captured = now;
      auto hook = sessions.db([&](sqlite::Connection& c) {
        return c.query_one("SELECT body FROM events WHERE session_id=? AND kind='hook' ORDER BY seq DESC LIMIT 1", {sid});
      });
      if (hook) observability.capture(session, platform::parse_json(hook->text("body")));
      auto failures = sessions.db([&](sqlite::Connection& c) {
        return c.query_one("SELECT COUNT(*) AS n FROM structured_failures WHERE request_id=?", {request_id})->integer("n");
      });
      if (failures >= PARSER_FAILURES) {
        abort(request_id, REJECTED, "needs_attention");
        continue;
      }
    }
    // The queue message shares its ID with the request. A missing row neither stops the request
    // nor starts its work time.
    auto message = sessions.db([&](sqlite::Connection& c) {
      auto row = c.query_one("SELECT status FROM messages WHERE id=?", {request_id});
      return row ? std::optional<std::string>(row->text("status")) : std::nullopt;
    });
    if (sessions.stop.is_set() || closed(field(session, "status")) ||
        (message && (*message == "uncertain" || *message == "cancelled"))) {
      abort(request_id, UNCONFIRMED, "needs_attention");
      continue;
    }
    // Work time starts at the first round that sees the delivery and is set once. Queued at 100
    // and seen delivered at 160, a request with a timeout of 1800 is stopped after 1960, not 1900.
    if (message == "delivered" && !working) working = now;
    if (!working && now - queued > queue_timeout) {
      abort(request_id, field(session, "status") == "starting" ? CONNECTING : OCCUPIED, "needs_attention");
      continue;
    }
    if (working && now - *working > timeout) {
      abort(request_id, over_time(timeout), "needs_attention");
      continue;
    }
    sessions.stop.wait(pause);
  }
}

// A turn's end completes the request only if a result was saved before (`reporting`) and the turn
// did not fail; otherwise the request fails with the given detail or NO_RESULT.
void StructuredRequests::stopped(const Json& row, bool failed, const std::optional<std::string>& detail) {
  auto request = active(row);
  if (!request || terminal(field(*request, "status"))) return;
  bool completed = !failed && field(*request, "status") == "reporting";
  std::string error(platform::text::code_point_prefix(detail && !detail->empty() ? *detail : NO_RESULT, DETAIL_LIMIT));
  sessions.db([&](sqlite::Connection& c) {
    // The status condition is repeated in the statement because the request may have reached an
    // end after `active` read it; that first end is kept.
    c.run("UPDATE structured_requests SET status=?,error=?,updated=? WHERE id=? AND status NOT IN "
          "('completed','failed','cancelled','needs_attention')",
          {completed ? "completed" : "failed", completed ? std::optional<std::string>() : error, sessions.now(),
           field(*request, "id")});
  });
}

// The first end of a request stands, so a second abort does nothing. The status and the queued
// message change under the session lock, while the cancel goes out after it is released.
void StructuredRequests::abort(const std::string& request_id, const std::string& detail, const std::string& status) {
  std::string sid;
  {
    std::lock_guard guard(sessions.lock);
    auto request = get(request_id);
    if (terminal(field(request, "status"))) return;
    sid = field(request, "session_id");
    sessions.db([&](sqlite::Connection& c) {
      c.run("UPDATE structured_requests SET status=?,error=?,updated=? WHERE id=?",
            {status, detail, sessions.now(), request_id});
      // Only a message still queued can be withdrawn here; a turn already running is ended by the
      // control below.
      c.run("UPDATE messages SET status='cancelled' WHERE id=? AND status='queued'", {request_id});
    });
  }
  auto session = sessions.session(sid);
  // Without this comparison the cancel could hit a turn that the session has since begun for
  // another message.
  if (field(session, "active_message") == request_id && !closed(field(session, "status")))
    sessions.control(sid, "cancel");
}

}  // namespace quorvel::work
