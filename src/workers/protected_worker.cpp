/*
 * Carries requests from one session's container to the host and answers through files in a mailbox
 * folder. A loop thread scans the folder and gives each new request its own thread, which deletes
 * the file, has it dispatched by kind to the browser relay, the host's own routes or the model
 * route, and writes the answer beside it. The session row is read again for each request, so a
 * closed session or a changed policy version takes effect at once. Cancellation ends the loop,
 * which then removes the container and waits for the threads still counted as running before it
 * reports its end.
 */
#include "workers/protected_worker.h"

#include <cstdlib>
#include <iostream>
#include <regex>

#include "entry/runtime_paths.h"
#include "hub/provider_metrics.h"
#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "workers/browser_network.h"
#include "workers/worker_mailbox.h"

namespace quorvel::workers::protected_worker {

namespace {

constexpr auto POLL = std::chrono::milliseconds(40);
constexpr std::size_t PASS_ENTRIES = 32;
constexpr std::size_t SEEN_LIMIT = 10000;
// Applies to the decoded bytes: 4 MiB, which is up to 5,592,408 characters of Base64 in the
// request file.
constexpr std::size_t BODY_LIMIT = 4194304;
// Matched against the whole name, so a served name has 36 characters before its suffix, and
// cutting the last four characters leaves the stem for the answer.
const std::regex REQUEST_NAME("[a-f0-9-]{36}\\.req");
const std::regex IMAGE_ID("sha256:[a-f0-9]{64}");

std::optional<std::string> docker() {
  auto found = platform::process::which("docker");
  if (!found) return std::nullopt;
  return found->string();
}

// Seconds on the steady clock, unaffected by changes to the system time. A browser lease's
// deadline must be taken from the same clock to be comparable.
double monotonic() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Reads the session's controls, with empty text counting as no controls. A flag holds the worker
// unless it is absent, null, false, 0 or an empty string: {"paused": 1} holds it, {"halted": ""}
// does not.
bool held(const Json& row) {
  auto text = hub::field(row, "controls");
  auto controls = platform::parse_json(text.empty() ? "{}" : text);
  auto truth = [&](const char* key) {
    auto found = controls.find(key);
    return found != controls.end() && !found->is_null() && *found != false && *found != 0 && *found != "";
  };
  return truth("halted") || truth("paused");
}

// A container path the agent tool names, as the host path it stands for: the working
// copy for "/workspace" and below, the worker's profile for the tool's transcripts.
const std::string WORKSPACE = "/workspace";
const std::string TRANSCRIPTS = "/home/worker/.claude/projects/";

std::string below(const std::string& base, std::string rest) {
  // Leading slashes must go, because joining an absolute path would replace the base instead of
  // extending it. "/src/a.c" becomes "src/a.c" under the base, and a rest of slashes alone gives
  // the base itself.
  rest.erase(0, rest.find_first_not_of('/') == std::string::npos ? rest.size() : rest.find_first_not_of('/'));
  return rest.empty() ? base : (fs::path(base) / rest).string();
}

// Changes the event in place, so the manager's hook sees host paths where the container named its
// own. Values under neither known prefix pass through unchanged.
void rewrite_paths(Json& event, const std::string& workspace, const fs::path& profile) {
  // Stands in for a missing tool input, so that looking for one does not add the key to the event.
  Json empty = Json::object();
  Json& input = event.contains("tool_input") ? event["tool_input"] : empty;
  if (!input.is_object()) throw UserError("A tool input must be an object.");
  if (event.value("cwd", Json()) == WORKSPACE) event["cwd"] = workspace;
  bool read = event.value("tool_name", Json()) == "Read";
  for (const char* key : {"file_path", "path"}) {
    if (!input.contains(key) || !input[key].is_string()) continue;
    auto value = input[key].get<std::string>();
    // The slash in the prefix keeps a sibling such as "/workspace2/a" from being taken for the
    // working copy.
    if (value == WORKSPACE || value.starts_with(WORKSPACE + "/"))
      input[key] = below(workspace, value.substr(WORKSPACE.size()));
    else if (read && value.starts_with(TRANSCRIPTS))
      input[key] = (profile / value.substr(std::string("/home/worker/").size())).string();
  }
  // Mapped whatever the tool is, unlike the input paths above, where only Read reaches the
  // transcripts. The part after "/home/worker/" is kept, so the result lies in ".claude/projects/"
  // under the profile.
  auto transcript = event.value("transcript_path", Json());
  if (transcript.is_string() && transcript.get<std::string>().starts_with(TRANSCRIPTS))
    event["transcript_path"] = (profile / transcript.get<std::string>().substr(std::string("/home/worker/").size())).string();
}

Json host_route(Worker& worker, const Json& request, const std::string& body, const Json& row) {
  const auto& method = platform::required(request, "method");
  const auto& path = platform::required(request, "path");
  if (method != "POST" || !path.is_string() ||
      !platform::text::among(std::array<std::string_view, 3>{"/api/agent-hook", "/api/agent-tool", "/api/agent-metrics"},
                             path.get<std::string>()))
    throw UserError("Unknown Quorvel route.");
  auto call = platform::parse_json(body);
  if (!call.is_object()) throw UserError("A Quorvel request body must be an object.");
  // The body must name the session this broker serves. The token passed on below comes from the
  // host's row, not from the request.
  if (call.value("sessionId", Json()) != worker.sid) throw UserError("Wrong worker identity.");
  auto token = hub::field(row, "token");
  if (path == "/api/agent-metrics")
    return response(hub::provider_metrics::accept(worker.manager, worker.observability, worker.sid,
                                                  platform::required(call, "sample"), token));
  if (path == "/api/agent-hook") {
    Json event = platform::required(call, "event");
    if (!event.is_object()) throw UserError("A hook event must be an object.");
    rewrite_paths(event, hub::field(row, "workspace"), worker.root / "profile");
    return response(worker.manager.hook(worker.sid, event, token));
  }
  const auto& name = platform::required(call, "name");
  if (!name.is_string()) throw UserError("A tool name must be text.");
  return response(worker.manager.tool(worker.sid, name.get<std::string>(),
                                      call.contains("arguments") ? call["arguments"] : Json::object(), token));
}

// Needs a lease that is current and a session that is not held, then fetches with the origins the
// project's policy lists at that moment.
Json browser_route(Worker& worker, const Json& request, const Json& row) {
  Json headers = request.value("headers", Json::object());
  if (!headers.is_object()) throw UserError("Request headers must be an object.");
  auto lease = headers.value("x-quorvel-lease", Json());
  auto [held_lease, deadline] = worker.browser_lease();
  // An empty held lease means no action is running, and is refused before the comparison so that
  // an empty header cannot match it.
  if (!lease.is_string() || held_lease.empty() ||
      !platform::crypto::constant_time_equal(lease.get<std::string>(), held_lease) || monotonic() > deadline)
    throw UserError("No reviewed browser action is active.");
  if (held(row)) throw UserError("Worker held.");
  auto origins = worker.manager.worker_policy(worker.project).value("browserOrigins", Json::array());
  return browser_network::fetch(request, origins.get<std::vector<std::string>>());
}

}  // namespace

Json model_route(Worker& worker, const Json& request, const std::string& body, const Json& row);

Json diagnostics() {
  // The answer of each early return and of a thrown failure. Its image stays null even when the
  // pin was well formed but no docker program was found.
  Json check = {{"available", false}, {"image", nullptr}, {"network", "none"}};
  try {
    auto profile = platform::parse_json(platform::files::read_file(entry::runtime_resource("worker-profile.json")));
    auto image = profile.is_object() ? profile.value("image", Json()) : Json();
    if (!image.is_string() || !std::regex_match(image.get<std::string>(), IMAGE_ID)) return check;
    auto program = docker();
    if (!program) return check;
    auto id = image.get<std::string>();
    auto inspected =
        platform::process::run({*program, "image", "inspect", id, "--format", "{{.Id}}"}, "", std::chrono::seconds(5));
    // Available only when the engine reports exactly the pinned identifier; trimming drops the
    // line end that the command prints.
    return {{"available", inspected.status == 0 && platform::text::trim(inspected.out) == id},
            {"image", id},
            {"network", "none"}};
  } catch (const std::exception&) {
    return check;
  }
}

Json response(const Json& value, int status) {
  return {{"status", status},
          {"contentType", "application/json"},
          {"body", platform::crypto::base64(platform::json_text(value, platform::Style::compact()))}};
}

// The channel and the name read the members, not the parameters, which have been moved from by
// then. This relies on the root and the session id being declared before them in the class.
Worker::Worker(hub::AgentSessions& manager, hub::Observability& observability, std::string sid, std::string project,
               long long version, fs::path root)
    : manager(manager),
      observability(observability),
      sid(std::move(sid)),
      project(std::move(project)),
      version(version),
      root(std::move(root)),
      channel(this->root / "channel"),
      name("quorvel-worker-" + this->sid) {}

Worker::~Worker() {
  if (!thread_.joinable()) return;
  // The loop thread may hold the last reference: it cannot wait for itself.
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else
    thread_.join();
}

void Worker::start() {
  // The worker must already be owned by a shared pointer. The loop's copy keeps it alive until the
  // thread's function is gone.
  auto self = shared_from_this();
  thread_ = std::thread([self] { self->loop(); });
}

Json Worker::active() {
  auto row = manager.session(sid);
  auto status = hub::field(row, "status");
  // A policy without a version counts as -1, so it does not match a worker started under an
  // ordinary version.
  if (cancelled_.is_set() || manager.stop.is_set() ||
      manager.worker_policy(project).value("version", Json(-1)) != Json(version) || status == "closed" ||
      status == "interrupted" || status == "closing")
    throw UserError("Worker access has ended.");
  return row;
}

// Checks access first, then the field names, the body's encoding and its decoded size, before any
// route runs. A missing body counts as empty, and a kind other than the two named goes to the
// model route.
Json Worker::dispatch(const Json& value) {
  auto row = active();
  if (!value.is_object()) throw UserError("Unknown request fields.");
  for (const auto& [key, ignored] : value.items())
    if (!platform::text::among(std::array<std::string_view, 5>{"method", "body", "headers", "kind", "path"}, key))
      throw UserError("Unknown request fields.");
  auto encoded = value.value("body", Json(""));
  if (!encoded.is_string()) throw UserError("A request body must be Base64 text.");
  auto body = platform::crypto::base64_decode_strict(encoded.get<std::string>());
  if (body.size() > BODY_LIMIT) throw UserError("Request too large.");
  const auto& kind = platform::required(value, "kind");
  if (kind == "browser") return browser_route(*this, value, row);
  if (kind == "quorvel") return host_route(*this, value, body, row);
  return model_route(*this, value, body, row);
}

std::optional<int> Worker::pass() {
  std::vector<fs::path> entries;
  std::error_code error;
  for (fs::directory_iterator it(channel, error), end; !error && it != end && entries.size() < PASS_ENTRIES;
       it.increment(error))
    if (it->path().filename().string().ends_with(".req")) entries.push_back(it->path());
  int started = 0;
  for (const auto& entry : entries) {
    // Checked before each entry, so requests already started in this pass still run to their end
    // after the cancellation.
    if (seen_.size() >= SEEN_LIMIT) {
      cancelled_.set();
      return std::nullopt;
    }
    auto file = entry.filename().string();
    if (!std::regex_match(file, REQUEST_NAME) || seen_.count(file)) continue;
    // The slot is taken before the name is recorded, so a request that finds none stays unseen for
    // a later pass. With six new requests and four free slots, four start and two wait.
    if (!slots_.try_acquire()) break;
    seen_.insert(file);
    ++started;
    spawn([this, entry] { serve(entry); });
  }
  return started;
}

void Worker::loop() {
  while (!cancelled_.wait(POLL) && !manager.stop.is_set()) pass();
  stop();
  // Requests in flight still reach the manager: it must not go before they end.
  std::unique_lock guard(serving_lock_);
  // The end is signalled only after the count reaches zero, so a caller of join that sees it knows
  // no counted thread is still using the manager.
  serving_changed_.wait(guard, [this] { return serving_ == 0; });
  guard.unlock();
  loop_ended_.set();
}

void Worker::serve(const fs::path& request) {
  Json answer;
  try {
    auto value = worker_mailbox::read_file(request);
    // Removed before it is acted on; if the file is already gone, the request is refused rather
    // than performed.
    if (!fs::remove(request)) throw UserError("The request file went before it was served.");
    answer = dispatch(value);
  } catch (const std::exception& refusal) {
    // The reason stays on the host, for the owner.
    std::cerr << "quorvel: worker " << sid << " refused a request: " << refusal.what() << std::endl;
    answer = response(Json{{"error", REFUSED}}, 403);
  }
  auto stem = request.filename().string();
  try {
    // "<id>.req" is answered in "<id>.res". A failed write is only logged, since the request may
    // already have had its effect.
    worker_mailbox::put(channel, stem.substr(0, stem.size() - 4) + ".res", answer);
  } catch (const std::exception& failure) {
    std::cerr << "quorvel: the answer of worker " << sid << " was not written: " << failure.what() << std::endl;
  }
  // Returns the slot taken in the scan, after the answer is written, so a request counts against
  // the four until then.
  slots_.release();
}

void Worker::spawn(std::function<void()> work) {
  {
    std::lock_guard guard(serving_lock_);
    // Counted before the thread exists; otherwise the ending loop could find zero while this work
    // was about to start.
    ++serving_;
  }
  auto self = shared_from_this();
  std::thread([self, work = std::move(work)] {
    work();
    std::lock_guard guard(self->serving_lock_);
    --self->serving_;
    self->serving_changed_.notify_all();
  }).detach();
}

void Worker::stop() {
  // Set before the container is removed, so that new requests are refused meanwhile. The loop
  // calls this again on its way out, and a removal that fails is ignored.
  cancelled_.set();
  auto program = docker();
  if (!program) return;
  try {
    platform::process::run({*program, "rm", "--force", name}, "", std::chrono::seconds(10));
  } catch (const std::exception&) {
  }
}

void Worker::join() {
  // Waits for the loop's end signal, for five minutes at most, and leaves joining the thread to
  // the destructor. It returns at once when the loop was never started or is itself the caller.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) loop_ended_.wait(std::chrono::minutes(5));
}

void Worker::set_browser_lease(const std::string& lease, double deadline) {
  // Lease and deadline change under one lock and are read as a pair, so a request cannot see a new
  // lease with the previous deadline.
  std::lock_guard guard(browser_lock_);
  browser_lease_ = lease;
  browser_deadline_ = deadline;
}

std::pair<std::string, double> Worker::browser_lease() {
  std::lock_guard guard(browser_lock_);
  return {browser_lease_, browser_deadline_};
}

}  // namespace quorvel::workers::protected_worker
