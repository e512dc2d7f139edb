#pragma once
// What the git review views and the reviewed checkout share inside the component.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace quorvel::workers::git_review {

// Whether tree entry `entry` is a plain file (a blob of mode 100644 or 100755), not a
// link or a linked repository.
bool regular_file(const Json& entry);

// The text of blob `oid`; none when its bytes are not UTF-8.
std::optional<std::string> blob_text(const std::filesystem::path& work, const std::string& oid);

// `output` split into lines at every kind of line break (line feed, carriage return,
// vertical tab, form feed, the file, group and record separators, U+0085, U+2028, U+2029).
std::vector<std::string> output_lines(std::string_view output);

}  // namespace quorvel::workers::git_review
