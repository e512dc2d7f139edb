#pragma once
// The catalogue of the five providers and their sign-in modes.
#include <optional>
#include <string>

#include "platform/json.h"

namespace quorvel::providers {

// The catalogue entry (with `id` and `label`) of a provider id, or none.
std::optional<Json> entry(const std::string& provider_id);

}  // namespace quorvel::providers
