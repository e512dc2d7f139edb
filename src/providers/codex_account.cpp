/*
 * Runs the Codex app server as a child process, exchanges JSON lines with it and builds the
 * account status, sign-in and sign-out on top. A detached reader thread sorts what arrives: a
 * reply goes to the queue of the call waiting for its id, a notification to the client's event
 * queue. Status and sign-out use a client briefly and close it. A sign-in must outlive its
 * request, so connect puts its client in a table keyed by Codex home and leaves it to a background
 * waiter. That table is shared by connect, the waiter and sign-out, under one lock.
 */
#include "providers/codex_account.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "hub/agent_sessions.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/process.h"
#include "providers/provider_catalog.h"
#include "service/runner.h"

namespace quorvel::providers::codex_account {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* NO_RESPONSE = "Codex did not respond. Check that the installed CLI is up to date.";
constexpr const char* UNEXPECTED_ADDRESS = "Codex returned an unexpected sign-in address.";
// Used twice: for the expiry of the table entry and for the waiter's deadline. The waiter starts
// slightly later, so an expired entry can still be in the table when connect looks.
constexpr auto SIGN_IN_LIFETIME = 600s;

// The hosts of the Codex sign-in service; the device-code page must be on one of them.
constexpr const char* SIGN_IN_HOSTS[] = {"auth.openai.com", "chatgpt.com", "chat.openai.com"};

// Listed by name because the prefixes that environment() matches do not cover them.
constexpr const char* BLANKED_CLAUDE[] = {"CLAUDE_CODE_OAUTH_TOKEN", "CLAUDE_CODE_USE_BEDROCK",
                                          "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_FOUNDRY"};

// An unbounded first-in first-out queue whose reader waits with a time-out.
class Queue {
 public:
  void push(Json message) {
    {
      std::lock_guard guard(mutex_);
      items_.push_back(std::move(message));
    }
    // Notified after the lock is released, so the woken reader does not run straight into it.
    ready_.notify_one();
  }
  std::optional<Json> pop(std::chrono::milliseconds timeout) {
    std::unique_lock guard(mutex_);
    // The predicate covers a message pushed before the wait began as well as a spurious wake-up.
    if (!ready_.wait_for(guard, timeout, [&] { return !items_.empty(); })) return std::nullopt;
    Json message = std::move(items_.front());
    items_.pop_front();
    return message;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Json> items_;
};

// Accepts a whole number in either JSON form: 7 and 7.0 both give 7, while 7.5, "7" and null give
// none.
std::optional<long long> integer_id(const Json& id) {
  if (id.is_number_integer()) return id.get<long long>();
  if (id.is_number_float() && id.get<double>() == static_cast<double>(static_cast<long long>(id.get<double>())))
    return static_cast<long long>(id.get<double>());
  return std::nullopt;
}

// One pending device-code sign-in of a Codex home.
struct Pending {
  // Shared with the waiter thread, which compares this pointer to tell its own entry from a newer
  // one.
  std::shared_ptr<Client> client;
  Json answer;
  Clock::time_point expires;
};

// Pending sign-ins by the text of their Codex home, at most one per home.
std::recursive_mutex& logins_lock() {
  static std::recursive_mutex lock;
  return lock;
}
std::map<std::string, Pending>& logins() {
  static std::map<std::string, Pending> table;
  return table;
}

}  // namespace

fs::path home_path(service::Runner& runner) {
  const char* given = std::getenv("TAMSORIC_CODEX_HOME");
  return given && *given ? fs::path(given) : runner.data / "providers" / "codex";
}

fs::path home(service::Runner& runner) {
  auto folder = home_path(runner);
  if (platform::files::is_link(folder)) throw UserError("The server account home cannot be a link.");
  platform::files::create_private_folders(folder);
  std::error_code error;
  // A plain file in the folder's place sets no error code, hence the separate "Not a directory"
  // text.
  if (!fs::is_directory(folder, error))
    throw FolderUnavailable(folder.string() + ": " + (error ? error.message() : "Not a directory"));
  fs::permissions(folder, fs::perms::owner_all, error);
  if (error) throw FolderUnavailable(folder.string() + ": " + error.message());
  // Needs an existing folder, so it comes after the creation. The resolved text is also the key of
  // the sign-in table, so two spellings of one folder share an entry.
  auto resolved = fs::canonical(fs::absolute(folder), error);
  if (error) throw FolderUnavailable(folder.string() + ": " + error.message());
  return resolved;
}

Json environment(service::Runner& runner) {
  Json overlay = Json::object();
  for (const auto& [name, value] : platform::process::environment()) {
    bool claude = std::find(std::begin(BLANKED_CLAUDE), std::end(BLANKED_CLAUDE), name) != std::end(BLANKED_CLAUDE);
    // Blanked rather than left out: the overlay is laid over the inherited environment, where a
    // missing name would let the inherited value through.
    if (name.starts_with("ANTHROPIC_") || name.starts_with("CODEX_") || claude) overlay[name] = "";
  }
  // Must follow the loop, which blanks an inherited CODEX_HOME.
  overlay["CODEX_HOME"] = home(runner).string();
  for (const char* name : {"OPENAI_API_KEY", "OPENAI_BASE_URL", "CODEX_API_KEY"}) overlay[name] = "";
  return overlay;
}

// Owned jointly by the client and its reader thread, so it lasts until both have let go.
struct Client::State {
  std::unique_ptr<platform::process::Child> process;
  std::recursive_mutex lock;  // `responses`, `serial` and every write
  // Queues of the calls in progress by request id. Shared ownership lets the reader finish a push
  // even if the caller has just timed out and removed its entry.
  std::map<long long, std::shared_ptr<Queue>> responses;
  long long serial = 0;
  Queue events;
  std::atomic<bool> closed = false;

