#include "service/routes.h"

#include "shared/service_integrations.h"

namespace quorvel::service {

// The read routes, in test order: the first entry whose path matches answers.
const std::vector<GetEntry>& get_routes() {
  static const std::vector<GetEntry> routes = {
      {GetEntry::exact, "/api/service-integrations",
       [](const Handler& handler, platform::http::Request&, const std::string&) {
         return json(200, shared::view(handler.runner));
       }},
  };
  return routes;
}

}  // namespace quorvel::service
