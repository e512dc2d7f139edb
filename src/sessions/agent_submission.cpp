/*
 * Delivers claimed messages to running agents and follows each one through a receipt row. `send`
 * stores the receipt before any input, then either hands the text to the session's API worker or
 * pastes it and polls the saved terminal events until the echo appears. `observed` marks the
 * receipt once the agent reports the prompt, which can happen before `send` has finished, so both
 * updates are written to work in either order. `check` picks up receipts that stay unreported and
 * closes their sessions. `setup` has to run first, since the others rely on its table.
 */
#include "sessions/agent_submission.h"

#include <chrono>
#include <vector>

#include "platform/errors.h"
#include "platform/text.h"
#include "sessions/agent_road.h"
#include "workers/founder_delivery.h"

namespace quorvel::sessions::agent_submission {

namespace {

constexpr std::size_t TAIL = 100;
constexpr int WINDOW = 500;
// The newest terminal output kept for the echo check: far more than the echo of the
// longest message, its line breaks and colours included.
constexpr std::size_t SHOWN_KEPT = 1 << 20;
constexpr auto POLL = std::chrono::milliseconds(50);

// These providers have no terminal here and are reached through `api_workers`. Any other value,
// the empty one included, is handled as a terminal agent.
bool endpoint(const std::string& provider) { return provider == "gemini" || provider == "api" || provider == "local"; }

// CSI: ESC "[", parameter bytes 0x30-0x3F, intermediate bytes 0x20-0x2F, one final byte 0x40-0x7E.
std::string without_csi(std::string_view text) {
  // "\x1b[31mHi" becomes "Hi". A sequence that is cut off or malformed stays as text, so one split
  // between two terminal events disappears only when both pieces are joined; callers should pass
  // the joined output.
  std::string kept;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      auto j = i + 2;
      while (j < text.size() && text[j] >= 0x30 && text[j] <= 0x3F) ++j;
      while (j < text.size() && text[j] >= 0x20 && text[j] <= 0x2F) ++j;
      if (j < text.size() && text[j] >= 0x40 && text[j] <= 0x7E) {
        i = j + 1;
        continue;
      }
    }
    kept += text[i++];
  }
  return kept;
}

// OSC: ESC "]" up to the first BEL; without one, up to the last ESC "\"; without
// either the sequence stays.
std::string without_osc(std::string_view text) {
  std::string kept;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == ']') {
      auto bell = text.find('\x07', i + 2);
      auto run = text.substr(i + 2, bell == std::string_view::npos ? std::string_view::npos : bell - i - 2);
      if (bell != std::string_view::npos) {
        i = bell + 1;
        continue;
      }
      if (auto close = run.rfind("\x1b\\"); close != std::string_view::npos) {
        // `close` counts from after the two opening bytes, and the terminator is two bytes long,
        // hence both additions.
        i = i + 2 + close + 2;
        continue;
      }
    }
    kept += text[i++];
  }
  return kept;
}

// Characters of the paste as the tool counts them: CR LF and lone CR as one line feed.
std::size_t pasted_length(const std::string& payload) {
  // The pair has to be folded before the lone CR, or each CR LF would count as two. "a\r\nb\rc"
  // becomes "a\nb\nc", which is 5 characters.
  auto folded = platform::text::replace_all(platform::text::replace_all(payload, "\r\n", "\n"), "\r", "\n");
  return platform::text::code_points(folded);
}

// Some tools show a long paste as a short mark instead of its words. For "codex" the mark must
// carry the exact length, as in "[PastedContent1200chars]" for 1200; for other providers a digit
// after the "#" is enough. The marks have no spaces because `visible` has been through `clean`.
bool placeholder(const std::string& provider, const std::string& visible, std::size_t length) {
  if (provider == "codex") return visible.find("[PastedContent" + std::to_string(length) + "chars]") != std::string::npos;
  const std::string mark = "[Pastedtext#";
  for (auto at = visible.find(mark); at != std::string::npos; at = visible.find(mark, at + 1)) {
    auto next = at + mark.size();
    if (next < visible.size() && visible[next] >= '0' && visible[next] <= '9') return true;
  }
  return false;
}

void write(AgentSessions& manager, const std::string& sid, const std::string& data) {
  manager.call("write", {{"sessionId", sid}, {"data", data}});
}

}  // namespace

// A missing profile, or one that is not an object, gives "claude", but a provider that is present
// and not text gives an empty name.
std::string provider_of(const Json& row) {
  auto saved = field(row, "provider_profile");
  auto profile = saved.empty() ? Json::object() : platform::parse_json(saved);
  auto provider = profile.is_object() ? profile.value("provider", Json("claude")) : Json("claude");
  return provider.is_string() ? provider.get<std::string>() : "";
}

