#include "workers/protected_worker.h"

#include "platform/errors.h"
#include "platform/files.h"
#include "service/connected_project.h"
#include "service/runner.h"
#include "workers/project_isolation.h"

namespace quorvel::workers::protected_worker {

// The validation image and its container command come with the protected worker
// component. Until then a protected project's checks are refused, never run on the host.
std::pair<std::vector<std::string>, std::optional<std::string>> check_command(service::Runner& runner,
                                                                              const std::string& rid,
                                                                              const std::vector<std::string>& args,
                                                                              const std::filesystem::path&, int) {
  const auto text = platform::files::read_file_if_exists(service::folder_for(runner, rid) / "project.json");
  if (!text || !runner.agent_sessions) return {args, std::nullopt};
  const auto path = platform::text_member(platform::parse_json(*text), "path");
  if (workers::project_isolation::policy(*runner.agent_sessions, path).value("mode", Json()) != "protected")
    return {args, std::nullopt};
  throw UserError("Protected check image unavailable. No host fallback.");
}

// This version ships no worker image, so no protected worker can run.
Json diagnostics() {
  return {{"available", false}, {"detail", "Protected worker images are not part of this version."}};
}

void credential(service::Runner&) {
  throw UserError("Protected provider access is not available in this version.");
}

}  // namespace quorvel::workers::protected_worker
