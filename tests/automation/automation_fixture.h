#pragma once
// A session manager (see hub_fixture.h) with helpers for project triggers: owner
// commands on the test project, the rows of an intent, and an open session of the
// built-in agent so that deliveries reuse it.
#include <string>

#include "automation/project_automation.h"
#include "platform/uuid.h"
#include "sessions/hub_fixture.h"
#include "support/refusal.h"

namespace quorvel::testing {

inline constexpr const char* AGENT = "quorvel-coding-ada";

class Automation : public Hub {
 protected:
  automation::ProjectAutomation& automation() { return stack().automation; }
  std::string project() const { return project_.string(); }

  Json act(Json body) { return automation().action(project(), body); }
  std::string refused(Json body) {
    return refusal([&] { act(body); });
  }

  // A new trigger of `kind` (disabled); `extra` members override the defaults.
  std::string create(const std::string& kind = "schedule", Json extra = Json::object()) {
    Json body = {{"action", "create"},        {"commandId", platform::uuid::v4()}, {"agentId", AGENT},
                 {"name", "Nightly check"},   {"instruction", "Run the tests."},   {"kind", kind},
                 {"intervalSeconds", 60}};
    if (kind == "signal") body["signal"] = "deploy";
    body.update(extra);
    return act(body)["id"];
  }
  long long version(const std::string& id) { return trigger(id)["version"]; }
  void enable(const std::string& id) { act({{"action", "enable"}, {"id", id}, {"version", version(id)}}); }
  Json trigger(const std::string& id) { return row("SELECT * FROM triggers WHERE id=?", {id}); }
  Json intent(const std::string& did) { return row("SELECT * FROM trigger_deliveries WHERE id=?", {did}); }
  Json attempts(const std::string& did) { return row("SELECT * FROM delivery_attempts WHERE id=?", {did}); }
  Json message(const std::string& id) { return row("SELECT * FROM messages WHERE id=?", {id}); }
  std::vector<Json> rows(const std::string& statement, std::initializer_list<platform::sqlite::Param> params = {}) {
    return hub().db([&](Connection& c) {
      std::vector<Json> found;
      for (const auto& each : c.query(statement, params)) found.push_back(each.json());
      return found;
    });
  }
  int count(const std::string& statement, std::initializer_list<platform::sqlite::Param> params = {}) {
    return static_cast<int>(rows(statement, params).size());
  }
  // The intents of trigger `id`, oldest first.
  std::vector<Json> intents(const std::string& id) {
    return rows("SELECT * FROM trigger_deliveries WHERE trigger_id=? ORDER BY created,rowid", {id});
  }
  // Runs one dispatch pass after moving the clock `seconds` on.
  void pass_after(double seconds) {
    advance(seconds);
    road().dispatch_pass();
  }
  // The agent's open session, so that a delivery reuses it instead of launching one.
  void open_session(const std::string& sid = "s1", const std::string& controls = "{}") {
    add_session(sid, "idle", AGENT, controls);
  }
};

}  // namespace quorvel::testing
