// The endpoint agent fills these; until then every call is refused.
#include "platform/errors.h"
#include "providers/endpoint_provider.h"

namespace quorvel::providers::endpoint_provider {

namespace {

[[noreturn]] void not_available() { throw Unavailable("The endpoint agent is not available in this service yet."); }

}  // namespace

Json launch(service::Runner&, const Json&) { not_available(); }

Json models(service::Runner&, const Json&) { not_available(); }

Json probe(service::Runner&, const Json&) { not_available(); }

}  // namespace quorvel::providers::endpoint_provider
