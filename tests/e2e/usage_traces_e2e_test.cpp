// Token usage read from the agent tool's transcripts and the trace log, through the
// running service: the fake agent keeps its transcript as the real tool does (one
// assistant entry per content block, sharing the message's id), and the tests add
// transcript lines of their own and post hook events that name them.
#include <gmock/gmock.h>

#include <fstream>

#include "e2e/agent_fixture.h"
#include "support/scoped_variables.h"

namespace quorvel::testing {
namespace {

// The agent tools' configuration folder, set before the service starts so that the
// service and every agent tool it launches keep transcripts below it.
class ClaudeConfig {
 protected:
  ClaudeConfig() {
    fs::create_directories(config_ / "projects");
    variables_.set("CLAUDE_CONFIG_DIR", config_.string());
  }

  TempFolder home_;
  fs::path config_ = fs::canonical(home_.path()) / "claude";
  ScopedVariables variables_;
};

class UsageRoad : public ClaudeConfig, public AgentRoad {
 protected:
  // One hook event of session `sid` posted as the hook component posts it.
  HttpAnswer hook(const std::string& sid, Json event) {
    auto token = column("SELECT token AS value FROM sessions WHERE id=?", sid);
    if (!event.contains("session_id")) event["session_id"] = column("SELECT provider_id AS value FROM sessions WHERE id=?", sid);
    return service_->request("POST", "/api/agent-hook", platform::json_text(Json{{"sessionId", sid}, {"event", event}}),
                             {{"Authorization", "Bearer " + token}});
  }
  // A hook event that reads `transcript` and changes nothing else.
  void capture(const std::string& sid, const fs::path& transcript) {
    auto answer = hook(sid, {{"hook_event_name", "PreCompact"}, {"trigger", "auto"}, {"transcript_path", transcript.string()}});
    ASSERT_EQ(answer.status, 200) << answer.body << service_->errors();
  }

  std::vector<Json> rows(const std::string& statement, const std::string& key) {
    Connection c(service_->data() / "agent-sessions.sqlite3");
    std::vector<Json> found;
    for (const auto& row : c.query(statement, {key})) found.push_back(row.json());
    return found;
  }
  Json cursor(const std::string& sid) {
    auto found = rows("SELECT * FROM usage_cursors WHERE session_id=?", sid);
    return found.empty() ? Json() : found[0];
  }
  Json usage(const std::string& sid) { return view(sid)["observability"]["usage"]; }
  Json traces(const std::string& query = "") {
    auto answer = service_->get("/api/traces" + query);
    if (answer.status != 200) throw std::runtime_error(answer.body);
    return answer.json();
  }

  // The transcript folder of a session's working copy, as the tool names it.
  fs::path transcripts() { return config_ / "projects" / "-work"; }
};

std::string stamp(int second) {
  char text[40];
  std::snprintf(text, sizeof text, "2026-01-02T03:04:%02d.000Z", second);
  return text;
}

std::string assistant(const std::string& id, long output, const std::string& time) {
  return platform::json_text(Json{{"type", "assistant"},
                                  {"timestamp", time},
                                  {"message",
                                   {{"id", id},
                                    {"model", "claude-fixture"},
                                    {"usage", {{"input_tokens", 3}, {"output_tokens", output}}}}}}) +
         "\n";
}

void append(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::app | std::ios::binary) << text; }

Json find(const Json& list, const std::string& key, const std::string& value) {
  for (const auto& item : list)
    if (item[key] == value) return item;
  return Json();
}

TEST_F(UsageRoad, ATurnsUsageIsReadFromTheTranscriptAndTiedToItsMessage) {
  script({"transcript", "usage 7 40", R"(tool Read {"file_path":"src/app.js"})", "reply Read it."});
  auto sid = start();
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; })) << service_->errors();
  const std::string id = message(sid, "Read app.js, please.")["id"];
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle" && !view(sid)["replies"].empty(); }, 60s))
      << service_->errors();

  // Two model messages of two and one entries: the largest output count of each is kept.
  auto summary = usage(sid);
  EXPECT_EQ(summary["available"], true) << summary;
  EXPECT_EQ(summary["modelMessages"], 2);
  EXPECT_EQ(summary["totals"]["input_tokens"], 14);
  EXPECT_EQ(summary["totals"]["output_tokens"], 80);
  EXPECT_EQ(summary["cost"], nullptr);
  for (const auto& link : rows("SELECT * FROM usage_links WHERE session_id=?", sid)) EXPECT_EQ(link["queue_message_id"], id);
  EXPECT_EQ(cursor(sid)["caught_up"], 1);

  // The owner's list shows the session's progress.
  auto entry = find(view(sid)["sessions"], "id", sid);
  EXPECT_EQ(entry["monitor"]["active"], nullptr);
  EXPECT_EQ(entry["monitor"]["queue"], (Json{{"delivered", 1}}));
  EXPECT_EQ(entry["monitor"]["lastTool"]["name"], "Read");
  EXPECT_EQ(entry["monitor"]["lastTool"]["boundary"], "PostToolUse");

  // The turn and its tool call are completed spans; the usage is correlated.
  auto page = traces("?sessionId=" + sid);
  auto turn = find(page["spans"], "id", "turn:" + id);
  EXPECT_EQ(turn["status"], "completed") << page["spans"];
  EXPECT_GE(turn["duration_ms"].get<double>(), 0);
  auto tool = find(page["spans"], "kind", "tool");
  EXPECT_EQ(tool["name"], "Read");
  EXPECT_EQ(tool["status"], "completed");
  EXPECT_EQ(page["usage"]["correlatedMessages"], 2);
  EXPECT_EQ(page["usage"]["unassignedMessages"], 0);
  bool prompt = false;
  for (const auto& event : page["events"])
    prompt = prompt || (event["body"]["hook"] == "UserPromptSubmit" && event["message_id"] == id);
  EXPECT_TRUE(prompt) << page["events"];

  // A line written late finds its turn by its time; one outside every turn stays unassigned.
  const fs::path transcript = cursor(sid)["path"].get<std::string>();
  const auto written = platform::files::read_file(transcript);
  const auto prompt_entry = platform::parse_json(written.substr(0, written.find('\n')));
  ASSERT_EQ(prompt_entry["type"], "user") << prompt_entry;
  append(transcript, assistant("msg_late", 9, prompt_entry["timestamp"]) + assistant("msg_elsewhere", 2, stamp(1)));
  capture(sid, transcript);
  EXPECT_EQ(rows("SELECT queue_message_id FROM usage_links WHERE provider_message_id=?", "msg_late")[0]["queue_message_id"], id);
  EXPECT_EQ(rows("SELECT queue_message_id FROM usage_links WHERE provider_message_id=?", "msg_elsewhere")[0]["queue_message_id"],
            nullptr);
  summary = usage(sid);
  EXPECT_EQ(summary["totals"]["output_tokens"], 91);

  // A transcript rewritten shorter is read again from its start: no total changes.
  auto whole = platform::files::read_file(transcript);
  std::ofstream(transcript, std::ios::trunc | std::ios::binary) << whole.substr(0, whole.find('\n') + 1);
  capture(sid, transcript);
  std::ofstream(transcript, std::ios::trunc | std::ios::binary) << whole;
  capture(sid, transcript);
  EXPECT_EQ(usage(sid)["totals"], summary["totals"]);
  EXPECT_EQ(cursor(sid)["offset"], whole.size());
}

