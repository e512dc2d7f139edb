// The protected launch of one session: its worker folder, the container's configuration
// with every host path translated into the container, its record, its pinned working
// copy, its broker, and the docker command the terminal bridge runs.
#include "entry/runtime_paths.h"
#include "hub/agent_sessions.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/uuid.h"
#include "project/project_connections.h"
#include "project/project_isolation.h"
#include "service/runner.h"
#include "workers/protected_git.h"
#include "workers/protected_worker.h"
#include "workers/worker_container.h"

namespace quorvel::project::project_isolation {

namespace {

namespace fs = std::filesystem;
using workers::protected_worker::Worker;
namespace worker_container = workers::worker_container;

// The image's interpreter of the service's components, and where the image keeps them.
const std::string INTERPRETER = "/helpers/quorvel-service";
const std::string HELPERS = "/helpers/";
// The agent tool events that settings() wires to the hook component; an event missing from this
// list gets no hook entry in the container's settings.json.
constexpr const char* HOOK_EVENTS[] = {"SessionStart", "UserPromptSubmit", "PreToolUse",  "PostToolUse", "PostToolUseFailure",
                                       "Stop",         "StopFailure",      "PreCompact", "PostCompact"};
std::string component(const std::string& name) { return INTERPRETER + " " + HELPERS + name + " /config/hook.json"; }

// A configuration file of the container: readable there by its user, and free of
// secrets (the session's token never enters it).
void write_config(const fs::path& file, const std::string& text) {
  platform::files::WriteOptions options;
  options.mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  platform::files::atomic_write(file, text, options);
}

// An existing folder is kept, so a relaunch reuses the session's folders. The link test comes
// first because create_directory accepts a link to a directory without complaint, and the folder
// would then lie elsewhere on the host.
void folder(const fs::path& path) {
  if (platform::files::is_link(path)) throw UserError("Linked worker folders are not supported.");
  fs::create_directory(path);
}

// The first launch uses "channel"; a later one that finds anything left in it gets
// "channel-<uuid>" and leaves the old files alone. A false result from create_directory means the
// name already exists, so that folder is not used either.
fs::path fresh_channel(const fs::path& root) {
  auto channel = root / "channel";
  if (fs::is_empty(channel)) return channel;
  auto fresh = root / ("channel-" + platform::uuid::v4());
  if (!fs::create_directory(fresh)) throw Unavailable("A fresh worker channel could not be made.");
  return fresh;
}

Json settings() {
  Json hooks = Json::object();
  for (const char* event : HOOK_EVENTS)
    hooks[event] = Json::array({{{"hooks", Json::array({{{"type", "command"}, {"command", component("agent_hook")}, {"timeout", 25}}})}}});
  return {{"hooks", hooks},
          {"statusLine", {{"type", "command"}, {"command", component("agent_metrics")}, {"refreshInterval", 30}}}};
}

// `args` with the host files it names replaced by their copies in "/config".
std::vector<std::string> translated(std::vector<std::string> args, const fs::path& config) {
  // Gives the position of the option's value, or end() when the option is absent or stands last
  // with nothing after it. The returned iterators stay valid because args is only overwritten in
  // place, never resized.
  auto value_after = [&](const std::string& option) {
    auto found = std::find(args.begin(), args.end(), option);
    if (found == args.end() || found + 1 == args.end()) return args.end();
    return found + 1;
  };
  // The system prompt is optional, and it is the one host file whose content is copied here. Read
  // permission is added after the copy because the container's user must be able to read it.
  if (auto prompt = value_after("--append-system-prompt-file"); prompt != args.end()) {
    platform::files::atomic_copy(config / "system.txt", *prompt);
    fs::permissions(config / "system.txt", fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
    *prompt = "/config/system.txt";
  }
  // Both options are required. Only the path changes: {"--settings", "/host/a.json"} becomes
  // {"--settings", "/config/settings.json"}, and prepare writes that file's content itself instead
  // of copying the host's.
  for (const auto& [option, file] : {std::pair{"--settings", "settings.json"}, {"--mcp-config", "mcp.json"}}) {
    auto item = value_after(option);
    if (item == args.end()) throw Unavailable(std::string("The agent tool's arguments name no ") + option + ".");
    *item = "/config/" + std::string(file);
  }
  return args;
}

}  // namespace

Json prepare(hub::AgentSessions& manager, hub::Observability& observability, const std::string& sid,
             const std::string& project, const std::string& work, const std::vector<std::string>& args) {
  auto version = policy(manager, project)["version"].get<long long>();
  auto image = workers::protected_worker::diagnostics();
  // A missing or null `available` also refuses, since only a literal true passes. `image` is read
  // after this test.
  if (image["available"] != true) throw UserError("Protected worker image unavailable. No host fallback.");
  auto pinned = image["image"].get<std::string>();
  workers::protected_worker::credential(manager.runner);
  if (!project_connections::enabled(manager.runner, project).empty())
    throw UserError(
        "Disable legacy direct tool connections or move them to managed tools before using protected workers.");
  // A session without a row passes. One with a row must match the present image exactly, and a row
  // without an image counts as different, so the replacing insert below never changes a session's
  // image.
  if (auto saved = protected_session(manager, sid); saved && saved->value("image", Json()) != pinned)
    throw UserError("This saved worker requires its original pinned image.");

  auto root = manager.runner.data / "protected-workers" / sid;
  fs::create_directories(root);
  if (platform::files::is_link(root)) throw UserError("Linked worker folders are not supported.");
  for (const char* name : {"channel", "profile", "config", "helpers"}) folder(root / name);
  auto channel = fresh_channel(root);
  auto config = root / "config";

  // The session's hook file must already exist under agent-configs. Its other fields pass through
  // unchanged into a file that every user of the container can read, so the url, origin and token
  // are replaced before it is written.
  auto hook = platform::parse_json(
      platform::files::read_file(manager.runner.data / "agent-configs" / (sid + ".json")));
  hook["url"] = "http://127.0.0.1:8091/api/agent-hook";
  hook["origin"] = "http://127.0.0.1:8091";
  hook["token"] = "cell-private";
  write_config(config / "hook.json", platform::json_text(hook));
  write_config(config / "settings.json", platform::json_text(settings()));
  write_config(config / "mcp.json",
               platform::json_text(Json{{"mcpServers",
                                         {{"quorvel",
                                           {{"command", INTERPRETER},
                                            {"args", Json::array({HELPERS + "agent_mcp", "/config/hook.json"})}}}}}}));
  // The docker command built below carries none of the agent tool's arguments; they enter the
  // container through this file. Calling translated also writes system.txt into the config folder.
  write_config(config / "launch.json", platform::json_text(Json(translated(args, config))));

  auto worker = std::make_shared<Worker>(manager, observability, sid, project, version, root);
  worker->channel = channel;
  // Order matters to docker: options come before the image name, and whatever follows the image
  // goes to the entrypoint. With --rm the container's own file system is gone after exit, so only
  // the mounted folders outlast a session.
  std::vector<std::string> docker = {"run",
                                     "--rm",
                                     "-it",
                                     "--name",
                                     worker->name,
                                     "--label",
                                     "com.quorvel.worker.session=" + sid,
                                     "--label",
                                     "com.quorvel.worker.installation=" + installation_hash(manager)};
  for (auto& item : worker_container::confinement(256, "3g", 2)) docker.push_back(std::move(item));
  for (auto& item : std::vector<std::string>{"--user=" + worker_container::user(), "--tmpfs", "/tmp:rw,nosuid,size=256m",
                                             "--shm-size=256m"})
    docker.push_back(std::move(item));
  // The working copy, channel and profile are writable. The configuration is read-only, so the
  // agent cannot change its own hooks or launch arguments.
  for (const auto& [source, target, readonly] :
       {std::tuple{fs::path(work), "/workspace", false}, {channel, "/channel", false},
        {root / "profile", "/home/worker", false}, {config, "/config", true}}) {
    docker.push_back("--mount");
    docker.push_back(worker_container::mount(source, target, readonly));
  }
  // The interpreter becomes the entrypoint and the word after the image its argument, so the
  // container runs "/helpers/quorvel-service /helpers/worker_entry".
  for (const auto& item : {"--entrypoint", INTERPRETER.c_str()}) docker.push_back(item);
  docker.push_back(pinned);
  docker.push_back(HELPERS + "worker_entry");

  // Written before the worker starts, so a launch cut short leaves a 'starting' row, which setup
  // turns to 'interrupted' at the next start. A relaunch replaces the session's earlier row.
  manager.db([&](hub::sqlite::Connection& c) {
    c.run("INSERT OR REPLACE INTO protected_sessions VALUES(?,?,?,?,?,'starting')",
          {sid, project, pinned, version, worker->name});
  });
  workers::protected_git::register_copy(work, pinned);
  // Exactly the writable mounts are handed over; the config folder is left out and relies on the
  // read permissions set when its files were written.
  for (const auto& writable : {fs::path(work), channel, root / "profile"}) worker_container::give_to_worker(writable);
  {
    // The map shares ownership of the worker, so it outlives this function. The lock covers only
    // the insertion and is released before start() runs.
    std::lock_guard guard(manager.workers_lock);
    manager.protected_workers[sid] = worker;
  }
  worker->start();
  // When docker is not found the command is null instead of an exception, and the caller receives
  // it in the spawn options.
  auto program = platform::process::which("docker");
  return {{"id", sid},
          {"cwd", work},
          {"command", program ? Json(program->string()) : Json()},
          {"args", docker},
          {"cols", 100},
          {"rows", 30},
          {"env", Json::object()}};
}

}  // namespace quorvel::project::project_isolation