void setup(platform::sqlite::Connection& db) {
  db.script(
      "CREATE TABLE IF NOT EXISTS message_submissions(id TEXT PRIMARY KEY, stage TEXT, prepared_at REAL, "
      "submitted_at REAL, observed_at REAL)");
}

std::string clean(std::string_view text, bool osc_first) {
  return platform::text::remove_spaces(osc_first ? without_csi(without_osc(text)) : without_osc(without_csi(text)));
}

std::string last_lines(std::string_view text, std::size_t count) {
  auto plain = without_csi(without_osc(text));
  std::vector<std::string> lines;
  std::string line;
  // CR ends a line just as LF does, so CR LF leaves an empty line, which is dropped here along
  // with blank ones.
  auto keep = [&] {
    auto folded = platform::text::fold_spaces(line);
    if (!folded.empty()) lines.push_back(folded);
    line.clear();
  };
  for (char c : plain) {
    if (c == '\n' || c == '\r') {
      // The cast matters where `char` is signed: without it the bytes of multi-byte UTF-8
      // characters would be negative and be dropped as control characters.
      keep();
    } else if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) {
      line += c;
    }
  }
  // Takes in the text after the last line break, such as a prompt still waiting on its row.
  keep();
  std::string last;
  // With 5 lines and a `count` of 2 this starts at index 3. The comparison keeps the unsigned
  // subtraction from wrapping when there are fewer lines than asked for.
  for (auto i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i)
    last += (last.empty() ? "" : "\n") + lines[i];
  return last;
}

std::string inert(std::string_view payload) {
  // Whole markers go first so that their "[200~" does not stay behind as text. Removing one can
  // join the pieces around it into a new marker: "\x1b[20\x1b[200~0~" leaves "\x1b[200~", and the
  // erase below then takes its ESC.
  auto text = platform::text::replace_all(platform::text::replace_all(payload, PASTE_START, ""), PASTE_END, "");
  std::erase(text, '\x1b');
  return text;
}

std::string payload(AgentSessions& manager, const Json& message) {
  const std::string body = field(message, "body");
  const Json row = manager.session(field(message, "session_id"));
  if (field(message, "source") != "user") return body;
  const std::string context = workers::live_project_context(manager.runner, field(row, "project"));
  manager.event(field(row, "id"), "delivery-context", Json{{"messageId", field(message, "id")}, {"context", context}});
  return context + "\nUSER MESSAGE:\n" + body;
}

void send(AgentSessions& manager, const Json& message, double timeout, double settle) {
  auto sid = field(message, "session_id");
  auto mid = field(message, "id");
  auto row = manager.session(sid);
  auto provider = provider_of(row);
  // A terminal agent's hooks hand it the delivery status as context when the prompt is
  // submitted: its paste carries only the words, which the tool then takes as the request.
  auto text = endpoint(provider) ? payload(manager, message) : field(message, "body");
  // The last event number is taken before the paste, so an older appearance of the same words on
  // the terminal cannot pass for the echo.
  auto after = manager.db([&](sqlite::Connection& c) {
    auto last = c.query_one("SELECT COALESCE(MAX(seq),0) AS seq FROM events WHERE session_id=?", {sid});
    // The id is the primary key and the insert is plain, so a second delivery of the same message
    // fails here, before anything is typed.
    c.run("INSERT INTO message_submissions(id,stage,prepared_at,submitted_at,observed_at) "
          "VALUES(?,'preparing',?,NULL,NULL)",
          {mid, manager.wall()});
    return last->integer("seq");
  });

  if (endpoint(provider)) {
    std::shared_ptr<ApiWorker> worker;
    {
      // The lock covers only the lookup. The copied pointer keeps the worker alive if its entry is
      // removed meanwhile, and a slow send does not hold up other users of the map.
      std::lock_guard guard(manager.workers_lock);
      if (auto found = manager.api_workers.find(sid); found != manager.api_workers.end()) worker = found->second;
    }
    if (!worker) throw UserError("The API conversation is not running. Resume it before sending work.");
    worker->send(text);
    // The stage stays 'preparing' on this path; `observed` or `check` moves it on, and `check`
    // accepts that stage.
    manager.db([&](sqlite::Connection& c) {
      c.run("UPDATE message_submissions SET submitted_at=? WHERE id=?", {manager.wall(), mid});
    });
    return;
  }

  const auto pasted = inert(text);
  write(manager, sid, PASTE_START + pasted + PASTE_END);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  auto clean_payload = clean(pasted);
  auto points = platform::text::code_points(clean_payload);
  // Only the end of the message is looked for: with 250 code points the slice starts at 150, with
  // 30 it is the whole text. Counting code points keeps a multi-byte character from being cut in
  // half.
  auto tail = std::string(platform::text::code_point_slice(clean_payload, points > TAIL ? points - TAIL : 0, TAIL));
  // Counted on the paste with its white space, not on the cleaned copy, since this is compared
  // with the number the tool prints.
  auto length = pasted_length(pasted);
  bool visible = false;
  // The terminal's output since the paste, read on from the last row of each pass: a tool
  // that keeps redrawing its screen can print any number of rows before the echo.
  std::string output;
  while (std::chrono::steady_clock::now() < deadline && !manager.stop.is_set()) {
    manager.db([&](sqlite::Connection& c) {
      auto current = AgentSessions::session(c, sid);
      // Checked in the same database use as the read, so output is never taken for a message that
      // the session no longer works on.
      if (field(current, "active_message") != mid || field(current, "status") != "working")
        throw UserError("Session changed during paste. Inspect the saved input; it was not submitted again.");
      read_terminal(c, sid, after, output);
    });
    // The whole output is cleaned again on each pass, because an escape sequence or the echo
    // itself can be spread over several events.
    auto shown = clean(output);
    // Without the test for an empty tail, a message of nothing but white space would count as
    // shown at once, since an empty string is found in any text.
    if (placeholder(provider, shown, length) || (!tail.empty() && shown.find(tail) != std::string::npos)) {
      visible = true;
      break;
    }
    manager.stop.wait(POLL);
  }
  // Reached on timeout and on service stop alike. No Enter has been sent, so the words may still
  // stand in the tool's input.
  if (!visible)
    throw UserError(
        "The terminal did not confirm the pasted prompt. Inspect its input before continuing; automatic "
        "resubmission is disabled.");
  if (manager.stop.wait(std::chrono::milliseconds(static_cast<long>(settle * 1000))))
    throw UserError("Service stopped before prompt submission.");
  write(manager, sid, "\r");
  // Enter is already out, so the agent may have reported the prompt before this runs. The CASE
  // keeps such a receipt 'acknowledged' instead of setting it back to 'submitted'.
  manager.db([&](sqlite::Connection& c) {
    c.run("UPDATE message_submissions SET stage=CASE WHEN observed_at IS NULL THEN 'submitted' "
          "ELSE 'acknowledged' END, submitted_at=? WHERE id=?",
          {manager.wall(), mid});
  });
}

