// The owner's team command: the gate every act passes and the role-pack acts.
#include <mutex>

#include "platform/errors.h"
#include "service/connected_project.h"
#include "service/runner.h"
#include "team/organization.h"
#include "team/role_templates.h"

namespace quorvel::team {

Json action(service::Runner& runner, const Json& body) {
  std::lock_guard guard(runner.mutation_lock);
  auto config = service::saved_configuration(runner);
  if (!config || !body.contains("projectPath") || body["projectPath"] != config->at("path")) {
    throw UserError("Select this agent\u2019s project first.");
  }
  auto value = registry(runner, *config, true);
  const auto act = body.value("action", Json());
  if (act == "preview-roles") return role_templates::normalize(platform::required(body, "pack"));
  if (act == "export-roles") return role_templates::export_pack(value);
  if (act == "import-roles") return role_templates::apply(runner, *config, value, body);
  // The chat, department, worker and assignment acts join here with their own component.
  throw UserError("Unknown agent action.");
}

}  // namespace quorvel::team
