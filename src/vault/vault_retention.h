#pragma once
// The vault's retention rule and its reviewed cleanups: how old notes and library
// documents may grow (zero keeps them), and a cleanup that removes only the exact
// batch of a preview the owner saw, within a day, on an unchanged vault and rule.
#include <filesystem>

#include "platform/clock.h"
#include "platform/json.h"
#include "platform/sqlite.h"

namespace quorvel::vault::retention {

// Creates the lifecycle tables, `retention_policy` with its default rule (version 1,
// both limits 0) and `retention_reviews` when missing, inside the caller's transaction.
void setup(platform::sqlite::Connection& db);

// The rule {version, notesDays, documentsDays, policy}; creates the tables first.
Json state(const std::filesystem::path& project);

// What a cleanup at `stamp` (seconds since the epoch) would remove: {policyVersion,
// revision, fingerprint, cutoffTime, candidates, deletedIds, protectedDependencies,
// limit}. Reads inside the caller's transaction; equal for an unchanged vault, rule
// and stamp.
Json snapshot(platform::sqlite::Connection& db, double stamp);

// "save-retention", "preview-retention" or "apply-retention" on the project's vault,
// with `clock` as the time; returns the command's result and rewrites CURRENT.md
// (except for a repeated apply). UserError "Unknown retention action." for any other
// action word.
Json action(const std::filesystem::path& project, const Json& request,
            const platform::clock::Source& clock = platform::clock::system_now);

}  // namespace quorvel::vault::retention
