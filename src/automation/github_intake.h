#pragma once
// Read-only repository intake through the local GitHub CLI; drafts stay local.
//
// The owner selects one repository of the public GitHub host per project, reads pages of
// its issues (pull requests among them) and workflow runs through the host's `gh` and the
// sign-in it already has, and turns a reviewed item into a draft goal of the chief.
// Nothing is ever written to GitHub, and what GitHub gives stays data: every item is
// reduced to a bounded record with a revision digest.
//
// Tables `github_repositories`, `github_items`, `github_pages`, `github_goal_receipts` and
// `github_webhook_bindings` of agent-sessions.sqlite3; rows are inserted whole by
// position, so their column order is part of the format.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/sqlite.h"

namespace quorvel::automation {
class ProjectAutomation;
}

namespace quorvel::automation::github_intake {

// The public GitHub host: the only host a repository address may name, the `--hostname`
// of every `gh` call and the host of every item's URL.
inline constexpr std::string_view HOST = "github.com";

// The largest page output of `gh` that is read: one byte more ends it.
inline constexpr std::size_t OUTPUT_LIMIT = 4'000'000;

// The canonical owner/name of what the owner typed (owner/name, or an https address of
// HOST, with a trailing "/" and ".git" dropped once), letter case kept. Refuses "Enter
// owner/repository or its GitHub URL." (not text), "Use a repository on github.com."
// (another host, a port, user, query or fragment) and "Enter a single owner/repository.".
std::string repository(const Json& value);

// GitHub's value as text: text as it is, a number in decimal, true, false and null as
// "True", "False" and "None", a list or object as its JSON text.
std::string text(const Json& value);

// Creates the five intake tables when absent, in the caller's database use.
void setup(platform::sqlite::Connection& db);

// The project's saved selection: `project`, `repository` (null when none) and `version`
// (0 when none), read in the caller's database use.
Json config(platform::sqlite::Connection& db, const std::string& project);

// One page of 20 issues ("issues") or workflow runs (any other kind) of `repo`, read with
// `gh api` found on the search path at each call, waiting at most 25 s, as parsed JSON
// whose shape is not checked. Refuses (UserError) when `gh` is missing, silent past 25 s,
// failing, or writing more than OUTPUT_LIMIT bytes (it is stopped there, with everything
// it started), and output that is not JSON. Standard error is never shown or kept.
Json get_json(const std::string& repo, const std::string& kind, long long page);

// The bounded item record of GitHub's object `value` (an issue or pull request for kind
// "issues", a workflow run for "runs") of `repo`, ending with its `revision` digest.
// Refuses "Repository item has an invalid identity.", "Repository item has invalid
// text." and "Invalid repository item metadata.".
Json item(const std::string& repo, const std::string& kind, const Json& value);

// The owner's view: the selection, `cliInstalled`, the saved pages of the selected
// repository by kind and page, `detail`, and the GitHub webhooks view. Never calls GitHub.
Json state(ProjectAutomation& automation, const std::string& project);

// The goals engine as the draft action uses it: its re-entrant lock, which is taken
// before the manager's `creation_lock`, and its owner action.
struct Goals {
  std::recursive_mutex& lock;
  std::function<Json(const std::string& project, const Json& body)> action;
};

// One owner command on the project's intake: "configure" (answers the view),
// "refresh" (one page), "create-github-webhook" and "draft-goal". Refusals are UserError
// sentences; a missing `commandId` of a draft NotFound. The page download holds no lock;
// the page is stored only for the selection it was read for.
Json action(ProjectAutomation& automation, const Goals& goals, const std::string& project, const Json& body);

}  // namespace quorvel::automation::github_intake
