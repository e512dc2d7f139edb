#include "automation/github_intake.h"

namespace quorvel::automation::github_intake {

// The intake tables come with the GitHub intake component.
void setup(platform::sqlite::Connection&) {}

}  // namespace quorvel::automation::github_intake
