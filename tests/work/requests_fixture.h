#pragma once
// Structured requests on a session manager without threads (see sessions/hub_fixture.h):
// an agent of the built-in team with an idle session whose tools include the request
// tools, run folders with snapshot and candidate copies, and a request made active by
// one dispatch pass.
#include <fstream>

#include "platform/files.h"
#include "platform/uuid.h"
#include "sessions/hub_fixture.h"
#include "work/structured_requests.h"

namespace quorvel::testing {

class Requests : public Hub {
 protected:
  static constexpr const char* AGENT = "quorvel-coding-ada";
  static constexpr const char* SID = "s1";

  void SetUp() override { start(); }

  work::StructuredRequests& requests() { return stack().structured; }

  // An idle session of AGENT; its configuration file offers the request tools when `capable`.
  void open_session(const std::string& sid = SID, bool capable = true) {
    add_session(sid, "idle", AGENT);
    configure(sid, capable);
  }
  // The session's agent configuration file, as its launch writes it.
  void configure(const std::string& sid, bool capable = true) {
    fs::create_directories(data_ / "agent-configs");
    std::ofstream(data_ / "agent-configs" / (sid + ".json")) << Json{{"structuredRequests", capable}}.dump();
  }

  Json submit(const std::string& prompt, const Json& schema, const std::string& context = "",
              const std::string& rid = RUN) {
    return requests().submit(project_.string(), AGENT, rid, prompt, schema, context);
  }

  // Submits and delivers a request on an open session; returns its id.
  std::string running(const Json& schema, const std::string& prompt = "Propose the change.", const std::string& rid = RUN) {
    auto id = submit(prompt, schema, "", rid)["id"].get<std::string>();
    road().dispatch_pass();
    return id;
  }

  // One request tool of the session SID, with its current row.
  Json call(const std::string& name, Json args) { return requests().tool(session_row(SID), name, args); }

  std::string refusal(const std::function<void()>& action) {
    try {
      action();
      return "";
    } catch (const std::exception& error) {
      return error.what();
    }
  }

  Json request(const std::string& id) { return requests().get(id); }

  // A file of run `rid`'s folder (`snapshot/...`, `candidate/...`, `project.json`).
  void run_file(const std::string& rid, const std::string& name, const std::string& content) {
    auto path = data_ / "runs" / rid / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
  }

  static Json files_schema() {
    return platform::parse_json(R"({"type":"object","required":["summary","files","reviewSteps"],
      "properties":{"summary":{"type":"string"},"reviewSteps":{"type":"array","items":{"type":"string"}},
      "files":{"type":"array","items":{"type":"object","required":["path","content"],
      "properties":{"path":{"type":"string"},"content":{"type":"string"}}}}}})");
  }
  static Json review_schema() {
    return platform::parse_json(
        R"({"type":"object","required":["readyForHumanReview"],"additionalProperties":false,
        "properties":{"readyForHumanReview":{"type":"boolean"},"findings":{"type":"array","items":{"type":"string"}}}})");
  }

  static inline const std::string RUN = "6f1c1e52-52a4-4c1f-9d55-3c0f6f1c1e52";
};

}  // namespace quorvel::testing
