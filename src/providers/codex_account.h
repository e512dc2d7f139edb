#pragma once
// The service's own Codex home and its ChatGPT sign-in, reached through the Codex
// app server over stdio (one JSON object per line each way). The home belongs to the
// service alone: the owner's regular Codex sign-in and configuration are never
// touched, and only a redacted account status leaves this component.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/json.h"

namespace quorvel::service {
class Runner;
}

namespace quorvel::providers::codex_account {

// Where the service's Codex home is: TAMSORIC_CODEX_HOME when set and not empty
// (taken literally, relative to the working folder), else providers/codex in the
// data folder. Looks at nothing on disk.
std::filesystem::path home_path(service::Runner& runner);

// The service's Codex home at home_path(), ready for use. Refuses a linked home (a
// dangling link included) with UserError "The server account home cannot be a link."
// before creating anything; then creates it (missing parents 0700), sets its mode to
// 0700 on every call and returns it absolute with every link resolved. Other
// file-system failures are FolderUnavailable.
std::filesystem::path home(service::Runner& runner);

// The Codex environment overlay: every ANTHROPIC_* and CODEX_* variable of the
// service's environment and the four Claude Code routing switches blanked (empty
// text), then CODEX_HOME set to home() and OPENAI_API_KEY, OPENAI_BASE_URL and
// CODEX_API_KEY blanked. An object of texts, laid over an inherited environment.
Json environment(service::Runner& runner);

// One app-server connection for one caller, which closes it. Safe to use from
// several threads: each call gets the reply carrying its own id.
class Client {
 public:
  // Starts "codex app-server --stdio" in the Codex home with the overlay and completes
  // the handshake. UserError "Install Codex on the computer running Quorvel first."
  // when there is no codex program; Unavailable when it cannot be started; the
  // failures of call() for the handshake, after the app server has been stopped.
  explicit Client(service::Runner& runner);
  // Closes the connection when the caller has not.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One request; its `result` (an empty object when the reply has none). UserError
  // "Codex did not respond. ..." when no reply comes within `timeout`, "Codex could
  // not complete <method>. ..." for an error reply or a lost app server; Unavailable
  // when the request cannot be written. The app server's own error text is never passed on.
  Json call(const std::string& method, const Json& params, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Writes one message as a line. Unavailable when it cannot be written.
  void send(const Json& message);
  // The next notification (a message without `id`), waiting at most `timeout`; none
  // when nothing came in that time.
  std::optional<Json> next_event(std::chrono::milliseconds timeout);
  // True while the app server process has not exited.
  bool running();
  // Stops the app server (SIGTERM, SIGKILL after 3 s) and fails the calls still
  // waiting; a second call does nothing.
  void close();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The read-only sign-in status of the service's Codex home: `installed`, `loggedIn`,
// `authMethod` (only when the program was found) and `detail`. Never returns a
// token, an account identifier or an e-mail address. Starts no app server when
// there is no codex program.
Json status(service::Runner& runner);

// Starts the ChatGPT device-code sign-in of the service's Codex home and returns
// `verificationUrl`, `userCode` and `detail`. While a sign-in started less than
// 600 s ago is pending, returns the same answer again without starting another. The
// sign-in's app server keeps running on a background thread until it reports the
// sign-in complete, exits, or 600 s have passed. Refuses an address that is not
// https on one of the sign-in hosts with "Codex returned an unexpected sign-in address.".
Json connect(service::Runner& runner);

// Signs the service's Codex home out and ends a pending sign-in. Refuses while a
// session whose provider is "codex" is still open, holding the session manager's
// creation lock throughout so that none opens meanwhile.
Json disconnect(service::Runner& runner);

}  // namespace quorvel::providers::codex_account
