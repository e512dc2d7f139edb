/*
 * Runs a command of an agent session in a Docker container over a read-only copy of its working
 * copy, and keeps a switch per project and a record per run. `execute` checks the request, admits
 * it under `sandbox_lock` and hands it to `Run`; `close_run` then saves the outcome, announces it
 * and appends it to the vault. While a command runs, its entry in `manager.sandbox_cancellations`
 * both marks the session as busy and lets `cancel` reach it. `setup` comes first, since admission,
 * policy and state read its tables.
 */
#include "sessions/agent_sandbox.h"

#include <cmath>
#include <fstream>
#include <optional>

#include "entry/runtime_paths.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/uuid.h"
#include "service/project_files.h"
#include "sessions/agent_road.h"
#include "vault/project_vault.h"

namespace quorvel::sessions::agent_sandbox {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace process = platform::process;

constexpr const char* ARGUMENTS = "Use a command argument list and a timeout of 1\u2013120 seconds.";
constexpr const char* INSTALL = "Install Docker and start its Linux engine to use isolated command checks.";
constexpr const char* ENGINE = "The Docker engine is unavailable.";
constexpr const char* SCOPE =
    "Only this command tool runs in a container. The Claude provider runs on the host. Container checks use a "
    "read-only snapshot, no network or provider credentials, and temporary scratch space; they never apply project "
    "changes.";
constexpr const char* CLEANUP = "Container cleanup could not be confirmed; its internal timeout remains active.";
// The two output files together may reach this many bytes before the command is stopped; the two
// limits below only shorten what the result keeps of each.
constexpr std::size_t OUTPUT_LIMIT = 2'000'000;
constexpr std::size_t STDOUT_KEPT = 64'000;
constexpr std::size_t STDERR_KEPT = 16'000;
constexpr auto CYCLE = 150ms;

// A command id, an argument list and a time-out, as the tool's arguments give them.
struct Request {
  std::string id;
  // `text` is `record` written compactly with sorted keys, so equal requests give equal text; it
  // is what the run's row stores and what a repeat is compared with.
  Json record;
  std::string text;
  long long timeout = 30;
};

Request read_request(const Json& body) {
  Request request;
  const Json& given = body.at("commandId");
  if (!given.is_string()) throw UserError(platform::uuid::malformed);
  request.id = platform::uuid::canonical(given.get<std::string>());
  const Json& command = platform::member(body, "command");
  bool valid = command.is_array() && !command.empty() && command.size() <= 40;
  std::size_t total = 0;
  // A value that already failed is replaced by an empty list, so something that is not an array is
  // not walked.
  for (const auto& element : valid ? command : Json::array()) {
    if (!element.is_string()) {
      valid = false;
      break;
    }
    const auto& text = element.get_ref<const std::string&>();
    auto length = platform::text::code_points(text);
    // Program arguments end at a NUL byte, so an element containing one could not be passed whole.
    // Lengths count code points: two elements of 8000 just fit the total of 16000, and one more
    // character is refused.
    valid = valid && length > 0 && length <= 8000 && text.find('\0') == std::string::npos;
    total += length;
  }
  valid = valid && total <= 16000;
  if (body.contains("timeoutSeconds")) {
    const Json& timeout = body["timeoutSeconds"];
    // The type is tested before the number is read. A time-out that is present but null,
    // fractional or out of range is refused, not clamped or replaced by the default of 30.
    valid = valid && timeout.is_number_integer() && timeout.get<long long>() >= 1 && timeout.get<long long>() <= 120;
    if (valid) request.timeout = timeout.get<long long>();
  }
  if (!valid) throw UserError(ARGUMENTS);
  // The image is part of the record, so a command id repeated after the profile's image changed
  // counts as different work.
  auto image = profile()["image"];
  request.record = {{"command", command}, {"image", image}, {"timeoutSeconds", request.timeout}};
  request.text = platform::json_text(request.record, platform::Style::sorted_compact());
  return request;
}

Json parsed_or_null(const std::string& text) { return text.empty() ? Json() : platform::parse_json(text); }

// The answer for a command id that already made a run; refuses one used for other work.
Json repeat_answer(const sqlite::Row& run, const Json& row, const Request& request) {
  if (run.text("session_id") != hub::field(row, "id") || run.text("project") != hub::field(row, "project") ||
      run.text("request") != request.text)
    throw UserError("This command ID was used for different work.");
  // The first run may still be going; the answer then carries the status "running" and a null
  // result.
  return {{"id", request.id},
          {"status", run.text("status")},
          {"duplicate", true},
          {"result", parsed_or_null(run.text("result"))}};
}

bool holding(const Json& controls) {
  return controls.is_object() && (platform::truthy(platform::member(controls, "paused")) ||
                                  platform::truthy(platform::member(controls, "halted")));
}

// The admission checks in order, under `sandbox_lock` and inside one `db` use: the
// repeat answer when the id made a run, else none once every check passed.
std::optional<Json> admission(hub::AgentSessions& manager, sqlite::Connection& c, const Json& row,
                              const Request& request) {
  // This comes before the other checks, so a repeat gets its stored answer even after the
  // project's switch was turned off or the session was paused.
  if (auto run = c.query_one("SELECT * FROM sandbox_runs WHERE id=?", {request.id}))
    return repeat_answer(*run, row, request);
  const auto sid = hub::field(row, "id");
  if (!enabled(manager, hub::field(row, "project")))
    throw UserError("Enable isolated command checks for this project before using this tool.");
  // Entries stand here from admission until `close_run`, which limits each session to one command
  // at a time. The walk needs `sandbox_lock`, as `cancel` and other runs use the same map.
  for (const auto& [id, entry] : manager.sandbox_cancellations)
    if (entry.first == sid) throw UserError("This agent already has an isolated command running.");
  // The caller's `row` may be older than the latest pause or halt, so the controls are read again
  // from the database.
  auto fresh = hub::AgentSessions::session(c, sid);
  auto controls = hub::field(fresh, "controls");
  if (holding(controls.empty() ? Json::object() : platform::parse_json(controls)))
    throw UserError("Agent controls are holding new commands.");
  return std::nullopt;
}

// Copies every inventoried file into `snapshot` with its mode and time stamps, then
// checks that neither the copy nor the working copy differs from `files`.
void take_snapshot(const fs::path& workspace, const fs::path& snapshot,
                   const std::map<std::string, std::string>& files) {
  for (const auto& [relative, digest] : files) {
    auto source = service::safe_target(workspace, relative);
    auto target = snapshot / relative;
    fs::create_directories(target.parent_path());
    fs::copy_file(source, target, fs::copy_options::overwrite_existing);
    fs::permissions(target, fs::status(source).permissions());
    // The copy would otherwise carry the time of copying; tools that compare time stamps, such as
    // make, need the order of the originals.
    fs::last_write_time(target, fs::last_write_time(source));
  }
  // Both comparisons are needed. A file altered before its turn to be copied shows in the
  // snapshot, while one added after `files` was taken is missing from the snapshot and shows only
  // in the working copy.
  if (service::inventory(snapshot) != files || service::inventory(workspace) != files)
    throw UserError("The working copy changed while preparing the command snapshot.");
}

std::vector<std::string> container_line(const fs::path& docker, const std::string& name, const fs::path& snapshot,
                                        const Request& request) {
  // The time-out runs inside the container, through a `timeout` program that the image must
  // provide, so it still ends the command when this service or the docker client has gone. The
  // root file system and /workspace are read-only, which leaves /tmp as scratch space, and `--rm`
  // deletes the container once it ends.
  std::vector<std::string> argv = {docker.string(),
                                   "run",
                                   "--rm",
                                   "--name",
                                   name,
                                   "--network=none",
                                   "--cap-drop=ALL",
                                   "--security-opt=no-new-privileges",
                                   "--read-only",
                                   "--pids-limit=128",
                                   "--memory=512m",
                                   "--cpus=1",
                                   "--user=65534:65534",
                                   "--mount",
                                   "type=bind,src=" + snapshot.string() + ",dst=/workspace,readonly",
                                   "--tmpfs",
                                   "/tmp:rw,nosuid,size=64m",
                                   "--workdir",
                                   "/workspace",
                                   request.record["image"].get<std::string>(),
                                   "timeout",
                                   "-s",
                                   "KILL",
                                   std::to_string(request.timeout)};
  // Each element stays an argument of its own, so "a b" is not split, and no shell interprets it
  // unless the command itself names one.
  for (const auto& element : request.record["command"]) argv.push_back(element.get<std::string>());
  return argv;
}

// Removes the container by name; false when the removal could not be run to its end.
bool remove_container(const std::optional<fs::path>& docker, const std::string& name) {
  if (!docker) return false;
  try {
    process::run({docker->string(), "rm", "--force", name}, "", 10s);
    return true;
  } catch (const Unavailable&) {
    return false;
  }
}

// The size of a file, 0 while it cannot be read.
std::uintmax_t size_of(const fs::path& file) {
  std::error_code failed;
  auto size = fs::file_size(file, failed);
  return failed ? 0 : size;
}

std::string cut_decoded(const std::string& bytes, std::size_t kept) {
  // The cut counts bytes and may fall inside a multi-byte character; the replacement afterwards
  // turns the broken end into valid text.
  return platform::files::utf8_replace_invalid(std::string_view(bytes).substr(0, kept));
}

// One admitted command from the snapshot to its result record.
class Run {
 public:
  // `row` and `request` are kept as references and must outlive the run. The clock starts here, so
  // the deadline and the reported duration include taking the snapshot.
  Run(hub::AgentSessions& manager, const Json& row, const Request& request, std::shared_ptr<hub::StopEvent> cancel)
      : manager_(manager),
        row_(row),
        request_(request),
        cancel_(std::move(cancel)),
        name_("quorvel-check-" + request.id),
        docker_(process::which("docker")),
        start_(Clock::now()) {}

