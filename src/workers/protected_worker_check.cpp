// The checks of a protected project's reviewed task: each check command becomes a
// throw-away, network-free container of the pinned worker image that sees nothing of
// the host but the task's prepared copy. No host fallback.
#include <algorithm>
#include <map>

#include "hub/agent_sessions.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/unicode.h"
#include "platform/uuid.h"
#include "service/connected_project.h"
#include "service/runner.h"
#include "workers/protected_worker.h"
#include "workers/worker_container.h"

namespace quorvel::workers::protected_worker {

namespace {

// In seconds, as the timeout program reads a bare number. A caller's larger value is cut to it, so
// 900 runs as 300 while 60 stays 60.
constexpr int LONGEST_CHECK = 300;

// The host programs a check may name, and the program of the image that stands for each.
const std::map<std::string, std::string> PROGRAMS = {{"node", "node"},       {"node.exe", "node"},
                                                     {"python", "python3"},  {"python.exe", "python3"},
                                                     {"python3", "python3"}, {"npm", "npm"},
                                                     {"npm.cmd", "npm"}};

// Only the lower-cased last part of the path is looked up, so "/usr/bin/Python3" gives python3.
// The host folder is dropped because it has no meaning inside the image.
std::string image_program(const std::string& host) {
  auto name = platform::unicode::lower(fs::path(host).filename().string());
  auto found = PROGRAMS.find(name);
  if (found == PROGRAMS.end()) throw UserError("This check program is not installed in the protected worker image.");
  return found->second;
}

// An absolute argument as the same place inside the container; any other unchanged.
std::string inside(const std::string& arg, const std::string& work) {
  // Relative arguments keep their meaning, since the container starts in /workspace, where the
  // same copy is mounted.
  if (!arg.starts_with("/")) return arg;
  auto resolved = platform::files::resolved_text(arg);
  if (!platform::files::within(resolved, work))
    throw UserError("Protected checks cannot read host paths outside their prepared copy.");
  // With a copy at /runs/7/copy, the argument /runs/7/copy/src/a.js becomes /workspace/src/a.js.
  return "/workspace/" + fs::path(resolved).lexically_relative(work).generic_string();
}

}  // namespace

// Builds the command but does not start it. A second value of nullopt means the arguments came
// back unchanged for an unprotected project; a name means the first value is a docker command that
// runs under that name.
std::pair<std::vector<std::string>, std::optional<std::string>> check_command(service::Runner& runner,
                                                                              const std::string& rid,
                                                                              const std::vector<std::string>& args,
                                                                              const std::filesystem::path& cwd,
                                                                              int timeout) {
  const auto run_folder = service::folder_for(runner, rid);
  const auto saved = run_folder / "project.json";
  std::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(saved, error)) || !runner.agent_sessions) return {args, std::nullopt};
  const auto project = platform::text_member(platform::parse_json(platform::files::read_file(saved)), "path");
  if (runner.agent_sessions->worker_policy(project).value("mode", Json()) != "protected") return {args, std::nullopt};
  const auto image = diagnostics();
  // Thrown instead of returning args, because unchanged args without a name are what an
  // unprotected check gets.
  if (image["available"] != true) throw UserError("Protected check image unavailable. No host fallback.");
  const auto work = platform::files::resolved_text(cwd);
  const auto folder = platform::files::resolved_text(run_folder);
  // The copy must lie strictly below the run folder. Mounting the run folder itself would show the
  // container project.json and whatever else is kept there.
  if (work == folder || !platform::files::within(work, folder))
    throw UserError("Protected checks require this task\u2019s prepared working copy.");
  // front() and begin() + 1 below need at least one argument.
  if (args.empty()) throw UserError("This check program is not installed in the protected worker image.");
  const auto program = image_program(args.front());
  std::vector<std::string> translated;
  for (auto arg = args.begin() + 1; arg != args.end(); ++arg) translated.push_back(inside(*arg, work));

  // A fresh UUID keeps checks that run at the same time from colliding on a container name.
  const auto name = "quorvel-validation-" + platform::uuid::v4();
  std::vector<std::string> command = {"docker", "run", "--rm", "--name", name};
  for (auto& item : worker_container::confinement(128, "1g", 2)) command.push_back(std::move(item));
  // Docker's own options end at the image; what follows goes to the timeout entry point. For
  // {"python", "-m", "pytest"} and a timeout of 60 the tail after the image is "-s KILL 60 python3
  // -m pytest".
  for (auto& item : std::vector<std::string>{"--user=" + worker_container::user(), "--entrypoint", "timeout", "--tmpfs",
                                             "/tmp:rw,nosuid,size=128m", "--mount", worker_container::mount(work, "/workspace"),
                                             "--workdir", "/workspace", image["image"].get<std::string>(), "-s", "KILL",
                                             std::to_string(std::min(timeout, LONGEST_CHECK)), program})
    command.push_back(std::move(item));
  command.insert(command.end(), translated.begin(), translated.end());
  // Comes after every test above, so a refused check leaves the working copy as it was.
  worker_container::give_to_worker(work);
  return {command, name};
}

}  // namespace quorvel::workers::protected_worker
