#pragma once
// Git on a protected working copy: the working copy mounted into a throw-away,
// network-free container of its pinned worker image, so that host git never touches it.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::workers::protected_git {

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

// Runs `program` ("git" or "python3") with `args` on the protected working copy `work`
// and returns its standard output; none when `work` is not a protected working copy,
// and then nothing runs. Refuses (UserError) host paths among `args`, another program
// and a run that does not complete.
std::optional<std::string> run(const std::filesystem::path& work, const std::vector<std::string>& args,
                               const std::optional<std::string>& input = std::nullopt,
                               const std::string& program = "git");

// Writes the fixed git excludes of a protected working copy inside its container and
// returns true; writes nothing and returns false for any other folder.
bool write_excludes(const std::filesystem::path& work);

}  // namespace quorvel::workers::protected_git
