// The check command runner. The child writes straight into two files of the job folder
// (no pipe through the service), which the runner watches for size, tails once a second
// into command-progress.json and reads back at the end. Everything the child started in
// its process group ends with it.
#include <chrono>
#include <fstream>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/uuid.h"
#include "project/project_jobs.h"
#include "service/connected_project.h"
#include "service/runner.h"
#include "service/store.h"
#include "shared/coding_tasks.h"
#include "vault/project_vault.h"
#include "workers/protected_worker.h"

namespace quorvel::project {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uintmax_t output_cap = 20971520;
constexpr std::uintmax_t tail_bytes = 8000;
constexpr std::size_t final_characters = 16000;
constexpr auto pass = std::chrono::milliseconds(200);

std::uintmax_t size_of(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return error ? 0 : size;
}

// `count` bytes of the file from `offset`, fewer when it is shorter.
std::string bytes_of(const fs::path& path, std::uintmax_t offset, std::uintmax_t count) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FolderUnavailable(path.string() + ": the command output could not be read.");
  in.seekg(static_cast<std::streamoff>(offset));
  std::string bytes(count, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(count));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

std::string tail(const fs::path& path) {
  const auto size = size_of(path);
  return bytes_of(path, size > tail_bytes ? size - tail_bytes : 0, tail_bytes);
}

std::string label(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& arg : args) text += (text.empty() ? "" : " ") + arg;
  return text;
}

std::string last_characters(const std::string& text, std::size_t count) {
  const auto characters = platform::text::code_points(text);
  if (characters <= count) return text;
  return std::string(platform::text::code_point_slice(text, characters - count, count));
}

void remove_container(const std::string& name) {
  try {
    platform::process::run({"docker", "rm", "--force", name}, "", std::chrono::seconds(10));
  } catch (const std::exception&) {
    // The container's own time limit ends it; a failed removal must not hide the result.
  }
}

}  // namespace

CommandResult process(service::Runner& runner, const std::string& rid, const std::vector<std::string>& args,
                      const fs::path& cwd, int timeout) {
  cancelled(runner, rid);
  const fs::path folder = service::folder_for(runner, rid);
  const std::string stamp = platform::uuid::v4();
  std::vector<std::string> command = args;
  std::optional<std::string> container;
  if (runner.agent_sessions)
    std::tie(command, container) = workers::protected_worker::check_command(runner, rid, args, cwd, timeout);
  vault::for_operation(runner, rid, "harness", "local-check");
  const fs::path out = folder / (stamp + ".stdout"), err = folder / (stamp + ".stderr");
  Json progress = {{"command", label(command)}, {"started", service::now()}, {"running", true}, {"output", ""}};
  platform::files::WriteOptions empty;
  empty.sync = false;
  platform::files::atomic_write(out, "", empty);
  platform::files::atomic_write(err, "", empty);

  std::optional<platform::process::Child> child;
  const auto clean_up = [&] {
    if (container) remove_container(*container);
    if (child) child->kill_group();
    progress["running"] = false;
    progress["finished"] = service::now();
    shared::write_json(folder / "command-progress.json", progress);
  };
  CommandResult result;
  try {
    platform::process::Options options;
    options.cwd = cwd;
    options.env = check_environment();
    child.emplace(platform::process::Child::Spec{command, err, options, out});
    child->close_input();
    const auto start = Clock::now();
    auto last = start - std::chrono::seconds(2);  // the first pass writes the record
    while (child->running()) {
      cancelled(runner, rid);
      if (runner.pool.stopping()) throw Stopped();
      const auto now = Clock::now();
      if (now - start > std::chrono::seconds(timeout)) throw Unavailable("The office operation timed out.");
      if (size_of(out) + size_of(err) > output_cap) throw Unavailable("Command output exceeded the 20 MiB limit.");
      if (now - last > std::chrono::seconds(1)) {
        last = now;
        progress["output"] = platform::files::utf8_replace_invalid(tail(out) + tail(err));
        shared::write_json(folder / "command-progress.json", progress);
      }
      child->wait_for(pass);
    }
    // What the child left running in its group would go on writing while the files are read.
    child->kill_group();
    cancelled(runner, rid);
    // Output written after the last look counts too, and no more than the cap is ever read.
    if (size_of(out) + size_of(err) > output_cap) throw Unavailable("Command output exceeded the 20 MiB limit.");
    result.out = platform::files::utf8_replace_invalid(bytes_of(out, 0, output_cap));
    result.err = platform::files::utf8_replace_invalid(bytes_of(err, 0, output_cap));
    const auto signal = child->exit_signal();
    result.exit_code = signal ? -*signal : child->exit_status().value_or(-1);
    progress["exitCode"] = result.exit_code;
    progress["output"] = last_characters(result.out + result.err, final_characters);
  } catch (...) {
    try {
      clean_up();
    } catch (const std::exception&) {
      // The failure that ended the command is the one to report.
    }
    throw;
  }
  clean_up();
  return result;
}

}  // namespace quorvel::project
