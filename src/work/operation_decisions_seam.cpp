// Until owner decisions and work continuations are built there are no goal phases or
// mission steps to link, so an approval is left unlinked: the owner still decides it
// in Ask me, and the agent's identical retry carries the work on.
#include "work/operation_decisions.h"

namespace quorvel::work {

void record(platform::sqlite::Connection& db, const Json& row, const std::string& aid) {}

}  // namespace quorvel::work