  // The outcome and the result record; every failure becomes the result's failure form.
  std::pair<std::string, Json> finish() {
    try {
      guarded();
    } catch (const std::exception& failure) {
      auto text = platform::failure_text(failure, "The isolated command failed.");
      result_ = {{"detail", std::string(platform::text::code_point_prefix(text, 2000))},
                 {"workspaceChangesApplied", false}};
    }
    // The client can still be running when an exception left `supervise` or `stop`. The container
    // goes first, because it belongs to the Docker engine and killing the client alone would not
    // end it.
    if (child_ && child_->running()) {
      if (!remove_container(docker_, name_)) result_["cleanupDetail"] = CLEANUP;
      child_->kill_group();
    }
    return {outcome_, result_};
  }

 private:
  void guarded() {
    const auto sid = hub::field(row_, "id");
    const auto project = hub::field(row_, "project");
    const auto workspace = fs::path(hub::field(row_, "workspace"));
    // This inventory is the reference that the snapshot and the working copy must both still match
    // once copying is done.
    auto files = service::inventory(workspace);
    vault::before(project, hub::field(row_, "agent"), sid, "isolated-command");
    manager_.event(sid, "sandbox-started", Json{{"detail", "Isolated command " + request_.id}});
    // The output files lie beside `snapshot`, not in it; only `snapshot` is mounted, so the
    // command does not find its own output in /workspace.
    platform::files::TemporaryFolder folder(fs::temp_directory_path(), "quorvel-check-");
    const auto snapshot = folder.path() / "snapshot";
    fs::create_directory(snapshot);
    take_snapshot(workspace, snapshot, files);
    // The constructor searched for docker anew, so it can be missing here although `diagnostics`
    // found it a moment earlier.
    if (!docker_) throw Unavailable("The docker program was not found on the search path.");
    const auto out = folder.path() / "stdout";
    const auto err = folder.path() / "stderr";
    for (const auto& file : {out, err})
      if (!std::ofstream(file, std::ios::binary | std::ios::trunc)) throw FolderUnavailable("Cannot create " + file.string());
    // Output goes to files instead of pipes, so a command that prints a lot cannot block on a full
    // pipe while `supervise` only looks at sizes.
    child_ = std::make_unique<process::Child>(
        process::Child::Spec{container_line(*docker_, name_, snapshot, request_), err, {}, out});
    child_->close_input();
    supervise(out, err);
    stop();
    auto stdout_bytes = platform::files::read_file(out);
    auto stderr_bytes = platform::files::read_file(err);
    auto signal = child_->exit_signal();
    double duration = std::chrono::duration<double>(Clock::now() - start_).count();
    // A client ended by a signal is reported as the negative signal number, so signal 9 gives -9;
    // -1 stands for neither a signal nor a status.
    result_ = {{"exitCode", signal ? -*signal : child_->exit_status().value_or(-1)},
               {"stdout", cut_decoded(stdout_bytes, STDOUT_KEPT)},
               {"stderr", cut_decoded(stderr_bytes, STDERR_KEPT)},
               {"outputTruncated", stdout_bytes.size() > STDOUT_KEPT || stderr_bytes.size() > STDERR_KEPT},
               {"durationSeconds", std::round(duration * 1000) / 1000},
               {"workspaceChangesApplied", false},
               {"network", "none"},
               {"image", request_.record["image"]}};
  }

