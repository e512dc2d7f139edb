#include "app/routes.h"

#include "vault/project_vault.h"
#include "service/runner.h"
#include "team/organization.h"
#include "project/project_jobs.h"
#include "shared/service_integrations.h"

namespace quorvel::app {

using namespace service;

// The read routes, in test order: the first entry whose path matches answers.
const std::vector<GetEntry>& get_routes() {
  static const std::vector<GetEntry> routes = {
      {GetEntry::exact, "/api/service-integrations",
       [](const Handler& handler, platform::http::Request&, const std::string&) {
         return json(200, shared::view(handler.runner));
       }},
      {GetEntry::exact, "/api/vault/browse",
       [](const Handler& handler, platform::http::Request& request, const std::string&) {
         return json(200, vault::browse_view(handler.runner, request));
       }},
      {GetEntry::exact, "/api/vault",
       [](const Handler& handler, platform::http::Request& request, const std::string&) {
         return json(200, vault::view(handler.runner, request));
       }},
      {GetEntry::exact, "/api/organization",
       [](const Handler& handler, platform::http::Request&, const std::string&) {
         return json(200, team::state(handler.runner));
       }},
      {GetEntry::exact, "/api/project",
       [](const Handler& handler, platform::http::Request&, const std::string&) {
         return json(200, project::state(handler.runner));
       }},
  };
  return routes;
}

}  // namespace quorvel::app
