#include "service/routes.h"

#include "project/project_jobs.h"
#include "service/runner.h"

namespace quorvel::service {

// The read routes, in test order: the first entry whose path matches answers.
const std::vector<GetEntry>& get_routes() {
  static const std::vector<GetEntry> routes = {
      {GetEntry::exact, "/api/project",
       [](const Handler& handler, platform::http::Request&, const std::string&) {
         return json(200, project::state(handler.runner));
       }},
  };
  return routes;
}

}  // namespace quorvel::service