  // Watches the running client until it ends or a stop condition holds.
  void supervise(const fs::path& out, const fs::path& err) {
    // The extra 10 s let the container's own time-out act first. With a time-out of 30 and 3 s
    // spent on the snapshot, the command is killed inside the container at about 33 s and the run
    // normally ends by the client's exit status; "timed_out" is for a client still running after
    // 40 s.
    const auto deadline = start_ + std::chrono::seconds(request_.timeout + 10);
    while (child_->running()) {
      // The project's switch is read in each cycle, so turning it off also stops a command already
      // running.
      if (cancel_->is_set() || manager_.stop.is_set() || !enabled(manager_, hub::field(row_, "project"))) {
        outcome_ = "cancelled";
        return;
      }
      if (Clock::now() > deadline) {
        outcome_ = "timed_out";
        return;
      }
      if (size_of(out) + size_of(err) > OUTPUT_LIMIT) {
        outcome_ = "output_limit";
        return;
      }
      // Waiting on the event instead of sleeping lets a cancellation end the pause early; a
      // service stop or a changed switch is seen at the next cycle.
      cancel_->wait(CYCLE);
    }
  }

  // Ends a client that still runs (its container removed by name), else takes the
  // outcome from its exit status.
  void stop() {
    // A client that ended by itself is judged by its exit status, even if `supervise` had just
    // chosen "cancelled" or another outcome. Without an exit status the comparison with 0 is
    // false, which gives "failed".
    if (!child_->running()) {
      outcome_ = child_->exit_status() == 0 ? "succeeded" : "failed";
      return;
    }
    // Removing the container normally makes the attached client end too, so it gets 5 s to do so
    // before its process group is killed. An exception here is turned into the result by `finish`,
    // which then tries the cleanup again.
    process::run({docker_->string(), "rm", "--force", name_}, "", 10s);
    if (child_->wait_for(5s)) return;
    child_->kill_group();
    if (!child_->wait_for(5s)) throw Unavailable("The container client did not end after it was killed.");
  }

