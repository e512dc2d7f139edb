#pragma once
// Prompt delivery and submission receipts of agent sessions: a message reaches a
// terminal agent as one bracketed paste that must show on screen before one Enter
// submits it, or reaches an endpoint agent as a turn; a receipt row in
// `message_submissions` tracks each delivery until the agent reports the prompt.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/sqlite.h"

namespace quorvel::hub {
class AgentSessions;
}

namespace quorvel::sessions::agent_submission {

// The markers around a bracketed paste, which a terminal tool takes as one inert input.
inline constexpr const char* PASTE_START = "\x1b[200~";
inline constexpr const char* PASTE_END = "\x1b[201~";

// The provider of session `row`'s saved profile; "claude" when the profile names none.
std::string provider_of(const Json& row);

// Inside one database use as the agent road starts: creates `message_submissions`.
void setup(platform::sqlite::Connection& db);

// The text that the delivery of the claimed `message` (`id`, `session_id`, `body`,
// `source`) hands to the agent: for an owner message (source "user") the project's
// saved delivery status block, "\nUSER MESSAGE:\n" and the body, once the block is
// recorded as the session's `delivery-context` event; the body alone otherwise.
std::string payload(hub::AgentSessions& manager, const Json& message);

// `text` without CSI sequences, OSC sequences (ended by BEL or ESC "\") and any
// white space, so that typed text and its terminal echo compare equal. The OSC
// sequences go first with `osc_first`, as the folder-trust screen is read.
std::string clean(std::string_view text, bool osc_first = false);

// The last `count` lines of terminal output `text` that hold anything but blanks, as
// plain text: no escape sequences or control characters, white space runs folded.
std::string last_lines(std::string_view text, std::size_t count);

// `payload` as it may be typed inside a bracketed paste: the paste markers and
// every other ESC removed, so that no body can end the paste early or type live keys.
std::string inert(std::string_view payload);

// Reads on session `sid`'s terminal output after the event `after` (up to 500 rows
// per call) onto `output`, moves `after` to the last row read and keeps only the
// newest output, far more than the echo of any paste: a tool that keeps redrawing its
// screen can print any number of rows before the echo.
void read_terminal(platform::sqlite::Connection& db, const std::string& sid, std::int64_t& after, std::string& output);

// Delivers one claimed message (`id`, `session_id`, `body`, `source`) to its session:
// stores a `preparing` receipt; to an endpoint agent it sends the payload as a turn; to
// a terminal agent it pastes the body alone (its hooks add the delivery status), waits
// up to `timeout` seconds for the echo, pauses `settle` seconds and sends one Enter. Throws on every failure with the
// receipt left as it was; nothing is ever typed twice.
void send(hub::AgentSessions& manager, const Json& message, double timeout = 5, double settle = 0.3);

// The agent reported the prompt of `message` (empty: no active message, nothing
// changes): the receipt becomes `acknowledged` at `now`. Runs in the caller's transaction.
void observed(platform::sqlite::Connection& db, const std::string& message, double now);

// Flags each delivery prepared more than `seconds` ago that the agent never reported
// while its session still works on it: receipt `needs_attention`, message
// `uncertain`, session closed, one `submission-timeout` event. At most once each.
void check(hub::AgentSessions& manager, double seconds = 60);

}  // namespace quorvel::sessions::agent_submission
