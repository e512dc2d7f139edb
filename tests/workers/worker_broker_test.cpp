// The host broker of a protected session on a real session database and mailbox
// folder, with a loopback stand-in for the model provider's messages API.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/crypto.h"
#include "platform/http.h"
#include "platform/json.h"
#include "project/project_isolation.h"
#include "sessions/hub_fixture.h"
#include "support/refusal.h"
#include "support/scoped_variables.h"
#include "workers/protected_worker.h"
#include "workers/worker_mailbox.h"

namespace quorvel::testing {
namespace {

using workers::protected_worker::Worker;
namespace mailbox = workers::worker_mailbox;

// The provider: counts the calls it holds, answers once released, keeps what it got.
class Provider {
 public:
  // Port 0 lets the system pick a free port, which url() reads back.
  Provider() : server_("127.0.0.1", 0, [this](platform::http::Request& request) { return answer(request); }) {
    server_.start();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  // Called before the worker starts, so no call is in answer() while held_ changes.
  void hold() { held_ = true; }
  // Wakes all held calls together. Calling it again does no harm, and the fixture's destructor
  // does so after every test.
  void release() {
    std::lock_guard guard(lock_);
    held_ = false;
    changed_.notify_all();
  }
  // Waits until `count` calls are in hand at once; false after a minute.
  bool holding(int count) {
    std::unique_lock guard(lock_);
    // The count has to match exactly: a fifth call in hand would make holding(4) wait on and fail.
    return changed_.wait_for(guard, std::chrono::minutes(1), [&] { return in_hand_ == count; });
  }
  int in_hand() {
    std::lock_guard guard(lock_);
    return in_hand_;
  }
  // One entry per call received, added before the call is held, so its size is also the number of
  // calls that reached the provider. Tests read it when no call is under way.
  std::vector<std::vector<std::pair<std::string, std::string>>> headers;

 private:
  platform::http::Response answer(platform::http::Request& request) {
    std::unique_lock guard(lock_);
    headers.push_back(request.headers.fields());
    ++in_hand_;
    changed_.notify_all();
    // The wait gives up the lock, so further calls can enter and be counted. Holding it here would
    // keep in_hand_ at 1 for good.
    changed_.wait(guard, [&] { return !held_; });
    --in_hand_;
    platform::http::Response response;
    // A status of its own: tests tell by 429 that the answer came from the provider, since the
    // broker's refusal is a 403.
    response.status = 429;
    response.headers.set("Content-Type", "application/json");
    response.body = R"({"type":"error"})";
    response.headers.set("Content-Length", std::to_string(response.body.size()));
    return response;
  }
  std::mutex lock_;
  std::condition_variable changed_;
  bool held_ = false;
  int in_hand_ = 0;
  // Declared last, so the lock, the condition and the counters its handler uses are built before
  // it and outlive it.
  platform::http::Server server_;
};

class WorkerBroker : public Hub {
 protected:
  // Leaves the worker unstarted. Tests can then lay out requests before the first pass, or call
  // pass() and dispatch() themselves.
  WorkerBroker() {
    add_session("s1", "idle");
    channel_ = root_ / "channel";
    fs::create_directories(channel_);
    worker_ = std::make_shared<Worker>(hub(), stack().observability, "s1", project_.string(), 0, root_ / "worker");
    worker_->channel = channel_;
    variables_.set("ANTHROPIC_BASE_URL", provider_.url()).set("ANTHROPIC_API_KEY", "host-secret");
    // Cleared so that settings of the machine running the tests cannot send the model call
    // elsewhere or add other credentials.
    for (const char* name : {"ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX",
                             "CLAUDE_CODE_USE_FOUNDRY", "ANTHROPIC_CUSTOM_HEADERS"})
      variables_.set(name, std::nullopt);
  }
  ~WorkerBroker() override {
    // Must come before the join: when a test ends early with calls still held, the worker would be
    // joined while its requests wait for an answer that cannot come.
    provider_.release();
    worker_->stop();
    worker_->join();
  }

