#pragma once
// The fixed catalogue of the five AI providers: their sign-in modes, built-in
// model choices and the sentences that describe them to the owner. Nothing here
// keeps state or writes anything; any thread may call these at any time.
#include <optional>
#include <string>

#include "platform/json.h"

namespace quorvel::providers {

// The five entries in the owner's order (claude, codex, gemini, api, local), each
// with exactly `id`, `label`, `available`, `stage`, `authModes`, `models`, `detail`.
const Json& CATALOG();

// The catalogue entry whose `id` equals `provider_id` exactly (case counts), or none.
std::optional<Json> entry(const std::string& provider_id);

// The owner's view of the catalogue: every entry in order with `installed` added.
// `installed` looks for a program named by the id for claude, codex and gemini and
// is false without any lookup for api and local. Recomputed on every call.
Json public_list();

// The path of the command-line program `name`: the first executable non-folder file
// of that name on PATH (the system's default path when PATH is unset), else
// `.local/bin/<name>` under the user's home when it is a regular file (execute
// permission not required). Paths come back as joined, never resolved. None when
// neither exists, or when `name` is empty or not a bare file name.
std::optional<std::string> executable(const std::string& name);

}  // namespace quorvel::providers
