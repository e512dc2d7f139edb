/*
 * Answers the folder-trust screen that an agent tool shows when it starts in a new working copy.
 * `confirm` wraps the manager's output, input and stop signal in three callbacks and hands them to
 * `confirm_working_copy`, which asks `working_copy_confirmation` before each key what the screen
 * now calls for. Anything unexpected on the screen or in the paths gives no keys, and the attempt
 * ends as a recorded event instead of an Enter. Nothing is remembered here between attempts; the
 * session row and its output are read again for each reading.
 */
#include "sessions/agent_startup.h"

#include <filesystem>
#include <iostream>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/text.h"
#include "sessions/agent_road.h"
#include "sessions/agent_submission.h"
#include "vault/project_vault.h"

namespace quorvel::sessions::agent_startup {

namespace {

namespace fs = std::filesystem;

// These phrases have no spaces because they are compared with text that `clean` has stripped of
// white space; a phrase with a space would never match.
constexpr std::string_view HEADER = "Accessingworkspace:";
constexpr std::string_view HEADING = "Quicksafetycheck:";
constexpr std::string_view TRUST = "Yes,Itrustthisfolder";
constexpr std::string_view EXIT = "No,exit";
// Written in small letters, like `WIDER`, because both are looked up in the lowered copy of the
// screen.
constexpr std::string_view HINT = "entertoconfirm";
// A screen that trusts more than the working copy (the repository around it) is never answered.
constexpr std::string_view WIDER = "thisfolderispartof";
constexpr std::string_view POINTER = "\xe2\x9d\xaf";  // U+276F
constexpr const char* CHANGED = "Working-copy confirmation changed; inspect the terminal before continuing.";

// `text` with its ASCII capitals in small letters: the tool has changed the case of its hint before.
std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (auto& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lowered;
}

// The option after the highlight pointer at `at`: an optional number and full stop, then the option.
std::optional<std::string_view> option_after(std::string_view rest, std::size_t at) {
  auto i = at + POINTER.size();
  auto digits = i;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits > i && digits < rest.size() && rest[digits] == '.') i = digits + 1;
  for (auto option : {TRUST, EXIT})
    if (rest.substr(i).starts_with(option)) return option;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> working_copy_confirmation(std::string_view text, const std::string& workspace,
                                                     const std::string& project, const std::string& session_id,
                                                     const std::string& shown) {
  std::error_code error;
  auto resolved = fs::canonical(workspace, error);
  if (error || !fs::is_directory(resolved, error)) return std::nullopt;
  // Only the project part is resolved here, while `workspace` was resolved in full. If the
  // session's folder is itself a link to another place, the two paths differ and no keys are
  // given.
  auto expected = fs::path(platform::files::resolved_text(project)) / ".quorvel" / "workspaces" / session_id;
  if (resolved != expected) return std::nullopt;
  auto compact = agent_submission::clean(text, true);
  // The output may hold several drawings of the screen, so the search starts from the end and
  // everything before the last header is ignored.
  auto header = compact.rfind(HEADER);
  if (header == std::string::npos) return std::nullopt;
  std::string_view rest = compact;
  rest.remove_prefix(header + HEADER.size());
  auto path = platform::text::remove_spaces(shown.empty() ? resolved.string() : shown);
  if (!rest.starts_with(path)) return std::nullopt;
  rest.remove_prefix(path.size());
  auto lowered = ascii_lower(rest);
  // The heading must follow the path directly, which also fixes where the path ends: for the
  // session "s1", a screen naming ".../s12" leaves "2Quicksafetycheck:" and is rejected.
  if (!rest.starts_with(HEADING) || rest.find(TRUST) == std::string_view::npos ||
      lowered.find(HINT) == std::string::npos || lowered.find(WIDER) != std::string::npos)
    return std::nullopt;
  // Moving the highlight adds a new drawing to the output, so the last pointer that stands before
  // an option tells the present choice. Pointers before other text are passed over.
  std::optional<std::string_view> last;
  for (auto at = rest.find(POINTER); at != std::string_view::npos; at = rest.find(POINTER, at + 1))
    if (auto option = option_after(rest, at)) last = option;
  if (!last) return std::nullopt;
  return std::string(*last == TRUST ? ENTER : DOWN_THEN_ENTER);
}

std::string shown_workspace(AgentSessions& manager, const std::string& sid) {
  std::lock_guard guard(manager.workers_lock);
  return manager.protected_workers.count(sid) ? "/workspace" : "";
}

bool confirm_working_copy(const std::function<std::optional<std::string>()>& read_prompt,
                          const std::function<void(const std::string&)>& write,
                          const std::function<void(double)>& pause) {
  pause(0.4);
  auto keys = read_prompt();
  // The value only says where the highlight is; the pair is never written as a whole. Down goes
  // out alone, and Enter has to wait for a reading that shows the highlight on the trust option.
  if (keys == DOWN_THEN_ENTER) {
    write(DOWN);
    for (int reading = 0; reading < 20; ++reading) {
      pause(0.1);
      keys = read_prompt();
      // No keys means that the screen is gone or the session has left `starting`, so waiting
      // longer is pointless. A highlight still on the exit option keeps the loop going, for about
      // two seconds at most.
      if (!keys) return false;
      if (keys == ENTER) break;
    }
  }
  // Also catches the loop that ran out of readings. An empty optional compares unequal to `ENTER`,
  // so a missing screen ends here too.
  if (keys != ENTER) return false;
  write(ENTER);
  return true;
}

void confirm(AgentSessions& manager, const std::string& sid, const std::string& project,
             const std::string& workspace) {
  auto record = [&](const std::string& detail) {
    try {
      // This runs as a thread's body, where an escaping exception would end the process; a failed
      // record therefore goes to the error stream only.
      manager.event(sid, "setup-error", detail);
    } catch (const std::exception& failure) {
      std::cerr << "quorvel: working-copy confirmation of " << sid << " unrecorded: " << failure.what() << std::endl;
    }
  };
  try {
    // Comes before any key: if this throws, nothing is typed and the failure is recorded below.
    vault::before(project, "harness", sid, "confirm-created-working-copy");
    auto shown = shown_workspace(manager, sid);
    auto current_prompt = [&]() -> std::optional<std::string> {
      auto row = manager.session(sid);
      // The status is read again at each reading, so a session that is closed or gets going
      // meanwhile receives no further Enter.
      if (field(row, "status") != "starting") return std::nullopt;
      return working_copy_confirmation(manager.startup_text(sid), field(row, "workspace"), field(row, "project"), sid,
                                       shown);
    };
    auto write = [&](const std::string& keys) { manager.call("write", {{"sessionId", sid}, {"data", keys}}); };
    auto pause = [&](double seconds) {
      // Waiting on the stop signal instead of sleeping lets a service stop end the pause at once;
      // the exception leaves `confirm_working_copy` before its next key.
      if (manager.stop.wait(std::chrono::milliseconds(static_cast<long>(seconds * 1000))))
        throw Unavailable("The service stopped before the working copy was confirmed.");
    };
    if (!confirm_working_copy(current_prompt, write, pause)) record(CHANGED);
  } catch (const std::exception& failure) {
    record(failure.what());
  }
}

}  // namespace quorvel::sessions::agent_startup
