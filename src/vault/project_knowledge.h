#pragma once
// The project's skills (scoped to the project, a department or an agent) and the
// owner's links between vault records, both tables of the project vault, with the
// owner's view and actions and the agents' skill lookup.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/json.h"

namespace quorvel::vault::project_knowledge {

namespace fs = std::filesystem;

// Creates `skills` and `links` when missing and adds the scope columns to an older
// `skills` table; running it again changes nothing.
void setup(const fs::path& project);

// The owner's view: {skillCatalog, scopedSkills, queryableGraph, skills (every skill by
// name), links (the 300 newest), nodes (the 300 newest linkable records that are not
// deleted)}.
Json state(const fs::path& project);

// The owner's commands: "save-skill" and "link" answer a fresh `state` after their
// change has committed and been journaled; "query" answers the knowledge graph
// query with the owner's visibility and writes nothing. Every refusal (UserError with
// the owner's sentence, NotFound naming a missing key) stores nothing. The assignment
// check reads the vault's principals, which the caller has brought up to date.
Json action(const fs::path& project, const Json& body);

// The enabled skills the caller sees: their listing ({id, name, version} each, in
// storage order) when `name` is none, else the first whose id or name is exactly
// `name`, in full. UserError "This skill is unavailable or disabled." when none is.
Json skill(const fs::path& project, const std::optional<std::string>& name = std::nullopt,
           const std::optional<std::string>& agent = std::nullopt,
           const std::optional<std::string>& department = std::nullopt, bool owner = true);

}  // namespace quorvel::vault::project_knowledge