  // Every call still waiting gets an error reply of its own.
  void fail_waiting() {
    std::lock_guard guard(lock);
    // call() turns this into its UserError. A real reply already queued is still taken first,
    // since the queue keeps its order.
    for (auto& [id, queue] : responses) queue->push(Json{{"error", {{"message", "Codex connection closed."}}}});
  }

  // Answers a request of the app server's own that this client does not serve.
  void refuse(const Json& id) {
    std::lock_guard guard(lock);
    try {
      process->write(platform::json_text(Json{{"id", id}, {"error", {{"code", -32601}, {"message", "Not supported."}}}}) +
                     "\n");
    } catch (const std::exception&) {
      // An app server that no longer reads has ended: the reader sees its output end next.
    }
  }

  // The reader thread: replies to their callers, notifications to `events`, until the
  // output ends, fails or stops being UTF-8.
  static void read(const std::shared_ptr<State>& state) {
    try {
      while (auto line = state->process->read_line()) {
        // Text that is not UTF-8 ends the connection, whereas a line that merely fails to parse is
        // skipped below.
        if (!platform::files::valid_utf8(*line)) break;
        Json message;
        try {
          message = platform::parse_json(*line);
        } catch (const std::exception&) {
          continue;
        }
        if (!message.is_object()) continue;
        if (!message.contains("id")) {
          state->events.push(std::move(message));
          continue;
        }
        // A request of the app server's own carries an id too: it is refused, never taken for a reply.
        if (message.contains("method")) {
          state->refuse(message["id"]);
          continue;
        }
        std::shared_ptr<Queue> waiting;
        if (auto id = integer_id(message["id"])) {
          std::lock_guard guard(state->lock);
          // The lock is held for the lookup alone and the push happens after it. A reply that
          // comes after its call timed out finds no entry and is dropped.
          if (auto found = state->responses.find(*id); found != state->responses.end()) waiting = found->second;
        }
        if (waiting) waiting->push(std::move(message));
      }
    } catch (const std::exception&) {
    }
    // Reached however the loop ends, so callers do not sit out their time-outs once the output is
    // gone.
    state->fail_waiting();
  }
};

Client::Client(service::Runner& runner) : state_(std::make_shared<State>()) {
  auto program = executable("codex");
  if (!program) throw UserError("Install Codex on the computer running Quorvel first.");
  platform::process::Child::Spec spec;
  spec.argv = {*program, "app-server", "--stdio", "-c", "forced_login_method=\"chatgpt\""};
  spec.stderr_file = "/dev/null";
  spec.options.cwd = home(runner);
  auto variables = platform::process::environment();
  const Json overlay = environment(runner);
  // Overlay values replace inherited ones of the same name; other variables pass through
  // unchanged.
  for (const auto& [name, value] : overlay.items()) variables[name] = value.get<std::string>();
  spec.options.env = std::move(variables);
  // Must be set before the thread starts, because the reader uses it at once.
  state_->process = std::make_unique<platform::process::Child>(spec);
  // The reader keeps the state alive on its own, so it never holds up the end of the service.
  std::thread([state = state_] { State::read(state); }).detach();
  // The handshake has an order: the reply to "initialize" must arrive before "initialized" is
  // sent. A constructor that throws never reaches its destructor, so the app server has to be
  // stopped here.
  try {
    call("initialize", Json{{"clientInfo", {{"name", "quorvel"}, {"title", "Quorvel"}, {"version", "r61"}}},
                            {"capabilities", {{"experimentalApi", false}}}});
    send(Json{{"method", "initialized"}, {"params", Json::object()}});
  } catch (...) {
    close();
    throw;
  }
}

Client::~Client() { close(); }

Json Client::call(const std::string& method, const Json& params, std::chrono::milliseconds timeout) {
  auto queue = std::make_shared<Queue>();
  long long id;
  {
    std::lock_guard guard(state_->lock);
    id = ++state_->serial;
    // Registered before the request is written; otherwise a quick reply could arrive with no queue
    // to take it.
    state_->responses[id] = queue;
  }
  // Removes the entry on every way out, including a failed write, a time-out and an error reply.
  struct Unregister {
    State& state;
    long long id;
    ~Unregister() {
      std::lock_guard guard(state.lock);
      state.responses.erase(id);
    }
  } unregister{*state_, id};
  send(Json{{"id", id}, {"method", method}, {"params", params}});
  // Waits without the state's lock, so other threads can send and the reader can deliver
  // meanwhile.
  auto reply = queue->pop(timeout);
  if (!reply) throw UserError(NO_RESPONSE);
  if (reply->contains("error"))
    throw UserError("Codex could not complete " + method + ". Check its installation and sign-in.");
  auto result = reply->find("result");
  return result == reply->end() ? Json::object() : *result;
}

void Client::send(const Json& message) {
  // Keeps lines from different threads, the reader's refusals included, from mixing.
  std::lock_guard guard(state_->lock);
  state_->process->write(platform::json_text(message) + "\n");
}

std::optional<Json> Client::next_event(std::chrono::milliseconds timeout) { return state_->events.pop(timeout); }

bool Client::running() { return state_->process->running(); }

void Client::close() {
  // The exchange lets one caller through. A second one returns at once, even while the first is
  // still stopping the process.
  if (state_->closed.exchange(true)) return;
  auto& process = *state_->process;
  if (process.running()) {
    process.signal(SIGTERM);
    // With the wait after SIGKILL, closing can take about 6 s, which matters to callers that hold
    // a lock.
    if (!process.wait_for(3s)) {
      process.signal(SIGKILL);
      process.wait_for(3s);
    }
  }
  {
    // Taken so that the input is not closed in the middle of another thread's write.
    std::lock_guard guard(state_->lock);
    process.close_input();
  }
  // The reader answers them too once the output ends; a program that left the output
  // open behind it must not hold a caller until its time-out.
  state_->fail_waiting();
}

Json status(service::Runner& runner) {
  if (!executable("codex")) return Json{{"installed", false}, {"loggedIn", false}, {"detail", "Install Codex on this computer."}};
  Client client(runner);
  auto result = client.call("account/read", Json{{"refreshToken", false}});
  if (!result.is_object()) throw Unavailable("Codex answered the account status in an unexpected shape.");
  const Json account = result.value("account", Json());
  // An account of another type, or none, counts as not signed in; `authMethod` is then null.
  bool signed_in = account.is_object() && account.value("type", Json()) == "chatgpt";
  client.close();
  return Json{{"installed", true},
              {"loggedIn", signed_in},
              {"authMethod", signed_in ? Json("chatgpt") : Json()},
              {"detail", signed_in ? "Quorvel\u2019s Codex connection is signed in with ChatGPT. No model turn was started."
                                   : "Connect ChatGPT for Quorvel. Your regular Codex app sign-in is kept separate."}};
}

namespace {

// The answer handed to the owner for a started device-code sign-in.
Json sign_in_answer(const Json& result) {
  const Json address = result.is_object() ? result.value("verificationUrl", Json("")) : Json();
  if (!address.is_string()) throw UserError(UNEXPECTED_ADDRESS);
  auto url = platform::http::split_url(address.get_ref<const std::string&>());
  // Compares the whole host, so neither a subdomain of a listed host nor a longer name containing
  // one is accepted.
  bool known = std::find(std::begin(SIGN_IN_HOSTS), std::end(SIGN_IN_HOSTS), url.host) != std::end(SIGN_IN_HOSTS);
  if (url.scheme != "https" || !known) throw UserError(UNEXPECTED_ADDRESS);
  if (!result.contains("userCode")) throw Unavailable("Codex started the sign-in without a one-time code.");
  return Json{{"verificationUrl", address},
              {"userCode", result["userCode"]},
              {"detail", "Open the sign-in page and enter this one-time code. Then check the connection. Do not send "
                         "your password to Quorvel."}};
}

// Keeps the sign-in's app server running until it reports completion, exits or the
// sign-in expires, then stops it and forgets the sign-in unless a newer one took its place.
void wait(const std::shared_ptr<Client>& client, const std::string& key) {
  auto deadline = Clock::now() + SIGN_IN_LIFETIME;
  try {
    while (Clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // Waits between 100 ms and 5 s: with 42 s left it waits 5 s, so an exited app server is
      // noticed soon; with 30 ms left it waits 100 ms, slightly past the deadline.
      auto message = client->next_event(std::clamp<std::chrono::milliseconds>(left, 100ms, 5s));
      if (!message) {
        // Looked at only when no message came, so notifications already queued are handled before
        // an exit ends the wait.
        if (!client->running()) break;
        continue;
      }
      // Ends the wait whatever outcome the notification carries; status() is what tells whether
      // the account is signed in.
      if (message->value("method", Json()) == "account/login/completed") break;
    }
  } catch (const std::exception&) {
  }
  // Done before taking the table's lock, since stopping the process can take seconds and would
  // hold up connect and sign-out.
  client->close();
  std::lock_guard guard(logins_lock());
  auto found = logins().find(key);
  if (found != logins().end() && found->second.client == client) logins().erase(found);
}

Json sign_out(service::Runner& runner, hub::AgentSessions* manager) {
  if (manager) {
    bool open = manager->db([](platform::sqlite::Connection& c) {
      // json_extract fails on malformed JSON, so the CASE tests the profile first. A malformed one
      // yields NULL, which does not equal 'codex', and the session does not block the sign-out.
      return c
          .query_one("SELECT 1 FROM sessions WHERE status NOT IN ('closed','interrupted') AND "
                     "CASE WHEN json_valid(provider_profile) THEN json_extract(provider_profile,'$.provider') END="
                     "'codex' LIMIT 1")
          .has_value();
    });
    if (open)
      throw UserError(
          "Close your running Codex agent conversations before disconnecting ChatGPT. Their saved work and history "
          "will remain.");
  }
  auto key = home(runner).string();
  {
    std::lock_guard guard(logins_lock());
    if (auto found = logins().find(key); found != logins().end()) {
      // Moved out before the erase, which destroys the entry. The waiter then sees the process
      // gone, and its own close and table lookup do nothing.
      auto pending = std::move(found->second);
      logins().erase(found);
      // Closed under the table's lock, so connect cannot start a new sign-in until the old app
      // server has been stopped.
      pending.client->close();
    }
  }
  Client client(runner);
  client.call("account/logout", Json::object());
  client.close();
  return Json{{"loggedIn", false},
              {"detail", "ChatGPT disconnected from Quorvel. Your normal Codex app sign-in and saved project work were "
                         "not changed."}};
}

}  // namespace

Json connect(service::Runner& runner) {
  auto key = home(runner).string();
  std::shared_ptr<Client> client;
  Json answer;
  {
    // Held through the start of the app server and the request. Two simultaneous calls therefore
    // give one sign-in: the second waits and gets the first one's answer.
    std::lock_guard guard(logins_lock());
    auto& table = logins();
    if (auto found = table.find(key); found != table.end() && found->second.expires > Clock::now())
      return found->second.answer;
    client = std::make_shared<Client>(runner);
    try {
      answer = sign_in_answer(client->call("account/login/start", Json{{"type", "chatgptDeviceCode"}}, 30s));
    } catch (...) {
      client->close();
      throw;
    }
    // An expired entry's client is left to its own waiter.
    table[key] = Pending{client, answer, Clock::now() + SIGN_IN_LIFETIME};
  }
  // The thread gets its own copies of the client and the key, because this function returns while
  // the sign-in is still pending.
  std::thread([client, key] { wait(client, key); }).detach();
  return answer;
}

Json disconnect(service::Runner& runner) {
  auto* manager = runner.agent_sessions;
  if (!manager) return sign_out(runner, nullptr);
  // Held until sign_out returns, so the check for open sessions still holds when the logout is
  // sent.
  std::lock_guard guard(manager->creation_lock);
  return sign_out(runner, manager);
}

}  // namespace quorvel::providers::codex_account
