#pragma once
// The library's keyword index and ranked search: the text of every current library
// document cut into overlapping passages (`library_keyword_chunks`), kept up to date
// lazily from the vault records, and weighed against a query's terms on every search.
// The index is a cache of the records' text, never a source of truth.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/sqlite.h"

namespace quorvel::vault::library_search {

// Who reads: the owner sees every document; an agent (with its department and session)
// the project's shared documents and those scoped to it.
struct Scope {
  std::optional<std::string> agent;
  std::optional<std::string> department;
  bool owner = true;
  std::optional<std::string> session;
};

// The current library documents: an original kept and a record still in recall.
inline constexpr const char* CURRENT =
    "d.original IS NOT NULL AND r.status NOT IN ('deleted','superseded','rejected','compacted')";

// The last suffix of the last path component of `name`, lower-cased, with its dot;
// empty when the component has no dot or the dot is its first or last character.
std::string suffix(std::string_view name);

// The search terms of `text`, in order, repeats kept: its lower-cased runs of letters and
// numerals of two or more code points that are no stop word.
std::vector<std::string> tokens(std::string_view text);

// Calls `each` with the passages of `text` in order: windows of 1,200 code points, cut
// at the last line feed or blank past 720 of them, overlapping by 150, stripped; an
// empty window yields none.
void chunks(std::string_view text, const std::function<void(std::string_view)>& each);

// `meta` (which must hold `extractor`) with `source`, `origExt`, `modality`, `mime` and
// `chunkCount` (of `body`) set, existing keys kept in place.
Json metadata(const std::string& name, const Json& meta, std::string_view body);

// Creates the two index tables when missing, inside the caller's transaction.
void setup(platform::sqlite::Connection& db);

// Replaces the passages and digest row of document `identifier` with those of `body`,
// inside the caller's transaction (never commits).
void index(platform::sqlite::Connection& db, const std::string& identifier, std::string_view body,
           const std::string& digest);

// Indexes the current documents never indexed or whose record digest changed, drops the
// passages of documents that lost their original, and commits once.
void synchronize(platform::sqlite::Connection& db);

// The weight of one passage for `terms` and the stripped `query`: 0 when no term is
// among its tokens, else the sum of the terms' weights with the title and whole-query bonuses.
double score(std::string_view text, std::string_view title, const std::vector<std::string>& terms,
             std::string_view query);

// Up to 160 code points on each side of the first term found in the passage's
// whitespace-collapsed text, "…" marking a cut at either end.
std::string snippet(std::string_view text, const std::vector<std::string>& terms);

// The best `limit` passages for `query` among the current documents `scope` sees, with
// the statistics of those documents. Refuses "Use a short query and 1–100 results."
// unless `query` is text of at most 1,000 code points and `limit` an integer 1 to 100.
Json search(const std::filesystem::path& project, const Json& query, const Scope& scope = {},
            const Json& limit = 20);

}  // namespace quorvel::vault::library_search
