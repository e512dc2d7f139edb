#pragma once
// Evidence-linked agent suggestions; only owner review creates adopted memory.
// Agents file lessons that quote current vault records; the owner adopts them as
// project notes or rejects them; every open of the vault retires what changed evidence
// no longer supports. The tables live in the project's vault.sqlite3 and are created on
// first use, so a vault that never saw learning has none of them.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/json.h"
#include "platform/sqlite.h"

namespace quorvel::vault::learning {

// Creates the learning tables, the policy row (version 1, learning off) and the change
// counter of `records` inside the caller's transaction (never commits). Harmless to
// repeat: the policy and the counters are never reset.
void setup(platform::sqlite::Connection& db);

// SHA-256 (64 lower-case hexadecimal digits) of `value`'s canonical text: keys sorted at
// every level, ", " and ": ", characters outside ASCII as themselves.
std::string digest(const Json& value);

// The evidence snapshot {id, digest, status, scope, scope_key} of a `records` row.
Json source_snapshot(const platform::sqlite::Row& record);

// Whether a `records` row may be cited: a note, plan, decision or result that is
// active, proposed or recorded. False for none.
bool valid_source(const std::optional<platform::sqlite::Row>& record);

// {version, enabled}; version 0 and learning off in a vault without the tables. Reads only.
Json policy(platform::sqlite::Connection& db);

// Brings every suggestion in step with its evidence: removed evidence wipes it to
// "deleted", changed evidence makes a pending or adopted one "stale" and supersedes its
// lesson, and an adopted one whose lesson is no longer active is "retired". When no
// record changed since the last reconciliation it costs one indexed read and writes
// nothing. On a connection outside a transaction it commits its own immediate
// transaction; inside the caller's write transaction it joins it.
void reconcile(platform::sqlite::Connection& db);

// The learning instructions {policy, submit}, or none while learning is off. Reads only.
std::optional<Json> guidance(platform::sqlite::Connection& db);

// Saves an agent's learning suggestion (`payload`: quorvelObservation, commandId,
// summary, sources) from the session `row` for owner review; `args` are the vault
// tool's arguments (`title`, `scope`), `department` the agent's department (empty: none).
// Idempotent by the payload's `commandId`: a replay answers `duplicate` true. Refuses
// with the suggestion rules' sentences, among them "Project learning suggestions are
// disabled." while the project's learning is off.
Json submit(const std::filesystem::path& project, const Json& row, const std::string& department, const Json& args,
            const Json& payload);

// The owner's review list: policy, the 200 newest suggestions (pending, then stale, then
// the rest) each with the `fingerprint` a review must send back, counts by status.
Json state(const std::filesystem::path& project);

// The owner's "save-policy", "adopt" or "reject", once per `commandId`: a repeat of the
// same body answers the stored result and writes nothing; the same id with another body
// is refused. A committed action rewrites CURRENT.md.
Json action(const std::filesystem::path& project, const Json& body);

}  // namespace quorvel::vault::learning
