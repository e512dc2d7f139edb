/*
 * Hashes one fixed text form, so members' insertion order never matters.
 */
#include "platform/json_digest.h"

#include "platform/crypto.h"

namespace quorvel::platform {

std::string json_digest(const Json& value) { return crypto::sha256_hex(json_text(value, Style::sorted_compact())); }

}  // namespace quorvel::platform
