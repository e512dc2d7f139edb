#pragma once
// The helper components of bin/quorvel-runtime, one per packaged helper script,
// chosen by the script's stem after --component. Each takes the arguments after
// the stem and returns the process's exit status.
#include <string>
#include <vector>

namespace quorvel::runtime {

int agent_process_bridge(const std::vector<std::string>& args);
int evaluate_output(const std::vector<std::string>& args);
int hive_bridge(const std::vector<std::string>& args);
int mission_workflow(const std::vector<std::string>& args);
int review_workflow(const std::vector<std::string>& args);
int secret_crypto(const std::vector<std::string>& args);
int semantic_encoder(const std::vector<std::string>& args);

}  // namespace quorvel::runtime
