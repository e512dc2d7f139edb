// The browser of a protected session through the running service, inside a network
// namespace of its own (tests/support/in-browser-namespace) where approved.test is an
// HTTPS origin behind a test CA on a public address: the agent asks, the owner
// approves, the real Chromium of the test worker image loads the page inside the
// network-free container, every page request passes the mailbox and the relay, and the
// screenshot and receipt are saved. A service killed during an action leaves it
// uncertain, listed for the owner's review.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "e2e/protected_road.h"
#include "platform/crypto.h"
#include "support/json_lines.h"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* OPENED = "5b1f0c2e-0000-4000-8000-000000000001";
constexpr const char* SLOW = "5b1f0c2e-0000-4000-8000-000000000002";
constexpr const char* SAVED = "5b1f0c2e-0000-4000-8000-000000000003";
constexpr const char* CLICKED = "5b1f0c2e-0000-4000-8000-000000000004";
constexpr const char* FILLED = "5b1f0c2e-0000-4000-8000-000000000005";

TEST(BrowserWorker, runs_the_whole_road_inside_a_namespace_of_its_own) {
  auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto run = platform::process::run({std::string(QUORVEL_SOURCE_DIR) + "/tests/support/in-browser-namespace", self,
                                     "--gtest_also_run_disabled_tests", "--gtest_filter=BrowserWorkerInside.*"},
                                    "", std::chrono::seconds(290));
  EXPECT_EQ(run.status, 0) << run.out.substr(run.out.size() > 20000 ? run.out.size() - 20000 : 0) << run.err;
  EXPECT_NE(run.out.find("[  PASSED  ]"), std::string::npos);
}

class BrowserWorkerInside : public ProtectedRoad {
 protected:
  // One agent tool call with the session's token; every call also journals a read
  // receipt, so a loaded machine gets a minute for it.
  Json call(const std::string& sid, const std::string& name, const Json& args) {
    auto config = platform::parse_json(platform::files::read_file(service_->data() / "agent-configs" / (sid + ".json")));
    auto answer = service_->request("POST", "/api/agent-tool",
                                    platform::json_text(Json{{"sessionId", sid}, {"name", name}, {"arguments", args}}),
                                    {{"Authorization", "Bearer " + config["token"].get<std::string>()}}, 60);
    return answer.status == 200 ? answer.json() : Json{{"error", answer.json().value("error", Json(answer.body))}};
  }
  static Json opening(const std::string& command, const std::string& url) {
    return {{"version", 1}, {"commandId", command}, {"action", "open"}, {"url", url}};
  }
  // Approves the saved request and retries it: "running" once the action started.
  Json approve_and_retry(const std::string& sid, const Json& args, const Json& first) {
    Json body = {{"action", "approval"}, {"projectPath", path_}, {"sessionId", sid},
                 {"approvalId", first["approvalId"]}, {"decision", "approved"}};
    auto approved = service_->request("POST", "/api/agent-sessions", platform::json_text(body), {}, 60);
    if (approved.status != 200) return Json{{"error", approved.body}};
    return call(sid, "browser_request", args);
  }
  // The receipt once the action has ended, looked at twice a second; the last
  // "running" one after 150 s.
  Json ended(const std::string& sid, const std::string& command) {
    Json receipt;
    for (auto until = std::chrono::steady_clock::now() + 150s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(500ms)) {
      receipt = call(sid, "browser_result", {{"commandId", command}});
      if (receipt["status"] != "running") break;
    }
    return receipt;
  }
  fs::path inputs(const std::string& sid) {
    return project_ / ".quorvel" / "workspaces" / sid / ".quorvel-inputs" / "browser";
  }
  std::vector<Json> origin_log() { return json_lines(std::getenv("QUORVEL_ORIGIN_LOG")); }
};

