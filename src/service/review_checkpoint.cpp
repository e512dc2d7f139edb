/*
 * Sends one JSON request to the helper process and scans its output for the marked answer line, so
 * a caller gets either a parsed value or an exception.
 */
#include "service/review_checkpoint.h"

#include <algorithm>

#include "entry/runtime_paths.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"

namespace quorvel::service {

namespace {

constexpr std::string_view result_prefix = "QUORVEL_RESULT:";

}  // namespace

Json checkpoint(const std::string& node, const std::filesystem::path& data, const std::string& rid,
                const std::string& action, const Json& outcome) {
  // The path is made absolute so that it does not depend on the helper's working folder, and the
  // weak form accepts a database that does not exist yet.
  auto database = std::filesystem::weakly_canonical(std::filesystem::absolute(data)) / "review-workflows.db";
  Json request = {{"database", database.string()}, {"runId", rid}, {"action", action}, {"outcome", outcome}};
  auto result = platform::process::run(entry::node_helper(node, "review-workflow.mjs"), platform::json_text(request),
                                       std::chrono::seconds(30));
  if (result.status != 0) {
    auto error = platform::files::utf8_replace_invalid(result.err);
    const std::size_t characters = platform::text::code_points(error);
    // The min keeps the unsigned subtraction from wrapping: 700 code points start at 200, while
    // 120 start at 0 and are kept whole.
    const auto tail = platform::text::code_point_slice(error, characters - std::min<std::size_t>(characters, 500), 500);
    throw Unavailable("The saved review checkpoint is unavailable: " + std::string(tail));
  }
  auto out = platform::files::utf8_replace_invalid(result.out);
  std::size_t position = 0;
  while (position <= out.size()) {
    // A CRLF pair only yields an extra empty line, which cannot match the prefix. The first
    // matching line wins.
    auto end = out.find_first_of("\r\n", position);
    auto line = out.substr(position, end == std::string::npos ? std::string::npos : end - position);
    if (line.starts_with(result_prefix)) return platform::parse_json(line.substr(result_prefix.size()));
    if (end == std::string::npos) break;
    position = end + 1;
  }
  throw Unavailable("The workflow did not return a checkpoint.");
}

}  // namespace quorvel::service