  hub::AgentSessions& manager_;
  const Json& row_;
  const Request& request_;
  std::shared_ptr<hub::StopEvent> cancel_;
  std::string name_;
  std::optional<fs::path> docker_;
  Clock::time_point start_;
  std::unique_ptr<process::Child> child_;
  // Stands until `supervise` or `stop` sets another, so a failure before the client starts is
  // reported as "failed".
  std::string outcome_ = "failed";
  Json result_ = Json::object();
};

// Records, announces and journals the end of run `id`.
void close_run(hub::AgentSessions& manager, const Json& row, const std::string& id, const std::string& outcome,
               const Json& result) {
  {
    std::lock_guard guard(manager.sandbox_lock);
    // From here `cancel` no longer finds the run and the session may be admitted for another
    // command, although the row reads "running" until the update below.
    manager.sandbox_cancellations.erase(id);
  }
  manager.db([&](sqlite::Connection& c) {
    c.run("UPDATE sandbox_runs SET status=?,result=?,updated=? WHERE id=?",
          {outcome, platform::json_text(result, platform::Style::compact()), vault::now(), id});
  });
  const auto sid = hub::field(row, "id");
  manager.event(sid, "sandbox-finished", Json{{"detail", outcome + " \u00b7 " + id}});
  Json body = {{"id", id}, {"status", outcome}};
  // The result's members are placed beside `id` and `status`, so a result must not use those two
  // names itself.
  for (const auto& [key, value] : result.items()) body[key] = value;
  vault::AppendOptions options;
  options.run_id = sid;
  options.entry_id = "sandbox:" + id;
  options.scope = "agent";
  options.scope_key = hub::field(row, "agent");
  vault::append(hub::field(row, "project"), "result", hub::field(row, "agent"), "Isolated command result", body,
                options);
}

}  // namespace

