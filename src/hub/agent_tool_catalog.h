#pragma once
// The one provider-neutral list of Quorvel's own agent tools: for each tool its
// name, the description addressed to the agent and the JSON Schema of its
// arguments. The list holds no behaviour; the tool gate decides every call.
#include <string>
#include <vector>

#include "platform/json.h"

namespace quorvel::hub::agent_tool_catalog {

// The 28 tool definitions ({name, description, inputSchema}), built once on first use
// and never changed. A consumer that removes or rewrites definitions takes a copy.
const Json& TOOLS();

// An object schema: {type "object", properties, required (always a list),
// additionalProperties false}. Checks nothing.
Json schema(const Json& properties, const std::vector<std::string>& required = {});

}  // namespace quorvel::hub::agent_tool_catalog
