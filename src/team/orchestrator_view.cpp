// The owner's chief planning screen: the project's conversations with live progress of a
// running turn, the source file list, the provider and whether the worker is busy.
#include "platform/errors.h"
#include "service/connected_project.h"
#include "service/project_files.h"
#include "service/runner.h"
#include "service/store.h"
#include "team/orchestrator.h"

namespace quorvel::team::orchestrator {

namespace {

// The progress of a running turn's structured request, with its live phase where the
// session manager can tell it. A request or session that vanished leaves the record
// without live progress rather than failing the whole view.
void add_live(service::Runner& runner, const Services& services, Json& record) {
  const std::string rid = record["runId"].get<std::string>();
  Json progress = platform::read_json_file(service::folder_for(runner, rid) / "command-progress.json", Json::object());
  const std::string request = platform::text_member(progress, "requestId");
  try {
    const auto running = request.empty() ? std::nullopt : services.running(request);
    if (running) {
      progress["running"] = *running;
      progress["phase"] = *running ? "working" : "queued";
    }
  } catch (const UserError&) {
    // Polled by the owner's screen: the missing live fields say it, with no line per poll.
    record["liveProgress"] = Json::object();
    record["liveActivity"] = nullptr;
    return;
  }
  record["liveProgress"] = progress;
  record["liveActivity"] = services.activity(runner, progress);
}

Json source_files(const std::optional<Json>& config) {
  Json files = Json::array();
  if (!config) return files;
  try {
    for (const auto& [path, digest] : service::inventory(platform::text_member(*config, "path"))) files.push_back(path);
  } catch (const UserError&) {
  } catch (const FolderUnavailable&) {
  } catch (const std::filesystem::filesystem_error&) {
  }
  return files;
}

}  // namespace

Json state(service::Runner& runner, const Services& services) {
  const auto config = services.configuration(runner);
  Json values = all_conversations(runner);
  for (auto& [id, record] : values.items())
    if (platform::text_member(record, "status") == "thinking" && !platform::text_member(record, "runId").empty())
      add_live(runner, services, record);
  Json conversations = Json::array();
  for (auto& [id, record] : values.items()) {
    if (!config || platform::member(record, "projectPath") != config->at("path")) continue;
    for (const char* hidden : {"sourceHashes", "commands", "configHash", "project", "chiefContext"}) record.erase(hidden);
    conversations.push_back(record);
  }
  const Json provider = services.provider(runner);
  return {{"tamsoricContext", services.capabilities()},
          {"providerLabel", provider.at("label")},
          {"providerModel", provider.at("model")},
          {"project", config ? *config : Json()},
          {"conversations", conversations},
          {"files", source_files(config)},
          {"workerBusy", worker_busy(runner)}};
}

}  // namespace quorvel::team::orchestrator
