#pragma once
// Immutable bounded artifact receipts, distinct from a worker's mutable files: the
// bytes of the files an agent names when it reports a durable mission step, saved with
// their digests under the step's message id, and confirmed when the turn ends.
//
// Files are read outside any database use (`collect`, `recollect`); the functions that
// take a connection only compare and store, inside their caller's transaction.
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/sqlite.h"

namespace quorvel::hub {
class AgentSessions;
}

namespace quorvel::work::mission_artifacts {

// The most bytes one report may keep, all files together.
inline constexpr std::size_t LIMIT = 4'194'304;

// One collected file: its path relative to the working copy ("/" separators), the
// SHA-256 hex of its bytes, and the bytes.
struct File {
  std::string path;
  std::string sha256;
  std::string bytes;
};

// Creates `mission_artifact_receipts` and `mission_artifact_bytes` when absent.
void setup(platform::sqlite::Connection& db);

// Reads the files `names` (an array of texts) of the session `session`'s working copy
// (`workspace`), in order. Refuses "Report each artifact once." (names equal after case
// folding), the working-copy path refusals, "Report only existing visible working-copy
// artifacts." (a name beginning with "." or naming no regular file) and "A mission
// result can retain up to 4 MB of artifact evidence."; a read failure is FolderUnavailable.
std::vector<File> collect(const Json& session, const Json& names);

// Saves the receipt of `message` (unconfirmed) with the bytes of `files`; fails on the
// primary key when a receipt exists.
void save(platform::sqlite::Connection& db, const std::string& message, const std::vector<File>& files);

// The parsed manifest of `message`'s receipt (`path`, `sha256`, `bytes` per file), or
// none without a receipt.
std::optional<Json> manifest(platform::sqlite::Connection& db, const std::string& message);

// The files of `manifest` collected again from the session's working copy; none when
// the collection is refused or a file cannot be read.
std::optional<std::vector<File>> recollect(const Json& session, const Json& manifest);

// True when `message` has no receipt, or when `current` (from `recollect`) matches its
// manifest in order, path, digest and size; then marks the receipt confirmed. False
// otherwise, changing nothing.
bool confirm(platform::sqlite::Connection& db, const Json& session, const std::string& message,
             const std::optional<std::vector<File>>& current);

// The receipt summary of `message`: `available`, `confirmed`, `files`, `detail`.
Json describe(platform::sqlite::Connection& db, const std::string& message);

// The mission that holds the final result of `mid`: null unless `mid` awaits review;
// then its newest review-passed revision child that awaits review, or `mid` itself.
Json final_result(platform::sqlite::Connection& db, const std::string& mid);

// One chunk of the saved artifact `path` of the mission step message `messageId`
// (`sessionId` and `offset` optional) in `project`. UserError "This saved artifact is
// unavailable in the selected project." when the message is no mission step of
// `project` or the artifact was not saved; the other sentences of the evidence rules.
Json read(hub::AgentSessions& manager, const std::string& project, const Json& body);

}  // namespace quorvel::work::mission_artifacts
