#pragma once
// Helpers shared by the vault's own files; not for other components.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vault/project_vault.h"

namespace quorvel::vault {

// The vault revision: the highest `seq` of `records`, 0 when empty.
std::int64_t revision(sqlite::Connection& connection);

// Refuses (UserError) a change, made in the caller's open write transaction on
// `connection`, after which the context of a project-wide reader passes CONTEXT_LIMIT.
void within_context_limit(sqlite::Connection& connection);

// `open`, then a component's `setup` of its own tables run and committed, so that the
// tables exist before the caller's own transaction begins.
Use open_with(const fs::path& project, void (*setup)(sqlite::Connection&));

// Journals one `recorded` control record of the owner ("user") titled `title`, inside
// the caller's write transaction on `connection`.
void insert_control(sqlite::Connection& connection, const std::string& title, const std::string& body);

// The status of the record with `id`, none when there is no such record.
std::optional<std::string> record_status(const fs::path& project, const std::string& id);

// The compact sorted text of a value (one line, ", " and ": ", members sorted, UTF-8
// kept) that the ids of saved states and chat history digest.
std::string sorted_text(const Json& value);

// `append` for an id derived from content (options.entry_id is set): a record of that
// id that the owner has since forgotten counts as already recorded, and so does one
// holding the same value in another member order when `sorted`, the compact sorted
// text of `body`, is given.
void append_derived(const fs::path& project, const std::string& kind, const std::string& agent,
                    const std::string& title, const Json& body, const AppendOptions& options,
                    const std::optional<std::string>& sorted = std::nullopt);

// Whether the vault database holds the table `name`; tables of later features are
// created on first use, so readers ask before they query them.
bool has_table(sqlite::Connection& connection, const std::string& name);

// The canonical text of a UUID that a request gives as text in any of its written
// forms; UserError platform::uuid::malformed for anything else.
std::string uuid_text(const Json& value);

}  // namespace quorvel::vault