  // The number becomes the first eight hex digits, so id(10) starts with 0000000a and the names
  // sort in the order of n. The text is 36 characters and fits the buffer with its end mark.
  static std::string id(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-000000000000", n);
    return text;
  }
  static Json model_call() {
    return {{"kind", "model"},
            {"method", "POST"},
            {"path", "/v1/messages?beta=true"},
            {"headers", {{"content-type", "application/json"}, {"anthropic-version", "2023-06-01"}}},
            {"body", platform::crypto::base64("{}")}};
  }
  // Whole, under its name at once, as the container side writes.
  void write(const std::string& name, const std::string& text) {
    // The stream is a temporary, closed and flushed at the end of this statement, so the rename
    // below moves a complete file. It is written outside the channel, where no pass looks.
    std::ofstream(root_ / "partial", std::ios::binary) << text;
    fs::rename(root_ / "partial", channel_ / name);
  }
  // The answer of request `stem`, once the broker has written it; null after a minute.
  Json answer(const std::string& stem) {
    auto file = channel_ / (stem + ".res");
    // 1,500 steps of 40 ms make the minute. On a timeout the null returned makes the comparison in
    // the test fail instead of hanging it.
    for (int i = 0; i < 1500 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(40));
    return fs::exists(file) ? mailbox::read_file(file) : Json();
  }
  static Json refused() { return workers::protected_worker::response({{"error", workers::protected_worker::REFUSED}}, 403); }

