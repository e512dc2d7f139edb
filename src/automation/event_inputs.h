#pragma once
// Inputs of signed webhook events pinned per delivery.
#include <string>

#include "platform/sqlite.h"

namespace quorvel::automation::event_inputs {

// The reference block of the inputs pinned for delivery `did`, read in the caller's
// use `db`; empty text when none were pinned.
std::string context(platform::sqlite::Connection& db, const std::string& did);

}  // namespace quorvel::automation::event_inputs
