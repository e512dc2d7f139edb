#pragma once
// Helpers shared by the goal components' files; not for other components.
#include <string>
#include <vector>

#include "platform/json.h"

namespace quorvel::project::goals_internal {

// A UUID given in a request or tool call as its canonical text; UserError "badly
// formed hexadecimal UUID string" for anything else.
std::string uuid_of(const Json& value);

// The steps of a plan (objects with a text `id` and an optional list `dependsOn` of
// texts) that no step depends on, in plan order. UserError "Give every plan step an id
// and a list of the step ids it depends on." for a step of another shape.
std::vector<Json> final_steps(const Json& steps);

}  // namespace quorvel::project::goals_internal