void read_terminal(platform::sqlite::Connection& db, const std::string& sid, std::int64_t& after, std::string& output) {
  // Rows beyond the limit wait for the next call: 1200 new rows take three calls, of 500, 500 and
  // 200. With no new rows `after` stays as it is.
  for (const auto& piece : db.query("SELECT seq,body FROM events WHERE session_id=? AND kind='terminal' AND seq>? "
                                    "ORDER BY seq LIMIT ?",
                                    {sid, after, WINDOW})) {
    output += piece.text("body");
    after = piece.integer("seq");
  }
  if (output.size() > SHOWN_KEPT) output.erase(0, output.size() - SHOWN_KEPT);
}

void observed(platform::sqlite::Connection& db, const std::string& message, double now) {
  if (message.empty()) return;
  // There is no condition on the stage, so a late report also turns 'needs_attention' into
  // 'acknowledged'. An id without a receipt changes nothing.
  db.run("UPDATE message_submissions SET stage='acknowledged',observed_at=? WHERE id=?", {now, message});
}

void check(AgentSessions& manager, double seconds) {
  auto overdue = manager.db([&](sqlite::Connection& c) {
    // `submission_id` needs its own name because `s.*` already brings the session's `id`. At a
    // clock of 1000 with `seconds` 60, receipts prepared before 940 are chosen.
    return sqlite::rows_json(c.query(
        "SELECT s.*,r.id AS submission_id FROM message_submissions r JOIN messages m ON m.id=r.id "
        "JOIN sessions s ON s.id=m.session_id WHERE r.observed_at IS NULL AND r.stage IN ('preparing','submitted') "
        "AND r.prepared_at<? AND s.status='working' AND s.active_message=r.id",
        {manager.wall() - seconds}));
  });
  for (const auto& row : overdue) {
    auto id = field(row, "submission_id");
    bool flagged = manager.db([&](sqlite::Connection& c) {
      // The agent may have reported since the query above, so the conditions are tested again as
      // part of the update. If no row changes, the message and its session are left alone;
      // otherwise both tables change in one database use.
      if (!c.run("UPDATE message_submissions SET stage='needs_attention' WHERE id=? AND observed_at IS NULL "
                 "AND stage IN ('preparing','submitted')",
                 {id}))
        return false;
      c.run("UPDATE messages SET status='uncertain' WHERE id=?", {id});
      return true;
    });
    if (!flagged) continue;
    manager.control(field(row, "id"), "close");
    manager.event(field(row, "id"), "submission-timeout",
                  Json{{"messageId", id}, {"detail", "Provider start receipt missing; delivery requires inspection."}});
  }
}

}  // namespace quorvel::sessions::agent_submission
