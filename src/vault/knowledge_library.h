#pragma once
// The project library: source documents kept inside the project vault, each as a row of
// `knowledge_documents` (original bytes, name, digest, metadata) and a vault note, the
// document record, whose body is a provenance header and the extracted text and which
// carries the document's visibility and life. Uploads are idempotent by command id.
#include <filesystem>
#include <string>

#include "platform/json.h"
#include "platform/sqlite.h"
#include "vault/library_search.h"

namespace quorvel::vault::knowledge_library {

// The largest original, in bytes.
inline constexpr std::size_t MAX_FILE = 4194304;

// Creates `knowledge_documents` when missing, inside the caller's transaction.
void setup(platform::sqlite::Connection& db);

// Stores one uploaded document from the request `body` (`commandId`, `name`, `title`,
// `caption`, `tags`, `scope`, `scopeKey`, base64 `data`, and for a replacement
// `replacesId`, `replacementSnapshot`, `acknowledgeReplacement`) and answers {id,
// recordId, duplicate, metadata[, policy]}. A repeat of a stored upload answers it with
// `duplicate` true; other input under its id, or any input under a removed one, is
// refused. Every refusal (UserError) comes before anything of the document is stored.
Json ingest(const std::filesystem::path& project, const Json& body);

// `ingest` of the body's pasted `text` as "pasted-reference.md".
Json ingest_text(const std::filesystem::path& project, const Json& body);

// One page of the current documents `scope` sees, newest first: at most `limit` (1 to
// 300) below the record sequence `before` (null or 0 to 2^63-1) whose text holds the
// plain substring `query` (at most 1,000 code points), with the library's figures.
Json state(const std::filesystem::path& project, const Json& query = "",
           const library_search::Scope& scope = {}, const Json& before = nullptr, const Json& limit = 100);

// One page of 12,000 code points of the text of document `identifier` (any UUID form)
// from `offset`, with its version history. Serves replaced versions too; refuses "This
// document is unavailable in the current scope." for one that is unknown, removed or
// outside `scope`.
Json read(const std::filesystem::path& project, const Json& identifier, const Json& offset = 0,
          const library_search::Scope& scope = {});

// The stored original of document `identifier`, for the owner only, after its digest was checked.
struct Original {
  std::string name;
  std::string bytes;
};
Original original(const std::filesystem::path& project, const Json& identifier,
                  const library_search::Scope& scope = {});

}  // namespace quorvel::vault::knowledge_library
