#include "workers/protected_git.h"

#include <map>
#include <mutex>

namespace quorvel::workers::protected_git {

namespace {

struct Registry {
  std::recursive_mutex lock;
  std::map<std::string, std::string> roots;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

std::string key(const std::filesystem::path& work) {
  return std::filesystem::weakly_canonical(std::filesystem::absolute(work)).string();
}

}  // namespace

void register_copy(const std::filesystem::path& work, const std::string& image) {
  std::lock_guard guard(registry().lock);
  registry().roots[key(work)] = image;
}

bool registered(const std::filesystem::path& work) {
  std::lock_guard guard(registry().lock);
  return registry().roots.count(key(work)) > 0;
}

std::optional<std::string> image_for(const std::filesystem::path& work) {
  std::lock_guard guard(registry().lock);
  auto found = registry().roots.find(key(work));
  if (found == registry().roots.end()) return std::nullopt;
  return found->second;
}

void unregister(const std::filesystem::path& work) {
  std::lock_guard guard(registry().lock);
  registry().roots.erase(key(work));
}

}  // namespace quorvel::workers::protected_git
