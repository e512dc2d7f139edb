#include "service/routes.h"

#include "vault/project_vault.h"

namespace quorvel::service {

// The read routes, in test order: the first entry whose path matches answers.
const std::vector<GetEntry>& get_routes() {
  static const std::vector<GetEntry> routes = {
      {GetEntry::exact, "/api/vault/browse",
       [](const Handler& handler, platform::http::Request& request, const std::string&) {
         return json(200, vault::browse_view(handler.runner, request));
       }},
      {GetEntry::exact, "/api/vault",
       [](const Handler& handler, platform::http::Request& request, const std::string&) {
         return json(200, vault::view(handler.runner, request));
       }},
  };
  return routes;
}

}  // namespace quorvel::service
