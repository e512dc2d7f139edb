#pragma once
// Incremental local recall with full-corpus coverage and scoped retrieval: the visible
// vault records closest in meaning to a question, exact-text hits first. Each call
// indexes at most 160 missing chunks through the local encoder helper, so a large
// vault is indexed over several calls; no vector leaves the machine.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"

namespace quorvel::vault::semantic_memory {

// The local encoder helper: a command that reads {"texts": [...]} on standard input
// and writes {"vectors": [...], "engine": name} (one vector per text, in order).
struct Encoder {
  std::vector<std::string> command;
  std::chrono::milliseconds run_limit = std::chrono::seconds(120);  // per helper run
  // How long a call waits while another call holds recall (one refresh at a time).
  std::chrono::milliseconds lock_wait = std::chrono::seconds(10);
};

// The installation's own encoder helper, run for the Node.js runtime `node`.
Encoder local_encoder(const std::string& node);

// Answers `query` (a text of 1 to 1,000 code points once trimmed) over the records of
// `project` that the reader sees (`owner`, or an agent with its department and
// session), at most max(1, min(50, limit)) entries. UserError for a question out of
// form; Unavailable "Semantic recall is busy. Try again shortly." when another call
// holds recall past `lock_wait`, and for a failed, silent or miscounting helper, in
// which case nothing of its batch is stored.
Json search(const std::filesystem::path& project, const Json& query, const Encoder& encoder, int limit = 8,
            const std::optional<std::string>& agent = std::nullopt,
            const std::optional<std::string>& department = std::nullopt, bool owner = true,
            const std::optional<std::string>& session = std::nullopt);

// The vectors and engine name of one helper run over `texts`.
struct Encoded {
  std::vector<std::vector<double>> vectors;
  std::string engine;
};
Encoded encode(const Encoder& encoder, const std::vector<std::string>& texts);

}  // namespace quorvel::vault::semantic_memory
