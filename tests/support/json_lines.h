#pragma once
// A log of one JSON value per line, as the fakes write their requests.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/json.h"

namespace quorvel::testing {

// The values of the lines of `file`, in order.
inline std::vector<Json> json_lines(const std::filesystem::path& file) {
  std::vector<Json> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(platform::parse_json(line));
  return lines;
}

}  // namespace quorvel::testing
