#pragma once
// The mission definition contract: a plan command checked and turned into the
// canonical mission definition, and the canonical JSON text of any value.
//
// Both functions are pure: no clock, no random source, no storage, so the same body
// and the same agents always give the same definition, derived ids included.
#include <set>
#include <string>

#include "platform/json.h"

namespace quorvel::work::mission_contract {

// The contract version that every definition carries.
inline constexpr int VERSION = 1;

// The definition of the plan `body` (`commandId`, `title`, `brief`, `steps`, optional
// `reviewPolicy`; other members are ignored) whose steps may name only the agents in
// `agents`. The mission id is the canonical form of `commandId`; each step's
// `messageId` is the version-5 UUID of "<step id>:attempt:1" in the mission id's
// namespace. Refuses with a UserError carrying the sentence of the first rule that
// fails; a body without `commandId` fails with NotFound.
Json definition(const Json& body, const std::set<std::string>& agents);

// The id `key` of the owner request `body`, read as a UUID and written in canonical
// form. NotFound when it is absent, UserError with the UUID reader's sentence when it is
// no UUID text.
std::string request_id(const Json& body, const std::string& key);

// The canonical text of `value`: members sorted by code point at every depth, no
// white space, text outside ASCII as UTF-8, control characters escaped.
std::string encode(const Json& value);

}  // namespace quorvel::work::mission_contract
