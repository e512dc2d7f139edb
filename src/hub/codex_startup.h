#pragma once
// The first prompt of every Codex session the connector starts or resumes: a reopened
// Codex session reports it as its prompt, which is no new work.

namespace quorvel::hub {

inline constexpr const char* CODEX_STARTUP_PROMPT = "Quorvel session initialization. Wait for queued project work.";

}  // namespace quorvel::hub