TEST_F(BrowserWorkerInside, DISABLED_an_approved_open_loads_only_approved_requests_and_saves_its_screenshot) {
  container_script({});
  auto saved = protect({{"action", "save"}, {"version", 0}, {"mode", "protected"},
                        {"browserOrigins", Json::array({"https://Approved.test"})}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  ASSERT_EQ(saved.json()["browserOrigins"], Json::array({"https://approved.test"}));
  auto sid = open();
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; }, 180s)) << service_->errors();

  auto args = opening(OPENED, "https://approved.test/page?n=5");
  auto first = call(sid, "browser_request", args);
  ASSERT_EQ(first["status"], "needs_approval") << first.dump();
  EXPECT_EQ(call(sid, "browser_request", opening(OPENED, "https://approved.test/page?n=6"))["error"],
            "Browser command ID already has different arguments.");
  EXPECT_EQ(call(sid, "browser_request", opening(SLOW, "https://other.test/"))["error"],
            "Ask the owner to add this exact HTTPS origin first.");
  EXPECT_EQ(call(sid, "browser_request",
                 {{"version", 1}, {"commandId", SLOW}, {"action", "click"}, {"role", "heading"}, {"name", "Hello"}})["error"],
            "Use a supported accessible role.");

  ASSERT_EQ(approve_and_retry(sid, args, first), (Json{{"status", "running"}, {"commandId", OPENED}}));
  auto receipt = ended(sid, OPENED);
  ASSERT_EQ(receipt["status"], "completed") << receipt.dump() << service_->errors()
                                            << docker_run({"logs", "quorvel-worker-" + sid}).out;
  auto result = receipt["result"];
  EXPECT_EQ(result["screenshot"], std::string("/workspace/.quorvel-inputs/browser/") + OPENED + ".png");
  EXPECT_EQ(result["untrustedPageData"], true);
  EXPECT_EQ(result["title"], "Approved page");
  EXPECT_NE(result["text"].get<std::string>().find("Hello from the approved origin"), std::string::npos);
  auto png = platform::files::read_file(inputs(sid) / (std::string(OPENED) + ".png"));
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // The journal record follows the receipt.
  Json record;
  ASSERT_TRUE(eventually(
      [&] {
        Connection vault(project_ / ".quorvel" / "vault" / "vault.sqlite3");
        auto found = vault.query_one("SELECT kind, body FROM records WHERE title='Browser operation receipt'");
        if (found) record = found->json();
        return found.has_value();
      },
      30s));
  EXPECT_EQ(record["kind"], "result");
  EXPECT_EQ(platform::parse_json(record["body"].get<std::string>())["status"], "completed");
  // The page and its five images came through; the other origin's script and the
  // script over http: reached no server.
  int images = 0;
  bool page = false;
  for (const auto& request : origin_log()) {
    EXPECT_EQ(request["host"], "approved.test") << request.dump();
    EXPECT_EQ(request["target"].get<std::string>().find("other.js"), std::string::npos);
    EXPECT_EQ(request["target"].get<std::string>().find("plain.js"), std::string::npos);
    page = page || request["target"] == "/page?n=5";
    images += request["target"].get<std::string>().starts_with("/image/");
  }
  EXPECT_TRUE(page);
  EXPECT_EQ(images, 5);
  EXPECT_EQ(call(sid, "browser_request", args), receipt);

  // On the page still open: a button by its role and name, a field by its label.
  Json click = {{"version", 1}, {"commandId", CLICKED}, {"action", "click"}, {"role", "button"}, {"name", "Press me"}};
  ASSERT_EQ(approve_and_retry(sid, click, call(sid, "browser_request", click))["status"], "running");
  auto clicked = ended(sid, CLICKED);
  ASSERT_EQ(clicked["status"], "completed") << clicked.dump() << service_->errors();
  EXPECT_EQ(clicked["result"]["found"], true);
  EXPECT_EQ(clicked["result"]["title"], "Clicked");
  Json fill = {{"version", 1}, {"commandId", FILLED}, {"action", "fill"}, {"label", "Your name"}, {"text", "Ada"}};
  ASSERT_EQ(approve_and_retry(sid, fill, call(sid, "browser_request", fill))["status"], "running");
  auto filled = ended(sid, FILLED);
  ASSERT_EQ(filled["status"], "completed") << filled.dump() << service_->errors();
  EXPECT_EQ(filled["result"]["found"], true);

  // A file the page sends is saved under the action's fixed name, never the page's.
  auto saving = opening(SAVED, "https://approved.test/download");
  ASSERT_EQ(approve_and_retry(sid, saving, call(sid, "browser_request", saving)),
            (Json{{"status", "running"}, {"commandId", SAVED}}));
  auto download = ended(sid, SAVED);
  ASSERT_EQ(download["status"], "completed") << download.dump() << service_->errors();
  EXPECT_EQ(download["result"]["download"],
            (Json{{"name", "report.txt"},
                  {"path", std::string("/workspace/.quorvel-inputs/browser/") + SAVED + ".download"},
                  {"sha256", platform::crypto::sha256_hex("quorvel download\n")}}));
  EXPECT_EQ(platform::files::read_file(inputs(sid) / (std::string(SAVED) + ".download")), "quorvel download\n");

  // Killed while the next action waits for its page: after the restart it is uncertain.
  auto slow = opening(SLOW, "https://approved.test/slow");
  ASSERT_EQ(approve_and_retry(sid, slow, call(sid, "browser_request", slow)),
            (Json{{"status", "running"}, {"commandId", SLOW}}));
  ASSERT_TRUE(eventually(
      [&] {
        auto log = origin_log();
        return !log.empty() && log.back()["target"] == "/slow";
      },
      120s))
      << service_->errors();
  service_->process().signal(SIGKILL);
  service_->wait();
  service_->start();
  service_->sign_in();
  Connection c(service_->data() / "agent-sessions.sqlite3");
  EXPECT_EQ(c.query_one("SELECT status FROM browser_operations WHERE command_id=?", {SLOW})->text("status"), "uncertain");
  auto recovery = protection()["sessions"][0]["recovery"];
  EXPECT_EQ(recovery["browserOperations"], (Json::array({{{"command_id", SLOW}, {"status", "uncertain"}}})));
  EXPECT_EQ(recovery["needsReview"], true);
}

}  // namespace
}  // namespace quorvel::testing
