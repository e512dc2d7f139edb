#include "platform/files.h"
#include "work/local_alpha.h"

namespace quorvel::work {

Json load(const std::filesystem::path& path, const Json& fallback) {
  auto text = platform::files::read_file_if_exists(path);
  return text ? platform::parse_json(*text) : fallback;
}

}  // namespace quorvel::work