TEST_F(UsageRoad, OnlyTheSessionsOwnTranscriptIsReadAndLongOnesAreWorkedOff) {
  auto sid = start();
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; })) << service_->errors();
  auto provider = column("SELECT provider_id AS value FROM sessions WHERE id=?", sid);
  fs::create_directories(transcripts());
  const auto own = transcripts() / (provider + ".jsonl");
  const auto line = assistant("msg_one", 5, stamp(2)) + assistant("msg_one", 40, stamp(3)) + assistant("msg_one", 12, stamp(4));

  // Linked, foreign-named and out-of-root transcripts store nothing.
  append(transcripts() / "real.jsonl", line);
  fs::create_symlink(transcripts() / "real.jsonl", own);
  append(transcripts() / "someone-else.jsonl", line);
  fs::create_directories(home_.path() / "outside");
  append(home_.path() / "outside" / (provider + ".jsonl"), line);
  for (const auto& path : {own, transcripts() / "someone-else.jsonl", home_.path() / "outside" / (provider + ".jsonl")})
    capture(sid, path);
  EXPECT_TRUE(rows("SELECT * FROM usage WHERE session_id=?", sid).empty());
  EXPECT_EQ(cursor(sid), nullptr);
  // The session says once why its usage is unavailable.
  auto reasons = rows("SELECT body FROM events WHERE session_id=? AND kind='usage-unavailable'", sid);
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_THAT(reasons[0]["body"].get<std::string>(), ::testing::HasSubstr("symbolic link"));

  // The own file: three entries of one message keep its largest count.
  fs::remove(own);
  append(own, line);
  capture(sid, own);
  auto stored = rows("SELECT * FROM usage WHERE session_id=?", sid);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["output_tokens"], 40);
  EXPECT_EQ(stored[0]["model"], "claude-fixture");

  // 20,000,000 bytes of lines are worked off over captures of at most 8 MiB each.
  const std::string padding(990, 'p');
  std::string bulk;
  while (bulk.size() < 20'000'000) bulk += R"({"type":"progress","data":")" + padding + "\"}\n";
  bulk += assistant("msg_after_bulk", 1, stamp(5));
  append(own, bulk);
  capture(sid, own);
  EXPECT_EQ(cursor(sid)["caught_up"], 0);
  EXPECT_LE(cursor(sid)["offset"].get<long long>() - static_cast<long long>(line.size()), 8'388'608);
  int captures = 1;
  while (cursor(sid)["caught_up"] == 0 && captures < 10) capture(sid, own), ++captures;
  EXPECT_EQ(captures, 3);
  EXPECT_EQ(rows("SELECT * FROM usage WHERE message_id=?", "msg_after_bulk").size(), 1u);

  // A single 9 MiB line is passed over, and the cursor catches up behind it.
  append(own, R"({"type":"progress","data":")" + std::string(9 * 1024 * 1024, 'q') + "\"}\n" +
                  assistant("msg_after_long", 1, stamp(6)));
  capture(sid, own);
  EXPECT_EQ(cursor(sid)["caught_up"], 0);
  EXPECT_EQ(cursor(sid)["offset"], fs::file_size(own) - assistant("msg_after_long", 1, stamp(6)).size());
  capture(sid, own);
  EXPECT_EQ(cursor(sid)["caught_up"], 1);
  EXPECT_EQ(cursor(sid)["offset"], fs::file_size(own));
  EXPECT_EQ(rows("SELECT * FROM usage WHERE message_id=?", "msg_after_long").size(), 1u);
  EXPECT_EQ(rows("SELECT body FROM events WHERE session_id=? AND kind='usage-unavailable'", sid).size(), 1u);
}

}  // namespace
}  // namespace quorvel::testing
