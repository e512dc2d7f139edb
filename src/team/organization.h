#pragma once
// The per-project team registry document.
#include "platform/json.h"

namespace quorvel::service {
class Runner;
}

namespace quorvel::team {

// At start-up: chats left `thinking` become `interrupted`; the connected project's
// document is made sure to exist.
void recover(service::Runner& runner);

}  // namespace quorvel::team
