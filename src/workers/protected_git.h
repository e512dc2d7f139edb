#pragma once
// Git on a protected working copy: the working copy mounted into a throw-away,
// network-free container of its pinned worker image, so that host git never touches it.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors.h"

namespace quorvel::workers::protected_git {

// Git printed bytes that are not UTF-8 where text was asked for: a refusal of its own
// kind, so that a caller can tell a file in another encoding from git's own refusals.
struct NotUtf8 : UserError {
  using UserError::UserError;
};

// The registry of protected working copies, process-wide and in memory only: each copy,
// keyed by its path made absolute with links resolved (a missing path still counts),
// pinned to the worker image reference it was registered with. Each call takes the
// registry's own lock for its one access.

// Pins `work` to `image`, replacing an earlier image.
void register_copy(const std::filesystem::path& work, const std::string& image);
// True when `work`, resolved, is registered as a protected working copy pinned to a worker image.
bool registered(const std::filesystem::path& work);
// The image `work` is pinned to; none when it is not registered.
std::optional<std::string> image_for(const std::filesystem::path& work);
// Forgets `work`; a copy that was never registered is no failure.
void unregister(const std::filesystem::path& work);

// Runs `program` ("git" or "python3") with `args` (and `input` on its standard input)
// on the protected working copy `work`, in a throw-away network-free container of its
// pinned image with the copy at "/workspace", and returns its standard output ("rev-parse
// --show-toplevel" answers the copy's host path); none when `work` is not a protected
// working copy, and then nothing runs. Refuses (UserError) an absolute argument, another
// program and a run that does not complete, before or after its container; NotUtf8 for
// output that is not UTF-8; process::Timeout when the client has not ended after 30 s.
std::optional<std::string> run(const std::filesystem::path& work, const std::vector<std::string>& args,
                               const std::optional<std::string>& input = std::nullopt,
                               const std::string& program = "git");

// Writes the fixed git excludes of a protected working copy inside its container and
// returns true; writes nothing and returns false for any other folder.
bool write_excludes(const std::filesystem::path& work);

}  // namespace quorvel::workers::protected_git
