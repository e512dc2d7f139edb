#pragma once
// Delivered work as the owner and the agents see it: the preview entry page, readable
// titles, the project and candidate downloads, the activity of a running agent
// operation, the saved delivery status block of agent prompts, and the fixed rules that
// accept SVG artwork and read the reviewer's findings.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"

namespace quorvel::service {
class Runner;
}

namespace quorvel::workers {

namespace fs = std::filesystem;

// The preview address path ("/" run id "/" entry, percent-encoded) of the HTML page a
// preview opens with, chosen among `files` (relative paths); none when no page qualifies.
std::optional<std::string> preview_path(const std::vector<std::string>& files, const std::string& run_id);

// A short title for the owner's free `text`: its first sentence that asks to build,
// create, design, develop, make, deliver, prepare or write something (else its first
// sentence, else "New project goal"), cut back to its last blank within `limit`
// characters and ended with "…" when longer. `text` must be UTF-8.
std::string readable_title(const std::string& text, std::size_t limit = 90);

// The deliverable files of the folder `root` (its source inventory and read-only assets,
// never a name holding "secret", "credential" or "private"): without `name` the listing
// {`files`: [{`name`, `sha256`}] sorted by name, `scope`}; with it the one file {`name`,
// `text` (null when not UTF-8), `bytes`, `sha256`}. UserError "This file is not a
// supported project deliverable.", "Linked project files are unsupported." or "A project
// file changed. Try again.", and the refusals of the two scans.
Json project_files(const fs::path& root, const std::optional<std::string>& name = std::nullopt);

// Every deliverable file of `root` as one ZIP archive built in memory, in name order.
// Refuses like project_files; no partial archive is ever returned.
std::string project_download(const fs::path& root);

// The ZIP archive of the candidate copy of task `run_id` (any UUID spelling). UserError
// "Open this review from the selected project." unless the task belongs to the connected
// project, "The review copy is not ready yet." without proposal.json; FolderUnavailable
// for a run without a folder.
std::string candidate_download(service::Runner& runner, const std::string& run_id);

// The small activity record of one agent operation from its progress record `command`
// (`sessionId`, `requestId`, `running`): `sessionMetrics`, `submissionFailures`,
// `savedProposalFiles`, `usage`, `usageScope`, `summary`, `updated`. Null without a
// session manager, without a session id, or when nothing is known yet. Exposes no
// terminal text and no tool arguments.
Json operation_activity(service::Runner& runner, const Json& command);

// The saved delivery status block put before agent prompts: a line break, "CURRENT
// SAVED DELIVERY STATUS as of " and the time, fixed guidance, a line break and one line
// of JSON facts about `project` (its queue missions and stage reviews, recent vault
// results, goals, workflow runs, pending approvals and questions). Reads only.
std::string live_project_context(service::Runner& runner, const std::string& project);

// Returns `text` when it is static, self-contained SVG artwork: no document type or entity,
// well-formed XML with an svg root, no scripting, embedding or animation element, no event
// handler, no reference or style that reaches outside the document. Otherwise throws
// UserError with the sentence of the first rule broken.
const std::string& validate_svg(const std::string& text);

// Whether the reviewer's `findings` (a JSON list; a finding that is not text is tested as
// its JSON text) block the task: a finding labelled BLOCKING, DEFECT, FAIL or FAILED, or
// one without a pass label that states a data-loss or broken-action defect in a clause
// that does not negate it. UserError when `findings` is not a list.
bool has_blocking_findings(const Json& findings);

// The text findings sorted into `issues`, `improvements`, `passed` and `limitations`, each
// in input order and unchanged; findings that are not text are left out. UserError when
// `findings` is not a list.
Json review_sections(const Json& findings);

}  // namespace quorvel::workers
