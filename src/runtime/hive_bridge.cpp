// The hive manager: keeps the agents, tasks and messages it is told about in its
// home folder and answers one JSON line per request line on standard output.
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/uuid.h"
#include "runtime/components.h"

namespace quorvel::runtime {

namespace {

namespace fs = std::filesystem;
using platform::json_text;

class Hive {
 public:
  explicit Hive(fs::path home) : home_(std::move(home)) {
    platform::files::create_private_folders(home_ / "work-orders");
    state_ = platform::read_json_file(
        state_file(), Json{{"agents", Json::object()}, {"tasks", Json::object()}, {"messages", Json::array()}});
  }

  Json answer(const Json& request) {
    auto action = request.value("action", "");
    if (action == "snapshot") return state_;
    if (action == "register") return register_agents(request.at("agents"));
    if (action == "task") return upsert_task(request.at("id").get<std::string>(), request.at("title"));
    if (action == "patch") return patch_task(request.at("id").get<std::string>(), request.at("patch"));
    if (action == "send") return send(request);
    throw UserError("Unknown hive action.");
  }

 private:
  fs::path state_file() const { return home_ / "hive.json"; }
  void save() { platform::files::atomic_write(state_file(), json_text(state_, platform::Style::indented())); }

  Json register_agents(const Json& agents) {
    for (const auto& agent : agents) {
      auto id = agent.at("id").get<std::string>();
      state_["agents"][id] = Json{{"id", id}, {"name", agent.value("name", id)}, {"role", agent.value("role", "")}};
    }
    // Agents are kept by id, so only this count tells how often the team was announced.
    state_["registrations"] = state_.value("registrations", 0) + 1;
    save();
    return Json{{"registered", agents.size()}};
  }

  Json upsert_task(const std::string& id, const Json& title) {
    auto& task = state_["tasks"][id];
    if (task.is_null()) task = Json{{"id", id}, {"status", "todo"}, {"created", platform::clock::now_text()}};
    task["title"] = title;
    save();
    return task;
  }

  Json patch_task(const std::string& id, const Json& patch) {
    if (!state_["tasks"].contains(id)) throw UserError("Unknown hive task.");
    auto& task = state_["tasks"][id];
    for (const auto& [key, value] : patch.items()) task[key] = value;
    save();
    return task;
  }

  Json send(const Json& request) {
    auto id = platform::uuid::v4();
    auto path = home_ / "work-orders" / (id + ".json");
    Json order = {{"id", id},
                  {"taskId", request.at("taskId")},
                  {"from", request.at("from")},
                  {"to", request.at("to")},
                  {"subject", request.at("subject")},
                  {"body", request.at("body")},
                  {"created", platform::clock::now_text()}};
    platform::files::atomic_write(path, json_text(order, platform::Style::indented()));
    Json message = {{"id", id}, {"taskId", order["taskId"]}, {"from", order["from"]}, {"to", order["to"]}};
    state_["messages"].push_back(message);
    save();
    message["workOrder"] = path.string();
    return message;
  }

  fs::path home_;
  Json state_;
};

}  // namespace

int hive_bridge(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::cerr << "Use --component hive-bridge HOME." << std::endl;
    return 2;
  }
  // A home the manager cannot open (its state file a pipe, say) is reported to every
  // request, naming the file, instead of ending the manager without a word.
  std::optional<Hive> hive;
  std::string unopened;
  try {
    hive.emplace(args[0]);
  } catch (const std::exception& failure) {
    unopened = "The hive manager could not open its state: " +
               platform::failure_text(failure, "the hive state file is not a JSON document.");
    if (!unopened.ends_with('.')) unopened += '.';
    unopened += " Move it out of the way or repair it, then start Quorvel again.";
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    Json reply;
    try {
      if (!hive) throw Unavailable(unopened);
      reply = Json{{"ok", true}, {"result", hive->answer(platform::parse_json(line))}};
    } catch (const std::exception& failure) {
      std::cerr << "hive request failed: " << failure.what() << std::endl;
      // The reply reaches the owner through the service: never a library's own text.
      reply = Json{{"ok", false},
                   {"error", platform::failure_text(failure, "The hive state or the request has an unexpected shape.")}};
    }
    std::cout << json_text(reply) << std::endl;
  }
  return 0;
}

}  // namespace quorvel::runtime
