#pragma once
// The fixed list of city vehicles an agent may drive in the interface's city view.
#include "platform/json.h"

namespace quorvel::entry {

// The 22 vehicle choices, each {id, label, mesh, portrait, pack}, in display order.
// Built once on first use and never changed; whoever hands it out gives a copy.
const Json& VEHICLE_TYPES();

}  // namespace quorvel::entry
