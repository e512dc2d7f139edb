#include "service/routes.h"

namespace quorvel::service {

// The read routes, in test order: the first entry whose path matches answers.
const std::vector<GetEntry>& get_routes() {
  static const std::vector<GetEntry> routes = {};
  return routes;
}

}  // namespace quorvel::service
