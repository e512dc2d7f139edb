#pragma once
// Agent runtime extensions: the opt-in repository-source inventory, which answers
// in place of the connected folder's inventory while TAMSORIC_REPOSITORY_SOURCE is
// exactly "1", with bounds wide enough for a whole repository.
#include <filesystem>
#include <map>
#include <set>
#include <string>

namespace quorvel::service::tamsoric_source {

// Relative path (forward slashes) to SHA-256 hex, in the same form as
// service::inventory; refuses with UserError as that one does, with its own bounds.
std::map<std::string, std::string> inventory(const std::filesystem::path& root, bool allow_empty = false,
                                             bool exclude_svg = false);

// The folder names its walk never enters, and the file suffixes it lists.
const std::set<std::string>& SKIP();
const std::set<std::string>& SUFFIXES();

}  // namespace quorvel::service::tamsoric_source
