#include "providers/tamsoric_noop.h"

namespace quorvel::providers::tamsoric_noop {

// The no-op refusal comes with the runtime extensions; until then such an edit takes
// the ordinary road (an owner decision where one is needed).
std::optional<std::string> reason(const std::string&, const Json&) { return std::nullopt; }

}  // namespace quorvel::providers::tamsoric_noop
