#pragma once
// Project learning as the vault opener and the read-before block use it.
#include <optional>

#include "platform/json.h"
#include "platform/sqlite.h"

namespace quorvel::vault::learning {

// Retires learning suggestions whose cited records changed or vanished, on the open
// vault connection (after the opener's schema commit). Writes only through it and
// never commits; does nothing while learning was never set up.
void reconcile(platform::sqlite::Connection& connection);

// The learning instructions {policy, submit} inside the caller's read transaction, or
// none while the project's learning policy is off. Reads only.
std::optional<Json> guidance(platform::sqlite::Connection& connection);

}  // namespace quorvel::vault::learning