  // Members go in reverse order: first the worker, then the variables are put back, and the
  // provider they point to goes last.
  fs::path channel_;
  Provider provider_;
  ScopedVariables variables_;
  std::shared_ptr<Worker> worker_;
};

TEST_F(WorkerBroker, every_refusal_is_the_one_answer_and_tells_the_container_nothing) {
  worker_->start();
  const auto good = platform::json_text(model_call());
  struct Case {
    std::string name;
    std::function<void(const std::string& file)> make;
  };
  // Each request is meant to have a single flaw. The oversized one is the good call padded with
  // blanks, still valid JSON, to LIMIT + 1 bytes; the query case names the right session, and the
  // bad body is the base64 of {} plus a line break.
  const std::vector<Case> cases = {
      {"symbolic link", [&](const std::string& file) {
         // The link points to a well-formed call, so only its being a link can cause the refusal.
         write("target.json", good);
         fs::create_symlink(channel_ / "target.json", channel_ / file);
       }},
      {"8,388,609 bytes", [&](const std::string& file) { write(file, good + std::string(mailbox::LIMIT + 1 - good.size(), ' ')); }},
      {"extra field", [&](const std::string& file) {
         auto call = model_call();
         call["extra"] = nullptr;
         write(file, platform::json_text(call));
       }},
      {"wrong sessionId", [&](const std::string& file) {
         write(file, platform::json_text(Json{{"kind", "quorvel"}, {"method", "POST"}, {"path", "/api/agent-tool"},
                                              {"body", platform::crypto::base64(R"({"sessionId":"s2","name":"x"})")}}));
       }},
      {"route with a query", [&](const std::string& file) {
         write(file, platform::json_text(Json{{"kind", "quorvel"}, {"method", "POST"}, {"path", "/api/agent-tool?x=1"},
                                              {"body", platform::crypto::base64(R"({"sessionId":"s1","name":"x"})")}}));
       }},
      {"malformed JSON", [&](const std::string& file) { write(file, "{"); }},
      {"line break in the body", [&](const std::string& file) {
         auto call = model_call();
         call["body"] = "e30=\n";
         write(file, platform::json_text(call));
       }},
      {"model query", [&](const std::string& file) {
         auto call = model_call();
         call["method"] = "GET";
         // The query itself is not the flaw in general: model_call() carries one on /v1/messages
         // and is served.
         call["path"] = "/v1/models?limit=5";
         write(file, platform::json_text(call));
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto stem = id(++n);
    c.make(stem + ".req");
    EXPECT_EQ(answer(stem), refused()) << c.name;
  }
  EXPECT_TRUE(fs::is_symlink(channel_ / (id(1) + ".req")));  // a refused read leaves the file
  // None of the refused calls got as far as the provider.
  EXPECT_EQ(provider_.headers.size(), 0u);

  // A name in capitals is never answered, and stays.
  auto upper = std::string("ABCDEF00-0000-4000-8000-000000000000");
  write(upper + ".req", good);
  // Written after the name in capitals, so its answer shows that the broker went on working with
  // that file in the folder. Without it, the missing answer could just mean that no pass had run
  // yet.
  auto served = id(++n);
  write(served + ".req", good);
  EXPECT_EQ(answer(served)["status"], 429);
  EXPECT_FALSE(fs::exists(channel_ / (upper + ".res")));
  EXPECT_TRUE(fs::exists(channel_ / (upper + ".req")));
}

TEST_F(WorkerBroker, a_policy_save_or_a_closing_session_ends_the_access_of_a_running_worker) {
  worker_->start();
  write(id(1) + ".req", platform::json_text(model_call()));
  // Shows that access worked before the save, so the refusal below is due to the policy change.
  EXPECT_EQ(answer(id(1))["status"], 429);
  // The worker is not told: it has to notice the saved policy by itself at the next request.
  project::project_isolation::action(hub(), project_.string(), {{"action", "save"}, {"version", 0}, {"mode", "host"}});
  write(id(2) + ".req", platform::json_text(model_call()));
  EXPECT_EQ(answer(id(2)), refused());
  EXPECT_EQ(refusal([&] { worker_->active(); }), "Worker access has ended.");
}

TEST_F(WorkerBroker, of_five_requests_four_are_served_at_once_and_the_fifth_after) {
  provider_.hold();
  // All five lie in the folder before the worker starts, so the first pass finds more requests
  // than it has slots.
  for (int i = 1; i <= 5; ++i) write(id(i) + ".req", platform::json_text(model_call()));
  worker_->start();
  ASSERT_TRUE(provider_.holding(4));
  int waiting = 0;
  // A request taken into a slot has left the folder, so the files still there are the ones
  // waiting: 5 - 4 = 1.
  for (int i = 1; i <= 5; ++i) waiting += fs::exists(channel_ / (id(i) + ".req"));
  EXPECT_EQ(waiting, 1);
  // With passes 0.04 s apart, about seven run in this time, and none may start the fifth call.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(provider_.in_hand(), 4);
  provider_.release();
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(answer(id(i))["status"], 429) << i;
}

TEST_F(WorkerBroker, of_forty_requests_a_pass_serves_no_more_than_its_free_slots_and_later_passes_the_rest) {
  provider_.hold();
  for (int i = 1; i <= 40; ++i) write(id(i) + ".req", platform::json_text(model_call()));
  worker_->start();
  ASSERT_TRUE(provider_.holding(4));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // passes go on while all slots are held
  EXPECT_EQ(provider_.in_hand(), 4);
  int waiting = 0;
  for (int i = 1; i <= 40; ++i) waiting += fs::exists(channel_ / (id(i) + ".req"));
  EXPECT_EQ(waiting, 36);
  provider_.release();
  // Past the 32 a pass looks at: every request is served once files ahead of it have gone.
  for (int i = 1; i <= 40; ++i) EXPECT_EQ(answer(id(i))["status"], 429) << i;
  // 40 calls for 40 requests: none was sent twice, although the files were listed again by pass
  // after pass.
  EXPECT_EQ(provider_.headers.size(), 40u);
}

TEST_F(WorkerBroker, after_ten_thousand_served_names_the_next_request_ends_the_worker_unanswered) {
  // Passes driven here back to back instead of every 0.04 s; each request is refused at its
  // read (not JSON), which leaves it, and is removed here with its answer. A pass runs only
  // once every request taken so far is answered, so none is still listed when the ten
  // thousandth is taken.
  int taken = 0;
  int written = 0;
  while (taken < 10000) {
    // Keeps at most 32 requests ahead of those taken, as many as a pass looks at, and stops at
    // id(9999), the ten thousandth name.
    for (; written < std::min(taken + 32, 10000); ++written) write(id(written) + ".req", "{");
    auto started = worker_->pass();
    // An empty result means the worker has ended; a 0 only means that no slot was free.
    ASSERT_TRUE(started.has_value()) << taken;
    taken += *started;
    if (*started == 0) std::this_thread::sleep_for(std::chrono::microseconds(500));  // slots still held
    std::vector<fs::path> answers;
    // Waits until there are as many answers as requests started, for at most a minute. The list is
    // built anew each round, so no file counts twice.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
         static_cast<int>(answers.size()) < *started && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      answers.clear();
      for (const auto& entry : fs::directory_iterator(channel_))
        if (entry.path().extension() == ".res") answers.push_back(entry.path());
    }
    ASSERT_EQ(static_cast<int>(answers.size()), *started) << taken;
    for (const auto& file : answers) {
      ASSERT_EQ(mailbox::read_file(file), refused()) << file;
      fs::remove(file);
      fs::remove(fs::path(file).replace_extension(".req"));
    }
  }
  // Ten thousand names are still allowed; only one more ends the access.
  EXPECT_EQ(refusal([&] { worker_->active(); }), "");
  // A proper call this time, so nothing but the count can be the reason for ending.
  write(id(10000) + ".req", platform::json_text(model_call()));
  EXPECT_FALSE(worker_->pass().has_value());
  EXPECT_EQ(refusal([&] { worker_->active(); }), "Worker access has ended.");
  // Leaves time for a late answer to show up before its absence is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(fs::exists(channel_ / (id(10000) + ".req")));
  EXPECT_FALSE(fs::exists(channel_ / (id(10000) + ".res")));
  EXPECT_EQ(provider_.headers.size(), 0u);
}

TEST_F(WorkerBroker, a_model_call_carries_the_host_credential_and_only_three_of_the_container_headers) {
  worker_->start();
  auto call = model_call();
  // Three headers may pass, one of them in capitals here. The others include the container's own
  // credentials and two names that merely begin like a permitted one, which a comparison by prefix
  // would let through.
  call["headers"] = {{"Content-Type", "application/json"}, {"anthropic-version", "2023-06-01"},
                     {"anthropic-beta", "b1"},               {"x-api-key", "container-key"},
                     {"Authorization", "Bearer cell-private"}, {"x-other", "1"},
                     {"anthropic-version-2", "x"},           {"anthropic-beta-long", std::string(2000, 'b')}};
  write(id(1) + ".req", platform::json_text(call));
  auto got = answer(id(1));
  EXPECT_EQ(got["status"], 429);
  EXPECT_EQ(platform::crypto::base64_decode(got["body"].get<std::string>()), R"({"type":"error"})");
  // Has to stop the test on failure, as the loop below reads the first entry.
  ASSERT_EQ(provider_.headers.size(), 1u);
  std::map<std::string, std::string> seen;
  for (const auto& [name, value] : provider_.headers[0]) {
    std::string lower = name;
    // Header names do not depend on letter case, so they are folded before the lookup.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    seen[lower] = value;
  }
  EXPECT_EQ(seen["x-api-key"], "host-secret");
  EXPECT_EQ(seen["anthropic-version"], "2023-06-01");
  EXPECT_EQ(seen["anthropic-beta"], "b1");
  EXPECT_EQ(seen["content-type"], "application/json");
  for (const char* absent : {"authorization", "x-other", "anthropic-version-2", "anthropic-beta-long"})
    EXPECT_FALSE(seen.count(absent)) << absent;
}

TEST_F(WorkerBroker, a_held_session_gets_no_model_call) {
  sql("UPDATE sessions SET controls='{\"paused\":true}' WHERE id='s1'");
  // Called directly because the sentence is visible only here; through the mailbox each refusal
  // looks the same.
  EXPECT_EQ(refusal([&] { worker_->dispatch(model_call()); }), "Worker is held.");
  // The session is still paused, so this also shows that closing takes precedence over the hold.
  sql("UPDATE sessions SET status='closing' WHERE id='s1'");
  EXPECT_EQ(refusal([&] { worker_->dispatch(model_call()); }), "Worker access has ended.");
}

TEST_F(WorkerBroker, the_hook_chain_gets_the_session_rows_token_whatever_the_container_sends) {
  auto event = Json{{"hook_event_name", "PreToolUse"}, {"session_id", "claude"}, {"cwd", "/workspace"}, {"tool_name", "Read"},
                    {"tool_input", {{"file_path", "/workspace/a/../b"}, {"path", "/home/worker/.claude/projects/-w/t.jsonl"}}},
                    {"transcript_path", "/home/worker/.claude/projects/-w/s.jsonl"}};
  auto call = Json{{"kind", "quorvel"}, {"method", "POST"}, {"path", "/api/agent-hook"},
                   {"body", platform::crypto::base64(platform::json_text(Json{{"sessionId", "s1"}, {"event", event}}))}};
  // The container's own token goes along, and the call must still come back with 200.
  call["headers"] = {{"Authorization", "Bearer cell-private"}};
  Json answer;
  EXPECT_EQ(refusal([&] { answer = worker_->dispatch(call); }), "");
  EXPECT_EQ(answer["status"], 200);
  EXPECT_TRUE(platform::parse_json(platform::crypto::base64_decode(answer["body"].get<std::string>())).is_object());
}

TEST(WorkerMailbox, reads_only_a_singly_linked_regular_file_within_the_limit) {
  TempFolder folder;
  auto root = folder.path();
  auto file = root / "a.req";
  // LIMIT - 2 blanks and the two braces make exactly LIMIT bytes, the largest file accepted. The
  // one blank added next is too much.
  std::ofstream(file) << std::string(mailbox::LIMIT - 2, ' ') << "{}";
  EXPECT_EQ(mailbox::read_file(file), Json::object());
  std::ofstream(file, std::ios::app) << " ";
  EXPECT_EQ(refusal([&] { mailbox::read_file(file); }), "Invalid mailbox file.");
  std::ofstream(file, std::ios::trunc) << "{}";
  // The content is valid again, so the second link to the file is the only reason left to refuse
  // it.
  fs::create_hard_link(file, root / "second");
  EXPECT_EQ(refusal([&] { mailbox::read_file(file); }), "Invalid mailbox file.");
  // A plain open of a pipe without a writer would block, so the reader must refuse it without
  // waiting.
  ASSERT_EQ(::mkfifo((root / "fifo.req").c_str(), 0600), 0);
  EXPECT_EQ(refusal([&] { mailbox::read_file(root / "fifo.req"); }), "Invalid mailbox file.");
  std::ofstream(root / "empty.req");
  EXPECT_NE(refusal([&] { mailbox::read_file(root / "empty.req"); }), "");
}

TEST(WorkerMailbox, put_refuses_a_value_over_the_limit_and_replaces_in_one_rename) {
  TempFolder folder;
  auto root = folder.path();
  // The limit applies to the JSON text in bytes: LIMIT - 4 letters, 2 for the accented one and 2
  // quotes give exactly LIMIT. Below, LIMIT - 1 letters and the quotes give one byte too many.
  mailbox::put(root, "x.res", Json(std::string(mailbox::LIMIT - 4, 'e') + "é"));  // quotes and two bytes
  EXPECT_EQ(fs::file_size(root / "x.res"), mailbox::LIMIT);
  EXPECT_EQ(refusal([&] { mailbox::put(root, "y.res", Json(std::string(mailbox::LIMIT - 1, 'e'))); }),
            "Mailbox response is too large.");
  EXPECT_FALSE(fs::exists(root / "y.res"));
  mailbox::put(root, "x.res", Json(1));
  EXPECT_EQ(mailbox::read_file(root / "x.res"), 1);
  // With no time to wait there is no answer, and the sentence leaves open whether the operation
  // took effect.
  EXPECT_EQ(refusal([&] { mailbox::request(root, Json::object(), std::chrono::milliseconds(0)); }),
            "Quorvel did not confirm this operation. Do not replay possible external effects.");
}

}  // namespace
}  // namespace quorvel::testing
