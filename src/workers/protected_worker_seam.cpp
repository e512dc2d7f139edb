#include "platform/errors.h"
#include "platform/files.h"
#include "service/connected_project.h"
#include "service/runner.h"
#include "workers/protected_worker.h"

namespace quorvel::workers::protected_worker {

// The validation container of a check comes with protected project checks. Until then a
// protected project's checks are refused, never run on the host.
std::pair<std::vector<std::string>, std::optional<std::string>> check_command(service::Runner& runner,
                                                                              const std::string& rid,
                                                                              const std::vector<std::string>& args,
                                                                              const std::filesystem::path&, int) {
  const auto text = platform::files::read_file_if_exists(service::folder_for(runner, rid) / "project.json");
  if (!text || !runner.agent_sessions) return {args, std::nullopt};
  const auto path = platform::text_member(platform::parse_json(*text), "path");
  if (runner.agent_sessions->worker_policy(path).value("mode", Json()) != "protected") return {args, std::nullopt};
  throw UserError("Protected check image unavailable. No host fallback.");
}

}  // namespace quorvel::workers::protected_worker
