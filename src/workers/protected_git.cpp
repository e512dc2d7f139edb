/*
 * Runs Git and small Python helpers for registered working copies inside a short-lived Docker
 * container. A process-wide map, guarded by one mutex, links each copy's canonical path to its
 * worker image. `run` looks the copy up there, builds the docker command line and returns the
 * program's output. A copy has to be registered first: for an unregistered one `run` returns none
 * and starts nothing.
 */
#include "workers/protected_git.h"

#include <chrono>
#include <map>
#include <mutex>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/process.h"
#include "workers/worker_container.h"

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

// Different spellings of one directory must meet in one entry: without links, "/srv/a/../copy"
// becomes "/srv/copy". The weak form also accepts a path that no longer exists, so a deleted copy
// can be unregistered.
std::string key(const std::filesystem::path& work) {
  return std::filesystem::weakly_canonical(std::filesystem::absolute(work)).string();
}

constexpr auto CLIENT_TIMEOUT = std::chrono::seconds(30);
// The container kills the program 5 s before the host stops waiting for its client.
const char* const INSIDE_TIMEOUT = "25";
const char* const EXCLUDES =
    "from pathlib import Path; Path('/workspace/.git/info/exclude').write_text('.quorvel*\\nnode_modules/\\n')";

// Order matters: docker takes what precedes the image as its own options and passes the rest to
// the entrypoint. The result ends in "-s KILL 25", and the caller appends the program for
// `timeout` to run.
std::vector<std::string> container(const std::string& work, const std::string& image, bool interactive) {
  std::vector<std::string> argv = {"docker", "run"};
  if (interactive) argv.push_back("--interactive");
  argv.push_back("--rm");
  for (auto& item : worker_container::confinement(64, "256m", 1)) argv.push_back(std::move(item));
  argv.push_back("--user=" + worker_container::user());
  for (const auto& item : {"--tmpfs", "/tmp:rw,nosuid,size=32m", "--entrypoint", "timeout", "--mount"}) argv.push_back(item);
  argv.push_back(worker_container::mount(work, "/workspace"));
  for (const auto& item : {"--workdir", "/workspace"}) argv.push_back(item);
  argv.push_back(image);
  for (const auto& item : {"-s", "KILL", INSIDE_TIMEOUT}) argv.push_back(item);
  return argv;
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

std::optional<std::string> run(const std::filesystem::path& work, const std::vector<std::string>& args,
                               const std::optional<std::string>& input, const std::string& program) {
  const auto copy = key(work);
  // The image is copied out, so the registry lock is not held while the container runs.
  const auto image = image_for(copy);
  if (!image || image->empty()) return std::nullopt;
  for (const auto& arg : args)
    if (arg.starts_with("/")) throw UserError("Protected Git cannot access host paths. Use working-copy history.");
  if (program != "git" && program != "python3") throw UserError("Unknown protected Git helper.");
  auto argv = container(copy, *image, input.has_value());
  argv.push_back(program);
  // These settings precede the subcommand, where Git reads them: they accept the mounted directory
  // whoever owns it and turn off the file monitor and hooks the repository may configure.
  if (program == "git")
    for (const auto& item : {"-c", "safe.directory=/workspace", "-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null"})
      argv.push_back(item);
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = platform::process::run(argv, input.value_or(""), CLIENT_TIMEOUT);
  if (result.status != 0)
    throw UserError("Protected Git operation did not complete. Check the worker image and saved repository.");
  if (!platform::files::valid_utf8(result.out)) throw NotUtf8("Git printed text that is not UTF-8.");
  // Inside, the top level is "/workspace"; the caller knows the copy by its host path.
  if (args == std::vector<std::string>{"rev-parse", "--show-toplevel"}) return copy + "\n";
  return std::move(result.out);
}

bool write_excludes(const std::filesystem::path& work) {
  if (!registered(work)) return false;
  // A failed write throws from `run`, so a copy whose helper failed is not reported as done.
  run(work, {"-c", EXCLUDES}, std::nullopt, "python3");
  return true;
}

}  // namespace quorvel::workers::protected_git
