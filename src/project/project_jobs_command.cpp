// The check command runner. A host project's command runs in the check sandbox, with its
// working folder as the check copy; a protected project's runs in its container through
// the container client. Output arrives through pipes, counted against the 20 MiB limit
// and never written to a file; its tail goes into command-progress.json about once a
// second, together with where the sandbox runs, so that the start after a killed service
// can end what the check left.
#include <chrono>
#include <cstdio>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/sandbox.h"
#include "platform/text.h"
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

constexpr std::size_t output_limit = 20971520;
constexpr std::size_t tail_bytes = 8000;
constexpr std::size_t final_characters = 16000;

std::string tail(const std::string& text) {
  return text.size() > tail_bytes ? text.substr(text.size() - tail_bytes) : text;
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

Json trace_record(const platform::sandbox::Trace& trace) {
  if (trace.group < 0) return nullptr;
  return {{"group", trace.group},
          {"groupStarted", trace.group_started},
          {"init", trace.init},
          {"initStarted", trace.init_started}};
}

platform::sandbox::Trace trace_of(const Json& record) {
  const auto id = [&](const char* key) { return record.at(key).is_number_integer() ? record.at(key).get<int>() : -1; };
  const auto start = [&](const char* key) {
    return record.at(key).is_number_unsigned() ? record.at(key).get<std::uint64_t>() : 0;
  };
  return {id("group"), start("groupStarted"), id("init"), start("initStarted")};
}

// Between two looks at a running command: the owner's cancellation, the service's stop,
// and the live record, written at once when the sandbox's place becomes known.
struct Watch {
  service::Runner& runner;
  const std::string& rid;
  const fs::path& record;
  Json& progress;
  Clock::time_point last = Clock::now();

  void operator()(const std::string& out, const std::string& err, const Json& sandbox) {
    cancelled(runner, rid);
    if (runner.pool.stopping()) throw Stopped();
    const auto now = Clock::now();
    if (now - last < std::chrono::seconds(1) && sandbox == progress.value("sandbox", Json())) return;
    last = now;
    progress["output"] = platform::files::utf8_replace_invalid(tail(out) + tail(err));
    if (!sandbox.is_null()) progress["sandbox"] = sandbox;
    shared::write_json(record, progress);
  }
};

platform::process::Result run_command(const std::vector<std::string>& command, bool in_container, const fs::path& cwd,
                                      int timeout, Watch& watch) {
  if (in_container) {
    // The container confines the check; its client needs the service's own environment.
    platform::process::Options options;
    options.cwd = cwd;
    options.env = check_environment();
    options.output_limit = output_limit;
    options.watch = [&](const platform::process::Progress& running) { watch(running.out, running.err, nullptr); };
    return platform::process::run(command, "", std::chrono::seconds(timeout), options);
  }
  platform::sandbox::Spec spec;
  spec.argv = command;
  spec.copy = cwd;
  spec.timeout = std::chrono::seconds(timeout);
  spec.output_limit = output_limit;
  spec.watch = [&](const platform::sandbox::Running& running) {
    watch(running.out, running.err, trace_record(running.trace));
  };
  return platform::sandbox::run(spec);
}

}  // namespace

CommandResult process(service::Runner& runner, const std::string& rid, const std::vector<std::string>& args,
                      const fs::path& cwd, int timeout) {
  cancelled(runner, rid);
  const fs::path folder = service::folder_for(runner, rid);
  std::vector<std::string> command = args;
  std::optional<std::string> container;
  if (runner.agent_sessions)
    std::tie(command, container) = workers::protected_worker::check_command(runner, rid, args, cwd, timeout);
  vault::for_operation(runner, rid, "harness", "local-check");
  const fs::path record = folder / "command-progress.json";
  Json progress = {{"command", label(command)}, {"started", service::now()}, {"running", true}, {"output", ""}};
  shared::write_json(record, progress);  // a job folder that cannot take it refuses before anything runs
  Watch watch{runner, rid, record, progress};

  const auto clean_up = [&] {
    if (container) remove_container(*container);
    progress.erase("sandbox");
    progress["running"] = false;
    progress["finished"] = service::now();
    shared::write_json(record, progress);
  };
  CommandResult result;
  try {
    platform::process::Result outcome;
    try {
      outcome = run_command(command, container.has_value(), cwd, timeout, watch);
    } catch (const platform::process::Timeout&) {
      throw Unavailable("The office operation timed out.");
    } catch (const platform::process::OutputLimit&) {
      throw Unavailable("Command output exceeded the 20 MiB limit.");
    }
    cancelled(runner, rid);
    result = {outcome.status, platform::files::utf8_replace_invalid(outcome.out),
              platform::files::utf8_replace_invalid(outcome.err)};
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

void end_left_checks(service::Runner& runner) {
  const auto runs = runner.store.db([](platform::sqlite::Connection& connection) {
    std::vector<std::string> ids;
    for (const auto& row : connection.query("SELECT id FROM runs WHERE kind='project' AND status='interrupted'"))
      ids.push_back(row.text("id"));
    return ids;
  });
  for (const auto& rid : runs) {
    try {
      auto progress = service::run_json(runner, rid, "command-progress.json");
      if (!progress || !progress->is_object() || !progress->contains("sandbox")) continue;
      platform::sandbox::end(trace_of((*progress)["sandbox"]));
      progress->erase("sandbox");
      (*progress)["running"] = false;
      shared::write_json(service::folder_for(runner, rid) / "command-progress.json", *progress);
    } catch (const std::exception& failure) {
      // One damaged record must not keep the service from starting.
      std::fprintf(stderr, "Quorvel could not end the check that task %s left running: %s\n", rid.c_str(),
                   failure.what());
    }
  }
}

}  // namespace quorvel::project
