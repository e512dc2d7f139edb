// The provider catalogue component adds sign-in modes and launch details; until then an
// entry holds its id and label.
#include "providers/provider_catalog.h"

namespace quorvel::providers {

std::optional<Json> entry(const std::string& provider_id) {
  static const std::pair<const char*, const char*> labels[] = {
      {"claude", "Claude Code"}, {"codex", "Codex · ChatGPT"}, {"gemini", "Gemini API"},
      {"api", "API providers"},  {"local", "Local models"},
  };
  for (const auto& [id, label] : labels)
    if (provider_id == id) return Json{{"id", id}, {"label", label}};
  return std::nullopt;
}

}  // namespace quorvel::providers
