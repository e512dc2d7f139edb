#include "app/routes.h"

#include <cctype>

#include "app/session_stack.h"
#include "automation/automation_history.h"
#include "automation/project_automation.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "platform/utf8.h"
#include "platform/uuid.h"
#include "project/project_closing.h"
#include "project/project_goals.h"
#include "project/project_jobs.h"
#include "project/project_resources.h"
#include "providers/provider_settings.h"
#include "service/connected_project.h"
#include "service/runner.h"
#include "sessions/owner_views.h"
#include "shared/service_integrations.h"
#include "team/organization.h"
#include "vault/project_vault.h"
#include "vault/vault_retention.h"
#include "work/autonomy_policy.h"
#include "work/mission_engine.h"
#include "work/usage_budgets.h"
#include "workers/founder_delivery.h"

namespace quorvel::app {

using namespace service;

namespace http = platform::http;

namespace {

std::string last_segment(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// A whole download: the body is complete before anything is written.
http::Response file_answer(const std::string& type, const std::string& disposition, std::string body) {
  http::Response answer;
  answer.headers.add("Content-Type", type);
  answer.headers.add("Content-Disposition", disposition);
  answer.headers.add("Content-Length", std::to_string(body.size()));
  answer.body = std::move(body);
  return answer;
}

// The archive name of a project folder: its last part with every character other than
// an ASCII letter, digit, ".", "_" or "-" written as "-", then "-project.zip".
std::string archive_name(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::string last = path.substr(path.rfind('/') + 1);
  std::string name;
  for (std::size_t at = 0; at < last.size(); at += platform::utf8::step(last, at).length) {
    const unsigned char c = last[at];
    name += (std::isalnum(c) && c < 0x80) || c == '.' || c == '_' || c == '-' ? static_cast<char>(c) : '-';
  }
  return name + "-project.zip";
}

// The task's changed file `name` as the review view shows it after the change.
http::Response reviewed_file(const Handler& handler, http::Request& request, const std::string& path) {
  const std::string rid = platform::uuid::canonical(last_segment(path));
  const auto config = project::configuration(handler.runner);
  const Json task = platform::read_json_file(service::folder_for(handler.runner, rid) / "project.json");
  if (!config || !task.is_object() || platform::required(task, "path") != (*config)["path"])
    throw UserError("Open this file from the selected project.");
  const std::string name = http::query_value(request.query, "name").value_or("");
  const Json view = project::review(handler.runner, rid);
  for (const auto& file : view["files"]) {
    if (file["path"] != name) continue;
    const std::string base = name.substr(name.rfind('/') + 1);
    return file_answer("application/octet-stream", "attachment; filename*=UTF-8''" + http::percent_encode(base),
                       file.value("after", ""));
  }
  throw UserError("This reviewed file is unavailable.");
}

// The connected project's deliverable files: the listing, one file, or the archive.
http::Response project_files(const Handler& handler, http::Request& request, const std::string& path) {
  const auto config = project::configuration(handler.runner);
  const auto wanted = http::query_value(request.query, "projectPath");
  if (!config || !wanted || *wanted != (*config)["path"]) throw UserError("Reopen this page from the selected project.");
  const std::string root = (*config)["path"].get<std::string>();
  if (path.ends_with("/download"))
    return file_answer("application/zip", "attachment; filename=\"" + archive_name(root) + "\"",
                       workers::project_download(root));
  return json(200, workers::project_files(root, http::query_value(request.query, "name")));
}

// The download routes answer their value, type and file-system failures with 409.
GetRoute downloads(GetRoute route) {
  return [route = std::move(route)](const Handler& handler, http::Request& request, const std::string& path) {
    return answering(Answered::value_type_and_system, [&] { return route(handler, request, path); });
  };
}

// The review view answers every refusal alike: the underlying sentence is not shown.
http::Response review(const Handler& handler, const std::string& path) {
  try {
    return json(200, project::review(handler.runner, platform::uuid::canonical(last_segment(path))));
  } catch (const UserError&) {
  } catch (const NotFound&) {
  } catch (const FolderUnavailable&) {
  } catch (const std::filesystem::filesystem_error&) {
  }
  return json(404, Json{{"error", "Review is unavailable."}});
}

// A query value as a base-10 integer, with an optional sign and white space around it.
long long whole_number(const std::string& value) {
  auto text = std::string(platform::text::trim(value));
  long long number = 0;
  std::size_t used = 0;
  try {
    number = std::stoll(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (text.empty() || used != text.size()) throw UserError("Expected a whole number instead of \"" + text + "\".");
  return number;
}

// One page of the connected project's delivery history. Its value failures are
// answered 400; no other failure is answered.
http::Response automation_history(const Handler& handler, http::Request& request, const std::string&) {
  const auto config = project::configuration(handler.runner);
  if (!config) return json(200, Json{{"history", Json::array()}, {"nextCursor", nullptr}});
  auto first = [&](const char* key) { return http::query_value(request.query, key); };
  try {
    const auto before = first("before");
    const auto status = first("status");
    const auto limit = whole_number(first("limit").value_or("50"));
    return json(200, automation::automation_history::page(sessions_of(handler).automation,
                                                          (*config)["path"].get<std::string>(), before, status, limit));
  } catch (const UserError& refusal) {
    return json(400, Json{{"error", refusal.sentence}});
  }
}

// A governance setting of the connected project, read through the session manager;
// without a connected project a fixed answer that asks for one.
template <Json (*read)(hub::AgentSessions&, const std::string&)>
http::Response governance(const Handler& handler, http::Request&, const std::string&) {
  const auto config = project::configuration(handler.runner);
  if (!config) return json(200, Json{{"error", "Connect a project first."}});
  return json(200, read(sessions_of(handler).hub, (*config)["path"].get<std::string>()));
}

// The connected project's document library: the retention rule when `retention` is
// exactly one "1". The documents themselves are not served by this version.
http::Response library(const Handler& handler, http::Request& request, const std::string&) {
  return answering(Answered::value_and_system, [&] {
    const auto config = project::configuration(handler.runner);
    if (!config || config->empty()) throw UserError("Connect a project first.");
    const std::string project = (*config)["path"].get<std::string>();
    std::vector<std::string> retention;
    std::optional<std::string> named;
    for (const auto& [key, value] : http::parse_query(request.query)) {
      if (key == "retention") retention.push_back(value);
      if (key == "projectPath" && !named) named = value;
    }
    if (named && *named != project) throw UserError("The selected project changed.");
    if (retention == std::vector<std::string>{"1"}) return json(200, vault::retention::state(project));
    throw Refused(503, "The document library is not available in this version.");
  });
}

}  // namespace

// The read routes, in test order: the first entry whose path matches answers.
const std::vector<GetEntry>& get_routes() {
  static const std::vector<GetEntry> routes = {
      {GetEntry::prefix, "/api/project/candidate-download/",
       downloads([](const Handler& handler, platform::http::Request&, const std::string& path) {
         return file_answer("application/zip", "attachment; filename=\"review-copy.zip\"",
                            workers::candidate_download(handler.runner, last_segment(path)));
       })},
      {GetEntry::prefix, "/api/project/file-download/", downloads(reviewed_file)},
      {GetEntry::exact, "/api/project/download", downloads(project_files)},
      {GetEntry::exact, "/api/project/files", downloads(project_files)},
      {GetEntry::prefix, "/api/project/review/",
       [](const Handler& handler, platform::http::Request&, const std::string& path) { return review(handler, path); }},
      {GetEntry::exact, "/api/service-integrations",
       [](const Handler& handler, platform::http::Request&, const std::string&) {
         return json(200, shared::view(handler.runner));
       }},
      {GetEntry::exact, "/api/provider-settings",
       [](const Handler& handler, platform::http::Request&, const std::string&) {
         return json(200, providers::state(handler.runner));
       }},
      {GetEntry::exact, "/api/library", library},
      {GetEntry::exact, "/api/vault/browse",
       [](const Handler& handler, platform::http::Request& request, const std::string&) {
         return answering(Answered::value_type_and_system,
                          [&] { return json(200, vault::browse_view(handler.runner, request)); });
       }},
      {GetEntry::exact, "/api/vault",
       [](const Handler& handler, platform::http::Request& request, const std::string&) {
         return answering(Answered::value_and_system, [&] { return json(200, vault::view(handler.runner, request)); });
       }},
      {GetEntry::exact, "/api/agent-sessions",
       [](const Handler& handler, platform::http::Request& request, const std::string&) {
         auto config = project::configuration(handler.runner);
         if (!config || !handler.sessions) return json(200, Json{{"sessions", Json::array()}});
         return answering(Answered::value_and_system, [&] {
           auto first = [&](const char* key) { return platform::http::query_value(request.query, key); };
           auto sid = first("sessionId");
           if (sid && sid->empty()) sid.reset();
           auto after = whole_number(first("after").value_or("0"));
           return json(200, handler.sessions->road.state((*config)["path"].get<std::string>(), sid, after));
         });
       }},
      {GetEntry::exact, "/api/automation-history", automation_history},
      {GetEntry::exact, "/api/automations",
       [](const Handler& handler, platform::http::Request&, const std::string&) {
         const auto config = project::configuration(handler.runner);
         if (!config) return json(200, Json{{"triggers", Json::array()}, {"history", Json::array()}});
         return json(200, sessions_of(handler).automation.state((*config)["path"].get<std::string>()));
       }},
      {GetEntry::exact, "/api/closing-time",
       [](const Handler& handler, platform::http::Request&, const std::string&) {
         const auto config = project::configuration(handler.runner);
         if (!config) return json(200, Json{{"runs", Json::array()}});
         return json(200, sessions_of(handler).closing.state((*config)["path"].get<std::string>()));
       }},
      {GetEntry::exact, "/api/organization",
       [](const Handler& handler, platform::http::Request&, const std::string&) {
         return json(200, sessions::owner_views::team_state(handler.runner));
       }},
      {GetEntry::exact, "/api/project",
       [](const Handler& handler, platform::http::Request&, const std::string&) {
         return json(200, project::state(handler.runner));
       }},
      {GetEntry::exact, "/api/goals",
       [](const Handler& handler, platform::http::Request&, const std::string&) {
         const auto config = project::configuration(handler.runner);
         if (!config) return json(200, Json{{"goals", Json::array()}});
         return json(200, sessions_of(handler).goals.state((*config)["path"].get<std::string>()));
       }},
      {GetEntry::exact, "/api/durable-missions",
       [](const Handler& handler, platform::http::Request&, const std::string&) {
         const auto config = project::configuration(handler.runner);
         if (!config) return json(200, Json{{"missions", Json::array()}});
         return json(200, sessions_of(handler).missions.state((*config)["path"].get<std::string>()));
       }},
      {GetEntry::exact, "/api/usage-budgets", governance<work::usage_budgets::state>},
      {GetEntry::exact, "/api/autonomy", governance<work::autonomy_policy::state>},
  };
  return routes;
}

}  // namespace quorvel::app
