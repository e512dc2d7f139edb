#include "work/local_alpha.h"

#include "platform/crypto.h"
#include "platform/files.h"
#include "service/runner.h"

namespace quorvel::work {

namespace fs = std::filesystem;

std::string key(const fs::path& folder) {
  return platform::crypto::sha256_hex(fs::weakly_canonical(fs::absolute(folder)).string());
}

Json library(service::Runner& runner) {
  auto text = platform::files::read_file_if_exists(runner.data / "library.json");
  return text ? platform::parse_json(*text) : Json::object();
}

// The task queue and the library writer come with the local project library component.
void pause_all(service::Runner&) {}

void remember(service::Runner&, const Json&) {}

}  // namespace quorvel::work
