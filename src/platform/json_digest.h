#pragma once
// The digest of JSON values that a later request must match exactly.
#include <string>

#include "platform/json.h"

namespace quorvel::platform {

// SHA-256 of `value` written as canonical JSON text, as 64 lower-case hexadecimal
// digits: keys in code-point order at every level, ", " and ": " between members, every
// control character, DEL and every character outside ASCII escaped (the solidus is not),
// as the sorted compact style of json_text writes it. The fingerprint of a confirmed preview.
std::string json_digest(const Json& value);

}  // namespace quorvel::platform
