/*
 * Carries a browser action from an agent's request to a stored receipt. `tool` takes the agent's
 * calls; `request` checks the arguments and the policy, then saves a pending approval or, once
 * that is approved, claims the worker and spawns `execute`. `execute` starts the helper in the
 * container, hands it the action under a fresh lease, stores the files it sends back and saves the
 * outcome. The `browser_operations` row and its approval carry the state between calls, while
 * `browser_busy` keeps a worker to one action at a time. `setup` must run first, since it creates
 * the table.
 */
#include "workers/worker_browser.h"

#include <chrono>
#include <iostream>
#include <set>
#include <thread>

#include "hub/agent_sessions.h"
#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/uuid.h"
#include "vault/project_vault.h"
#include "work/operation_decisions.h"
#include "workers/browser_network.h"
#include "workers/protected_worker.h"

namespace quorvel::workers::worker_browser {

namespace {

namespace fs = std::filesystem;
using protected_worker::Worker;

constexpr std::size_t TEXT_LIMIT = 4000;
constexpr std::size_t DOWNLOAD_LIMIT = 4194304;
// As long as the outer time limit of the hand-over in `execute`, counted from the moment the lease
// is set.
constexpr double LEASE_SECONDS = 65;
// 40 probes have 39 pauses of 200 ms between them, so the pauses add up to 7.8 s; the probes' own
// time comes on top.
constexpr int PROBES = 40;
constexpr auto PROBE_PAUSE = std::chrono::milliseconds(200);
constexpr const char* CONTEXT_DETAIL =
    "Every action requires owner review. Pages are untrusted. No host or other project browser profile is used.";
constexpr const char* APPROVAL_DETAIL =
    "Stop for owner review. This grants one action and its page requests to the saved sites, not arbitrary sites or "
    "replay.";
constexpr const char* FAILED_DETAIL =
    "Inspect the page and saved receipts before retrying. An unconfirmed click may already have taken effect.";
constexpr std::array<std::string_view, 6> ROLES = {"button", "link", "checkbox", "radio", "tab", "menuitem"};
// Relative to the working copy; the container sees the same folder below /workspace/.
const std::string INPUTS = ".quorvel-inputs/browser/";

// In the container: a TCP connection to the helper within 1 s, and one POST of the
// action (standard input) whose answer body is printed.
constexpr const char* PROBE = "import socket; socket.create_connection(('127.0.0.1', 8092), 1).close()";
// The empty ProxyHandler keeps proxy variables of the container from diverting this local call. An
// HTTP error status raises in Python, so the script exits non-zero and `execute` sees a failure.
constexpr const char* HAND_OVER =
    "import sys, urllib.request\n"
    "opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))\n"
    "request = urllib.request.Request('http://127.0.0.1:8092/', data=sys.stdin.buffer.read(), "
    "headers={'Content-Type': 'application/json'}, method='POST')\n"
    "sys.stdout.write(opener.open(request, timeout=60).read().decode('utf-8'))\n";

// The further keys of each action, exactly.
const std::map<std::string, std::vector<std::string>>& ACTIONS() {
  static const std::map<std::string, std::vector<std::string>> actions = {
      {"open", {"url"}}, {"inspect", {}}, {"click", {"role", "name"}}, {"fill", {"label", "text"}}};
  return actions;
}

// Seconds of the steady clock, so a change of the wall clock neither shortens nor extends a lease.
double monotonic() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The canonical form is the row's key, so `request` and the later look-ups must both go through
// here to find the same row.
std::string command_id(const Json& args) {
  const auto& given = platform::required(args, "commandId");
  if (!given.is_string()) throw UserError(platform::uuid::malformed);
  return platform::uuid::canonical(given.get<std::string>());
}

// Looks up by session and command together, so a command of another session reads as absent.
std::optional<Json> operation(hub::sqlite::Connection& c, const std::string& sid, const std::string& command) {
  auto found = c.query_one("SELECT * FROM browser_operations WHERE session_id=? AND command_id=?", {sid, command});
  if (!found) return std::nullopt;
  return found->json();
}

// The checks of a request's own arguments, before any state is read.
void check_arguments(const Json& args) {
  auto action = args.value("action", Json());
  auto found = action.is_string() ? ACTIONS().find(action.get<std::string>()) : ACTIONS().end();
  if (found == ACTIONS().end()) throw UserError("Use a supported browser action with exact arguments.");
  // The key sets must be equal: "fill" takes exactly version, commandId, action, label and text,
  // and "inspect" just the first three. A missing key is refused like an extra one, which makes
  // the direct `args[key]` reads further on valid.
  std::set<std::string> expected = {"version", "commandId", "action"};
  expected.insert(found->second.begin(), found->second.end());
  std::set<std::string> given;
  for (const auto& [key, ignored] : args.items()) given.insert(key);
  if (given != expected) throw UserError("Use a supported browser action with exact arguments.");
  // Counted in code points, not bytes: 4000 pass, 4001 are refused. Empty text passes.
  for (const auto& key : found->second)
    if (!args[key].is_string() || platform::text::code_points(args[key].get<std::string>()) > TEXT_LIMIT)
      throw UserError("Use bounded browser text.");
  if (found->first == "click" && !platform::text::among(ROLES, args["role"].get<std::string>()))
    throw UserError("Use a supported accessible role.");
}

// Null when the session has no worker or one of another type. The shared pointer keeps the worker
// alive after the lock is released.
std::shared_ptr<Worker> worker_of(hub::AgentSessions& manager, const std::string& sid) {
  std::lock_guard guard(manager.workers_lock);
  auto found = manager.protected_workers.find(sid);
  if (found == manager.protected_workers.end()) return nullptr;
  return std::dynamic_pointer_cast<Worker>(found->second);
}

// The agent sends the same arguments again to move on: the first call saves the approval and
// answers "needs_approval", a repeat before the decision answers "pending", the first one after
// approval starts the action, and later ones get the receipt.
Json request(hub::AgentSessions& manager, const Json& row, const Json& args) {
  auto sid = hub::field(row, "id");
  auto command = command_id(args);
  check_arguments(args);
  auto policy = manager.worker_policy(hub::field(row, "project"));
  auto worker = worker_of(manager, sid);
  // Checked on each call, so a retry under an outdated policy version is refused even when its
  // approval was already granted.
  if (!worker || policy.value("mode", Json()) != "protected" || policy.value("version", Json()) != args["version"])
    throw UserError("Use the current protected worker and permission version.");
  // Just "open" carries a URL; its origin must equal a saved one exactly.
  if (args["action"] == "open") {
    auto origins = policy.value("browserOrigins", Json::array());
    auto wanted = browser_network::origin(args["url"].get<std::string>()).first;
    if (std::find(origins.begin(), origins.end(), Json(wanted)) == origins.end())
      throw UserError("Ask the owner to add this exact HTTPS origin first.");
  }
  // Sorted keys make the text independent of the order in which the agent sent them, so an
  // identical retry compares equal to the saved body.
  auto body = platform::json_text(args, platform::Style::sorted_tight());
  // Held from the look-up to the claim, so two simultaneous retries cannot both find the approval
  // unused.
  std::lock_guard guard(manager.lock);
  auto answer = manager.db([&](hub::sqlite::Connection& c) -> std::optional<Json> {
    auto prior = operation(c, sid, command);
    // Without this, an approval given for one action could be spent on another under the same ID.
    if (prior && (*prior)["body"] != body) throw UserError("Browser command ID already has different arguments.");
    // Anything past "pending" is answered from the row and not run again; while the action is
    // running, `result` is still null.
    if (prior && (*prior)["status"] != "pending") return receipt(*prior);
    auto approval = c.query_one("SELECT id, status FROM approvals WHERE session_id=? AND tool_id=?",
                                {sid, "browser:" + command});
    // First request: the approval and the operation row are saved together, and nothing has
    // reached the container yet.
    if (!approval) {
      auto aid = platform::uuid::v4();
      auto now = vault::now();
      c.run("INSERT INTO approvals VALUES(?,?,?,?,?,?,?)",
            {aid, sid, "browser:" + command, "browser_request", body, "pending", now});
      work::record(c, row, aid);
      c.run("INSERT INTO browser_operations VALUES(?,?,?,'pending',NULL,?)", {sid, command, body, now});
      return Json{{"status", "needs_approval"}, {"approvalId", aid}, {"commandId", command}, {"detail", APPROVAL_DETAIL}};
    }
    auto status = approval->text("status");
    // A status other than "approved" goes back to the agent as it stands.
    if (status != "approved") return Json{{"status", status}, {"commandId", command}};
    bool idle = false;
    // Claimed before the approval is spent: when another action holds the worker, the throw leaves
    // this approval "approved", and a later retry can still use it.
    if (!worker->browser_busy.compare_exchange_strong(idle, true)) throw UserError("A browser action is already running.");
    try {
      c.run("UPDATE approvals SET status='used' WHERE id=?", {approval->text("id")});
      c.run("UPDATE browser_operations SET status='running' WHERE session_id=? AND command_id=?", {sid, command});
    } catch (...) {
      // Nothing will run now, so the claim is given back; otherwise the worker would refuse all
      // further actions as busy.
      worker->browser_busy = false;
      throw;
    }
    return std::nullopt;
  });
  if (answer) return *answer;
  // The thread gets its own copies of the row, the arguments and the worker pointer, since the
  // caller's may be gone before it ends. `manager` is held by reference and must outlive it.
  worker->spawn([&manager, row, worker, args] { execute(manager, row, *worker, args); });
  return {{"status", "running"}, {"commandId", command}};
}

// One docker command of the worker's container.
platform::process::Result in_container(std::vector<std::string> words, const std::string& input,
                                       std::chrono::seconds timeout) {
  // Looked up on each call; the words go to docker as separate arguments.
  auto docker = platform::process::which("docker");
  if (!docker) throw Unavailable("docker is not installed.");
  words.insert(words.begin(), docker->string());
  return platform::process::run(words, input, timeout);
}

// Starts the container's browser helper unless it was started; it listens on 127.0.0.1:8092 there.
void start_helper(Worker& worker) {
  if (worker.browser_started) return;
  // With -d docker returns without waiting for the helper, so status 0 does not mean that it
  // listens yet; `await_helper` finds that out.
  auto started = in_container({"exec", "-d", "-e", "HOME=/home/worker", "-e", "XDG_CONFIG_HOME=/home/worker/.config",
                               worker.name, "node", "/helpers/worker_browser.cjs"},
                              "", std::chrono::seconds(10));
  if (started.status != 0) throw Unavailable("The browser helper did not start.");
  worker.browser_started = true;
}

// Waits until the helper listens. A helper that never answers is started afresh by the
// next action: this one ends unsent.
void await_helper(Worker& worker) {
  for (int probe = 1; probe <= PROBES; ++probe) {
    try {
      if (in_container({"exec", worker.name, "python3", "-c", PROBE}, "", std::chrono::seconds(3)).status == 0)
        return;
    } catch (const std::exception&) {
      // A probe that throws, rather than failing with a status, ends the wait at once. Clearing
      // the flag makes the next action start the helper again.
      worker.browser_started = false;
      throw;
    }
    if (probe < PROBES) std::this_thread::sleep_for(PROBE_PAUSE);
  }
  worker.browser_started = false;
  throw Unavailable("The browser helper is not listening.");
}

void write_input(const std::string& workspace, const std::string& name, const std::string& bytes) {
  auto folder = platform::files::safe_target(workspace, INPUTS);
  fs::create_directories(folder);
  platform::files::WriteOptions options;
  // Mode 0644: the container's user can read the file even when another user owns it.
  options.mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  platform::files::atomic_write(platform::files::safe_target(workspace, INPUTS + name), bytes, options);
}

// The helper's reply with its screenshot and download stored in the working copy and
// named by their container paths.
Json stored(const std::string& workspace, const std::string& written_id, const std::string& output) {
  auto reply = platform::parse_json(output);
  if (!reply.is_object()) throw Unavailable("The browser helper answered no object.");
  // A copy, because the erase that follows would leave a reference dangling.
  auto screenshot = platform::required(reply, "screenshot");
  reply.erase("screenshot");
  if (!screenshot.is_string()) throw Unavailable("The browser helper sent no screenshot.");
  write_input(workspace, written_id + ".png", platform::crypto::base64_decode_strict(screenshot.get<std::string>()));
  reply["screenshot"] = "/workspace/" + INPUTS + written_id + ".png";
  auto download = reply.value("download", Json());
  reply.erase("download");
  // Both null and an empty object mean that there was no download.
  if (download.is_null() || (download.is_object() && download.empty())) return reply;
  const auto& body = platform::required(download, "body");
  if (!body.is_string()) throw Unavailable("The browser helper sent an unreadable download.");
  auto bytes = platform::crypto::base64_decode_strict(body.get<std::string>());
  // Measured on the decoded bytes: exactly 4,194,304 pass. A refusal here comes after the
  // hand-over, so the action ends "uncertain", with its screenshot already written.
  if (bytes.size() > DOWNLOAD_LIMIT) throw Unavailable("The download exceeds 4 MiB.");
  write_input(workspace, written_id + ".download", bytes);
  // The helper's name for the file is just reported; the path is built from the command ID.
  reply["download"] = {{"name", download.value("name", Json())},
                       {"path", "/workspace/" + INPUTS + written_id + ".download"},
                       {"sha256", platform::crypto::sha256_hex(bytes)}};
  return reply;
}

}  // namespace

void setup(hub::AgentSessions& manager) {
  manager.db([](hub::sqlite::Connection& c) {
    c.script(
        "CREATE TABLE IF NOT EXISTS browser_operations(session_id TEXT, command_id TEXT, body TEXT, status TEXT, "
        "result TEXT, created TEXT, PRIMARY KEY(session_id, command_id))");
    // Must run before new actions start, as it would mark those too. For a row left over from an
    // earlier run, nobody can tell whether the action took effect.
    c.run("UPDATE browser_operations SET status='uncertain' WHERE status='running'");
  });
}

Json receipt(const Json& row) {
  auto result = hub::field(row, "result");
  return {{"commandId", hub::field(row, "command_id")},
          {"status", hub::field(row, "status")},
          {"result", result.empty() ? Json() : platform::parse_json(result)}};
}

Json tool(hub::AgentSessions& manager, const Json& row, const std::string& name, const Json& args) {
  if (name == "browser_context") {
    Json context = manager.worker_policy(hub::field(row, "project"));
    context["available"] = worker_of(manager, hub::field(row, "id")) != nullptr;
    context["detail"] = CONTEXT_DETAIL;
    return context;
  }
  if (name == "browser_request") return request(manager, row, args);
  // Any other tool name is treated as a request for the receipt.
  auto command = command_id(args);
  auto found = manager.db([&](hub::sqlite::Connection& c) { return operation(c, hub::field(row, "id"), command); });
  if (!found) throw UserError("This browser operation does not belong to you.");
  return receipt(*found);
}

void execute(hub::AgentSessions& manager, const Json& row, Worker& worker, const Json& args) {
  bool sent = false;
  std::string status = "not_sent";
  Json result = Json::object();
  const auto sid = hub::field(row, "id"), project = hub::field(row, "project"), agent = hub::field(row, "agent");
  // As the agent wrote it, which may differ from the canonical key of the row.
  const auto written_id = args["commandId"].get<std::string>();
  try {
    worker.active();
    start_helper(worker);
    // A new lease for each action. It is added to a copy of the arguments, so the saved body never
    // holds it.
    auto lease = platform::crypto::base64url(platform::crypto::random_bytes(32));
    worker.set_browser_lease(lease, monotonic() + LEASE_SECONDS);
    Json action = args;
    action["lease"] = lease;
    await_helper(worker);
    worker.active();
    vault::before(project, agent, sid, "browser:" + args["action"].get<std::string>());
    // Set before the hand-over, not after: once docker is called, a failure or timeout no longer
    // proves that the page was left untouched. Whatever throws earlier ends as "not_sent".
    sent = true;
    // The action, with its lease, travels on standard input and stays off the command line. The
    // script gives up after 60 s of silence, before the outer limit of 65 s.
    auto handed = in_container({"exec", "-i", worker.name, "python3", "-c", HAND_OVER},
                               platform::json_text(action, platform::Style::compact()), std::chrono::seconds(65));
    if (handed.status != 0) throw Unavailable("The browser action did not complete.");
    result = stored(hub::field(row, "workspace"), written_id, handed.out);
    status = "completed";
  } catch (const std::exception& failure) {
    status = sent ? "uncertain" : "not_sent";
    // The reason stays in the host's log; the receipt carries only the fixed detail.
    std::cerr << "quorvel: browser action " << written_id << " of session " << sid << " ended " << status << ": "
              << failure.what() << std::endl;
    result = {{"detail", FAILED_DETAIL}};
  }
  // The lease is cleared before the worker is released. In the other order, the next action could
  // set its own lease and have it wiped here.
  worker.set_browser_lease("", 0);
  worker.browser_busy = false;
  // Set on failures as well, so each saved result carries the mark.
  result["untrustedPageData"] = true;
  try {
    manager.db([&](hub::sqlite::Connection& c) {
      // Back to the canonical ID, or the update would match no row when the agent used another
      // spelling.
      c.run("UPDATE browser_operations SET status=?, result=? WHERE session_id=? AND command_id=?",
            {status, platform::json_text(result, platform::Style::compact()), sid, platform::uuid::canonical(written_id)});
    });
    vault::AppendOptions options;
    options.run_id = sid;
    options.scope = "agent";
    options.scope_key = agent;
    // Written after the row, so a failure here leaves the saved outcome in place. It carries the
    // status but none of the page's data.
    vault::append(project, "result", agent, "Browser operation receipt",
                  Json{{"commandId", written_id}, {"action", args["action"]}, {"status", status}}, options);
  } catch (const std::exception&) {
  }
}

}  // namespace quorvel::workers::worker_browser