// Only `image` is checked; other members pass through to the caller of `state` as they stand in
// the file.
Json profile() {
  auto value = platform::read_json_file(entry::runtime_resource("sandbox-profile.json"));
  if (!value.is_object() || !value.contains("image") || !value["image"].is_string())
    throw UserError("The sandbox profile must name its image.");
  return value;
}

void setup(AgentSessions& manager) {
  manager.db([](sqlite::Connection& c) {
    c.script(
        "CREATE TABLE IF NOT EXISTS sandbox_policies(project TEXT PRIMARY KEY, enabled INTEGER, version INTEGER);"
        "CREATE TABLE IF NOT EXISTS sandbox_runs(id TEXT PRIMARY KEY, project TEXT, session_id TEXT, request TEXT, "
        "status TEXT, result TEXT, created TEXT, updated TEXT)");
    // A row still "running" at start-up belongs to a service process that ended. Marking it means
    // a repeat of its id is answered with this status instead of running the command again, and it
    // has to happen before the first `execute`, whose live row would be marked as well.
    c.run("UPDATE sandbox_runs SET status='needs_attention',result=? WHERE status='running'",
          {platform::json_text(Json{{"detail",
                                     "Service restarted during a command. No automatic replay. The container has its "
                                     "own 120-second maximum timer."}})});
  });
}

// A project without a policy row counts as disabled. `admission` calls this inside a `db` use that
// is already open, so `db` has to allow such nesting.
bool enabled(AgentSessions& manager, const std::string& project) {
  return manager.db([&](sqlite::Connection& c) {
    auto row = c.query_one("SELECT enabled FROM sandbox_policies WHERE project=?", {project});
    return row && row->integer("enabled") != 0;
  });
}

Json state(AgentSessions& manager, const std::string& project) {
  // Both reads share one `db` use, so the policy and the runs belong to the same moment; the
  // stored JSON texts are parsed after it ends.
  auto [policy, runs] = manager.db([&](sqlite::Connection& c) {
    return std::pair(c.query_one("SELECT * FROM sandbox_policies WHERE project=?", {project}),
                     c.query("SELECT * FROM sandbox_runs WHERE project=? ORDER BY created DESC LIMIT 50", {project}));
  });
  Json listed = Json::array();
  for (const auto& run : runs) {
    Json entry = run.json();
    entry["request"] = platform::parse_json(run.text("request"));
    entry["result"] = parsed_or_null(run.text("result"));
    listed.push_back(std::move(entry));
  }
  return {{"enabled", policy && policy->integer("enabled") != 0},
          {"version", policy ? policy->integer("version") : 0},
          {"profile", profile()},
          {"dockerInstalled", process::which("docker").has_value()},
          {"runs", std::move(listed)},
          {"scope", SCOPE}};
}

