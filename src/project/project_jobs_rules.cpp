// The rules every proposal passes before a file of it reaches a review copy. Pure:
// nothing is read or written.
#include <set>

#include "platform/errors.h"
#include "project/project_jobs.h"
#include "project/project_resources.h"
#include "service/project_files.h"
#include "workers/founder_delivery.h"

namespace quorvel::project {

namespace {

constexpr std::size_t max_files = 24;
constexpr std::size_t max_file_bytes = 150000;

}  // namespace

Contents validate_files(const Json& proposal, const std::map<std::string, std::string>& baseline) {
  const Json files = proposal.is_object() ? proposal.value("files", Json()) : Json();
  // The length is judged before any entry, so an oversized list costs nothing more.
  if (!files.is_array() || files.empty() || files.size() > max_files)
    throw UserError("Coding returned no supported changes.");
  Contents contents;
  std::set<std::string> seen;
  for (const auto& entry : files) {
    const Json path = entry.is_object() ? entry.value("path", Json("")) : Json("");
    service::validate_file_path(path, baseline);
    const auto& name = path.get_ref<const std::string&>();
    if (!seen.insert(name).second) throw UserError("Duplicate file path: " + name);
    const Json content = entry.is_object() ? entry.value("content", Json()) : Json();
    if (!content.is_string() || content.get_ref<const std::string&>().size() > max_file_bytes)
      throw UserError("Coding returned an oversized or invalid file.");
    const auto& text = content.get_ref<const std::string&>();
    if (service::suffix(name) == ".svg") workers::validate_svg(text);
    contents.emplace_back(name, text);
  }
  return contents;
}

}  // namespace quorvel::project
