#pragma once
// Protected worker containers: the pinned worker image, the model provider's credential
// that the host keeps for them, and the host broker of one protected session, which
// answers its container's mailbox requests (the service's hook, tool and metrics
// routes, the model provider's messages API, the browser relay) and removes the
// container when it ends. The container never holds the session's token or the
// provider credential.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hub/agent_observability.h"
#include "hub/agent_sessions.h"
#include "platform/json.h"

namespace quorvel::service {
class Runner;
}

namespace quorvel::workers::protected_worker {

namespace fs = std::filesystem;

// The one answer of every refused or failed mailbox request; its reason never crosses
// into the container.
inline constexpr const char* REFUSED =
    "The worker request was rejected or its result is uncertain. Review before retrying.";

// The command that runs check `args` of run `rid` in `cwd` within `timeout` seconds, and
// the name of the validation container it starts (none on the host). Starts nothing.
// A run without project.json, or whose project's worker policy is not "protected", gets
// `args` unchanged and no container. Refuses (UserError) what a protected check cannot run.
std::pair<std::vector<std::string>, std::optional<std::string>> check_command(service::Runner& runner,
                                                                              const std::string& rid,
                                                                              const std::vector<std::string>& args,
                                                                              const std::filesystem::path& cwd,
                                                                              int timeout);

// Whether the engine holds the image that the installation's worker-profile.json pins:
// `available`, `image` (the "sha256:" identifier, or null when the profile is unreadable
// or malformed) and `network` "none". Never fails; waits at most 5 s for the engine.
Json diagnostics();

// The API base and the one authentication header for a protected worker's model
// calls, decided afresh from the provider settings, the environment and the host's
// sign-in file. Refuses (UserError) a set-up protected workers cannot use.
struct Credential {
  std::string endpoint;
  std::pair<std::string, std::string> header;  // "x-api-key" or "Authorization"
};
Credential credential(service::Runner& runner);

// The answer envelope of a JSON value: `status`, `contentType` "application/json" and
// `body`, the Base64 of its compact JSON text.
Json response(const Json& value, int status = 200);

// The host broker of one protected session. Shared: the session manager keeps it in
// `protected_workers`, and each of its threads keeps it alive while it runs.
class Worker : public hub::ProtectedWorker, public std::enable_shared_from_this<Worker> {
 public:
  // Touches no thread, file or container. `manager` must outlive the worker's threads
  // (`join` waits for them).
  Worker(hub::AgentSessions& manager, hub::Observability& observability, std::string sid, std::string project,
         long long version, fs::path root);
  ~Worker() override;

  // Starts the loop thread, which polls `channel` every 0.04 s; once only.
  void start();
  // The session row while the worker may still act for its container; UserError
  // "Worker access has ended." once it was stopped, the service stops, the project's
  // policy version moved on or the session is closed, interrupted or closing.
  Json active();
  // Decides and performs one mailbox request; refuses (UserError) with the reason,
  // which the caller turns into the one refusal answer.
  Json dispatch(const Json& value);
  // One scan of the mailbox as the loop runs it every 0.04 s: starts serving at most as
  // many of the first 32 request files listed as there are free slots (4), each name
  // once, and says how many it started; cancels the worker instead once 10,000 names
  // were served (nullopt). Only one thread runs passes: the loop's once started.
  std::optional<int> pass();
  // Ends the broker and removes its container by name; never fails, any number of times.
  void stop() override;
  void join() override;

  hub::AgentSessions& manager;
  hub::Observability& observability;
  const std::string sid;
  const std::string project;
  const long long version;
  const fs::path root;
  fs::path channel;  // the mailbox folder; set before `start`
  const std::string name;

  // Runs `work` on a thread of its own that the broker's end waits for, as it waits for
  // the requests it serves.
  void spawn(std::function<void()> work);

  // The browser action that may use the relay: its lease (empty: none) and deadline on
  // the monotonic clock, set by the browser worker; whether an action runs, and whether
  // the container's browser helper was started.
  std::atomic<bool> browser_busy = false;
  std::atomic<bool> browser_started = false;
  void set_browser_lease(const std::string& lease, double deadline);
  std::pair<std::string, double> browser_lease();

 private:
  void loop();
  void serve(const fs::path& request);

  hub::StopEvent cancelled_;
  hub::StopEvent loop_ended_;
  std::set<std::string> seen_;
  std::counting_semaphore<4> slots_{4};
  std::thread thread_;
  std::mutex serving_lock_;
  std::condition_variable serving_changed_;
  int serving_ = 0;
  std::mutex browser_lock_;
  std::string browser_lease_;
  double browser_deadline_ = 0;
};

}  // namespace quorvel::workers::protected_worker