Json policy(AgentSessions& manager, const std::string& project, const Json& body) {
  const Json& wanted = platform::member(body, "enabled");
  if (!wanted.is_boolean()) throw UserError("Choose whether to enable isolated command checks.");
  auto version = manager.db([&](sqlite::Connection& c) {
    auto row = c.query_one("SELECT version FROM sandbox_policies WHERE project=?", {project});
    Json current = row ? row->integer("version") : 0;
    // The caller sends the version it last saw. With no row that is 0 and the first change stores
    // 1; a second caller still sending 0 is then refused instead of overwriting the change.
    // Comparison and write share one `db` use, so no other change falls between them.
    if (platform::differ(current, platform::member(body, "version")))
      throw UserError("The command policy changed. Refresh first.");
    auto next = current.get<long long>() + 1;
    c.run("INSERT OR REPLACE INTO sandbox_policies VALUES(?,?,?)", {project, wanted.get<bool>() ? 1 : 0, next});
    return next;
  });
  vault::append(project, "control", "user", "Isolated command policy changed",
                Json{{"enabled", wanted}, {"version", version}});
  return state(manager, project);
}

// Only raises the signal and returns without waiting: `supervise` notices it, and the thread
// inside `execute` records the end. A session with no running command is left as it is.
void cancel(AgentSessions& manager, const std::string& sid) {
  std::lock_guard guard(manager.sandbox_lock);
  for (auto& [id, entry] : manager.sandbox_cancellations)
    if (entry.first == sid) entry.second->set();
}

Json diagnostics() {
  auto docker = process::which("docker");
  if (!docker) return {{"available", false}, {"detail", INSTALL}};
  try {
    auto image = profile()["image"].get<std::string>();
    // This inspects the local image and does not pull it, so a non-zero status covers both a
    // missing image and an engine that does not answer.
    auto inspected = process::run({docker->string(), "image", "inspect", image, "--format", "{{.Id}}"}, "", 8s);
    bool ready = inspected.status == 0;
    return {{"available", ready},
            {"image", profile()["image"]},
            {"detail", ready ? "Pinned image is ready." : "Start the Docker Linux engine and install the pinned profile image."}};
  } catch (const Unavailable&) {
  } catch (const FolderUnavailable&) {
  }
  return {{"available", false}, {"detail", ENGINE}};
}

Json execute(AgentSessions& manager, const Json& row, const Json& body) {
  auto request = read_request(body);
  auto cancellation = std::make_shared<hub::StopEvent>();
  // The readiness check runs the docker client for up to 8 s: it runs with no lock held,
  // between a first pass of the admission checks and the pass that inserts the run.
  {
    std::lock_guard guard(manager.sandbox_lock);
    // This first pass answers a repeat without needing Docker at all, and gives refusals before
    // the slow check.
    if (auto repeat = manager.db([&](sqlite::Connection& c) { return admission(manager, c, row, request); }))
      return *repeat;
  }
  auto ready = diagnostics();
  if (!ready["available"].get<bool>()) throw UserError(ready["detail"].get<std::string>());
  {
    std::lock_guard guard(manager.sandbox_lock);
    auto repeat = manager.db([&](sqlite::Connection& c) {
      // No lock was held during the readiness check, so the same id or another command of this
      // session may have been admitted meanwhile. Checking again, inserting the row and
      // registering the cancellation under one hold of `sandbox_lock` keeps two calls from both
      // passing.
      auto answer = admission(manager, c, row, request);
      if (answer) return answer;
      auto now = vault::now();
      c.run("INSERT INTO sandbox_runs VALUES(?,?,?,?,'running',NULL,?,?)",
            {request.id, hub::field(row, "project"), hub::field(row, "id"), request.text, now, vault::now()});
      return answer;
    });
    if (repeat) return *repeat;
    manager.sandbox_cancellations[request.id] = {hub::field(row, "id"), cancellation};
  }
  std::pair<std::string, Json> ended;
  try {
    ended = Run(manager, row, request, cancellation).finish();
  } catch (...) {
    // `finish` already turns standard exceptions into a result, so this serves what fails outside
    // it, such as the constructor. Without closing the run here, its cancellation entry would
    // remain and block the session's further commands.
    close_run(manager, row, request.id, "failed",
              Json{{"detail", "The isolated command was interrupted."}, {"workspaceChangesApplied", false}});
    throw;
  }
  close_run(manager, row, request.id, ended.first, ended.second);
  return {{"id", request.id}, {"status", ended.first}, {"result", ended.second}};
}

}  // namespace quorvel::sessions::agent_sandbox
