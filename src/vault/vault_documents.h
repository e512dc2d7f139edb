#pragma once
// Project-file indexing: the connected project's supported text files as vault notes
// of agent `document-index`, kept up to date incrementally on the owner's request.
#include <filesystem>

#include "platform/json.h"

namespace quorvel::vault::documents {

// Indexes every file of the project's source inventory that is new or changed since
// the last refresh, supersedes the notes of changed and vanished files, never writes
// back a note the owner deleted, and journals one control record with the result
// {updated, unchanged, excludedDeleted, removedFiles, checked, detail}.
Json refresh(const std::filesystem::path& project);

// The index rows {path, record_id, digest, checked} by path; empty before the first refresh.
Json state(const std::filesystem::path& project);

}  // namespace quorvel::vault::documents
