/*
 * Answers the service's read requests: a table pairs each path with a route function, and that
 * function turns stored state into a JSON or download answer. A route usually takes the connected
 * project's path once at its start and passes that value on, so its checks and its read concern
 * the same project. Without a project a route gives an empty or fixed answer, or refuses,
 * depending on which wrapper or function built it. Failures are turned into answers by
 * `answering`, by a route's own catch blocks, or not at all, in which case they leave the route
 * for its caller. The functions keep nothing that changes between requests; the sessions, the run
 * store and the folders they read belong to the handler.
 */
#include "app/routes.h"

#include <cctype>
#include <set>

#include "app/session_stack.h"
#include "automation/automation_history.h"
#include "automation/github_intake.h"
#include "automation/project_automation.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/utf8.h"
#include "platform/uuid.h"
#include "project/evaluation_datasets.h"
#include "project/project_closing.h"
#include "project/project_connections.h"
#include "project/project_goals.h"
#include "project/project_isolation.h"
#include "project/project_jobs.h"
#include "project/project_resources.h"
#include "providers/provider_settings.h"
#include "providers/tamsoric_agent_settings.h"
#include "providers/tamsoric_media.h"
#include "service/connected_project.h"
#include "service/hive_adapter.h"
#include "service/runner.h"
#include "service/store.h"
#include "sessions/agent_git.h"
#include "sessions/agent_guard.h"
#include "sessions/agent_sandbox.h"
#include "sessions/owner_views.h"
#include "sessions/process_observation.h"
#include "sessions/setup_readiness.h"
#include "shared/service_integrations.h"
#include "vault/knowledge_library.h"
#include "vault/library_search.h"
#include "vault/project_knowledge.h"
#include "vault/project_learning.h"
#include "vault/project_vault.h"
#include "vault/skill_catalog.h"
#include "vault/vault_retention.h"
#include "work/autonomy_policy.h"
#include "work/mission_engine.h"
#include "work/usage_budgets.h"
#include "workers/founder_delivery.h"
#include "workers/git_review.h"
#include "workers/remote_connections.h"

namespace quorvel::app {

using namespace service;

namespace http = platform::http;

namespace {

// With no "/" in the path, `rfind` gives npos, npos + 1 wraps to 0, and the whole text comes back.
// A path that ends in "/" gives an empty text, so callers must expect an id that is empty.
std::string last_segment(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// A whole download: the body is complete before anything is written.
http::Response file_answer(const std::string& type, const std::string& disposition, std::string body) {
  http::Response answer;
  answer.headers.add("Content-Type", type);
  answer.headers.add("Content-Disposition", disposition);
  // The length has to be taken before the next line moves the body away; afterwards `body.size()`
  // would no longer be the size of what is sent.
  answer.headers.add("Content-Length", std::to_string(body.size()));
  answer.body = std::move(body);
  return answer;
}

// The archive name of a project folder: its last part with every character other than
// an ASCII letter, digit, ".", "_" or "-" written as "-", then "-project.zip".
std::string archive_name(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // The loop above stops at one character, so the root folder "/" gives an empty last part and the
  // name "-project.zip". "/home/a/My App/" first loses its final "/", then gives "My App" and at
  // last "My-App-project.zip".
  const std::string last = path.substr(path.rfind('/') + 1);
  std::string name;
  // The walk goes by whole UTF-8 characters, not bytes, so a character of several bytes becomes
  // one "-": "Café" gives "Caf-", not "Caf--".
  for (std::size_t at = 0; at < last.size(); at += platform::utf8::step(last, at).length) {
    // The byte is held unsigned because `std::isalnum` is undefined for negative values other than
    // EOF. The test against 0x80 below keeps the result ASCII even where the C locale counts
    // higher bytes as letters.
    const unsigned char c = last[at];
    name += (std::isalnum(c) && c < 0x80) || c == '.' || c == '_' || c == '-' ? static_cast<char>(c) : '-';
  }
  return name + "-project.zip";
}

// The task's changed file `name` as the review view shows it after the change.
http::Response reviewed_file(const Handler& handler, http::Request& request, const std::string& path) {
  // The id goes through `canonical` before it names a run folder, so the raw path text is not used
  // to build a file path.
  const std::string rid = platform::uuid::canonical(last_segment(path));
  const auto config = project::configuration(handler.runner);
  const Json task = platform::read_json_file(service::folder_for(handler.runner, rid) / "project.json");
  // The order of the tests matters: `config` must be known to exist before the last test
  // dereferences it, and `task` must be an object before its "path" is read. A task recorded for
  // another project is refused here even when its id is right.
  if (!config || !task.is_object() || platform::required(task, "path") != (*config)["path"])
    throw UserError("Open this file from the selected project.");
  const std::string name = Query(request.query).first("name").value_or("");
  const Json view = project::review(handler.runner, rid);
  // The requested name is only compared with the names in the review's own list and is never
  // opened as a path. A name outside that list, or a missing one, therefore normally ends at the
  // refusal below the loop.
  for (const auto& file : view["files"]) {
    if (file["path"] != name) continue;
    // Only the part after the last "/" is offered as the download name: "src/app/main.cpp" is
    // saved as "main.cpp". It is percent-encoded because the `filename*=UTF-8''` form of the
    // header demands it. A listed file without an "after" text downloads as an empty file.
    const std::string base = name.substr(name.rfind('/') + 1);
    return file_answer("application/octet-stream", "attachment; filename*=UTF-8''" + http::percent_encode(base),
                       file.value("after", ""));
  }
  throw UserError("This reviewed file is unavailable.");
}

// The checks of the routes that refuse to work without the connected project: none
// connected, or a `projectPath` that names another folder.
void selected(const std::optional<std::string>& project, const Query& query) {
  // This throws instead of answering, so it has to be called inside `answering`. Once it has
  // returned, the caller may dereference `project`.
  if (!project) throw UserError("Connect a project first.");
  const auto named = query.first("projectPath");
  // A request without `projectPath` passes. One that carries it must match the connected path
  // character for character, so a page left open from an earlier project is refused instead of
  // being shown the new project's data.
  if (named && *named != *project) throw UserError("The selected project changed.");
}

// The connected project's deliverable files: the listing, one file, or the archive.
http::Response project_files(const Handler& handler, http::Request& request, const std::string& path) {
  const auto root = connected_path(handler);
  const Query query(request.query);
  const auto wanted = query.first("projectPath");
  // Stricter than `selected`: here `projectPath` must be present as well as equal, so a plain link
  // without it is refused even while a project is connected.
  if (!root || !wanted || *wanted != *root) throw UserError("Reopen this page from the selected project.");
  // Two table entries share this function, and the end of the path tells them apart: "/download"
  // gives the archive, the other gives the listing or, with `name`, one file.
  if (path.ends_with("/download"))
    return file_answer("application/zip", "attachment; filename=\"" + archive_name(*root) + "\"",
                       workers::project_download(*root));
  return json(200, workers::project_files(*root, query.first("name")));
}

// The download routes answer their value, type and file-system failures with 409.
GetRoute downloads(GetRoute route) {
  // The returned closure owns the wrapped route, since the table keeps it long after this function
  // has returned. The route must be called within the lambda given to `answering`; called before
  // it, its exceptions would pass by unanswered.
  return [route = std::move(route)](const Handler& handler, http::Request& request, const std::string& path) {
    return answering(Answered::value_type_and_system, [&] { return route(handler, request, path); });
  };
}

// The review view answers every refusal alike: the underlying sentence is not shown.
http::Response review(const Handler& handler, const std::string& path) {
  // The empty catch blocks are deliberate fall-throughs to the 404 at the end. An exception of a
  // type not listed, such as a JSON error, is not caught here and leaves the route.
  try {
    return json(200, project::review(handler.runner, platform::uuid::canonical(last_segment(path))));
  } catch (const UserError&) {
  } catch (const NotFound&) {
  } catch (const FolderUnavailable&) {
  } catch (const std::filesystem::filesystem_error&) {
  }
  return json(404, Json{{"error", "Review is unavailable."}});
}

// One page of the connected project's delivery history. Its value failures are
// answered 400; no other failure is answered.
http::Response automation_history(const Handler& handler, http::Request& request, const std::string&) {
  const auto project = connected_path(handler);
  const Query query(request.query);
  // This comes before any parameter is read, so without a project even a malformed `limit` gets
  // the empty page and not a 400.
  if (!project) return json(200, Json{{"history", Json::array()}, {"nextCursor", nullptr}});
  try {
    const auto before = query.first("before");
    const auto status = query.first("status");
    // Parsed inside the try block so that a refusal of the number is answered with its own
    // sentence. Without the parameter the page holds up to 50 entries.
    const auto limit = whole_number(query.first("limit").value_or("50"));
    return json(200, automation::automation_history::page(sessions_of(handler).automation, *project, before, status,
                                                          limit));
  } catch (const UserError& refusal) {
    return json(400, Json{{"error", refusal.sentence}});
  }
}

// A governance setting of the connected project, read through the session manager;
// without a connected project a fixed answer that asks for one.
template <Json (*read)(hub::AgentSessions&, const std::string&)>
http::Response governance(const Handler& handler, http::Request&, const std::string&) {
  // The reader is a template argument, not a captured value, so each instance is a plain function
  // that fits the table directly. A new setting needs only a reader with this signature and one
  // table entry.
  const auto project = connected_path(handler);
  // The status is 200 even though the body carries an "error", so a client has to look at the body
  // to notice that no project is connected.
  if (!project) return json(200, Json{{"error", "Connect a project first."}});
  return json(200, read(sessions_of(handler).hub, *project));
}

// The connected project's document library, read as the owner: the retention rule when
// `retention` is exactly one "1", a stored original under /api/library/original/<id>,
// one page of a document's text for `id`, ranked excerpts for `ranked` "1", and
// otherwise one page of the document list.
http::Response library(const Handler& handler, http::Request& request, const std::string& path) {
  const auto project = connected_path(handler);
  const Query query(request.query);
  return answering(Answered::value_type_and_system, [&] {
    // Checked inside `answering` so that its refusals become answers, and ahead of every branch
    // because each one dereferences `project`.
    selected(project, query);
    // The branches are tried in a fixed order and the first that applies wins: `retention` beats a
    // path that names an original, `id` beats `ranked`, and a request with both `id` and `q` reads
    // the document without searching.
    if (query.only_one("retention")) return json(200, vault::retention::state(*project));
    if (path.starts_with("/api/library/original/")) {
      const auto stored = vault::knowledge_library::original(*project, path.substr(path.rfind('/') + 1));
      // The generic type together with "attachment" makes a browser save the stored bytes and not
      // display them. The stored name is percent-encoded because it may hold characters a header
      // cannot carry.
      return file_answer("application/octet-stream",
                         "attachment; filename*=UTF-8''" + http::percent_encode(stored.name), stored.bytes);
    }
    if (const auto id = query.first("id"))
      return json(200, vault::knowledge_library::read(*project, *id, whole_number(query.first("offset").value_or("0"))));
    const std::string text = query.first("q").value_or("");
    if (query.only_one("ranked"))
      return json(200, vault::library_search::search(*project, text, {},
                                                     whole_number(query.first("limit").value_or("20"))));
    const auto before = query.first("before");
    // A missing `before` is passed as null, which is different from 0: null says that no cursor
    // was given, while a given one must be a whole number.
    return json(200, vault::knowledge_library::state(*project, text, {},
                                                     before ? Json(whole_number(*before)) : Json(nullptr)));
  });
}

// A route of the connected project: `fallback` without one, else `read` of its path.
GetRoute project_view(Json fallback, std::function<Json(const Handler&, const std::string&)> read) {
  // Both arguments are moved into the closure, which lives as long as the table. `fallback` is
  // reused for every request without a project, so it must not be moved out when answering.
  return [fallback = std::move(fallback), read = std::move(read)](const Handler& handler, http::Request&,
                                                                  const std::string&) {
    const auto project = connected_path(handler);
    if (!project) return json(200, fallback);
    // `read` runs outside `answering`, so what it throws leaves the route. A view whose refusals
    // should reach the page as sentences needs a route of its own, as `agent_files` has.
    return json(200, read(handler, *project));
  };
}

// The owner's skills screen, or with `id` and `resource` one package file's text.
http::Response skill_catalog(const Handler& handler, http::Request& request, const std::string&) {
  const auto project = connected_path(handler);
  // The fallback keeps the nested shape the page reads, a "catalog" with its "entries" beside
  // "packages", so that the page finds empty lists and not missing keys.
  if (!project) return json(200, Json{{"catalog", {{"entries", Json::array()}}}, {"packages", Json::array()}});
  const Query query(request.query);
  const auto id = query.first("id"), resource = query.first("resource");
  namespace catalog = vault::skill_catalog;
  // Both parameters are needed for a preview. With only `id` or only `resource` the request falls
  // through to the whole screen and the lone parameter is ignored.
  if (id && resource)
    return answering(Answered::value_and_system,
                     [&] { return json(200, catalog::preview_resource(*project, *id, *resource)); });
  return json(200, catalog::state(catalog::settings(), handler.runner.data, *project));
}

// A route of the connected project whose subsystem this version does not have: its
// answer without a project stands, and with one it answers 503 with `sentence`.
GetRoute unbuilt_view(Json fallback, std::string_view sentence) {
  // The sentence is captured as a view, not copied, so its text must outlive the route. The table
  // passes string literals, which last as long as the program; a temporary string would leave the
  // view dangling.
  return [fallback = std::move(fallback), sentence](const Handler& handler, http::Request&, const std::string&) {
    if (!connected_path(handler)) return json(200, fallback);
    return unbuilt(sentence);
  };
}

// A route that refuses without a connected project (and with a `projectPath` of another
// folder) and whose subsystem this version does not have; `check` reads its parameters
// as the view will.
GetRoute unbuilt_refusing(std::string_view sentence, std::function<void(const Query&)> check, bool named = true) {
  // `named` set to false skips only the comparison with `projectPath`; a connected project is
  // still needed. As in `unbuilt_view`, the sentence is held as a view and must be a literal or
  // last equally long.
  return [sentence, check = std::move(check), named](const Handler& handler, http::Request& request,
                                                     const std::string&) {
    const auto project = connected_path(handler);
    const Query query(request.query);
    return answering(Answered::value_type_and_system, [&] {
      if (named) selected(project, query);
      // Already settled by `selected` when `named` is true; this line serves the routes that skip
      // it. The project is tested before the parameters, and those before the 503, so a malformed
      // parameter is reported as such. An empty `check` means there is nothing to read.
      if (!project) throw UserError("Connect a project first.");
      if (check) check(query);
      return unbuilt(sentence);
    });
  };
}

// Copied into the routes when the table is first built. Because this is a namespace-scope object,
// `get_routes` must not be called while another source file's globals are still being initialised,
// as this value might not exist yet.
const Json connect_first = {{"error", "Connect a project first."}};

// The service's recent work as the run store holds it, for the owner's main view:
// planning and chat runs and the orchestrator's events left out.
http::Response service_state(const Handler& handler, http::Request&, const std::string&) {
  // The snapshot is edited in place: "runs" and "events" are read in full first and replaced by
  // their filtered lists at the end, while its other keys go out unless a line below sets them.
  Json state = handler.store.snapshot();
  bool busy = false;
  Json runs = Json::array();
  // The ids of the runs that were kept. The runs have to be filtered before the events, because an
  // event is kept only if its run is in this set.
  std::set<std::string> shown;
  for (const auto& run : state["runs"]) {
    // A run whose status is missing, null or not a text is treated as having an empty one, so one
    // odd record does not make the whole view fail.
    const std::string status = run.value("status", Json()).is_string() ? run["status"].get<std::string>() : "";
    // Counted before the filter on purpose of the result: an active run of kind "agent_chat" sets
    // "workerBusy" to true although neither the run nor its events appear in the answer.
    busy = busy || service::active_status(status);
    const Json kind = run.value("kind", Json());
    if (kind == "planning" || kind == "agent_chat") continue;
    runs.push_back(run);
    shown.insert(run.value("id", ""));
  }
  Json events = Json::array();
  for (const auto& event : state["events"]) {
    const Json rid = event.value("run_id", Json());
    const Json type = event.value("type", Json());
    // Events without a run id go as well as those of a hidden run. The type test comes first
    // because `get<std::string>` throws on a value that is not a text.
    if (!rid.is_string() || !shown.contains(rid.get<std::string>())) continue;
    // Only a text type can match the prefix, so an event with no type, or an odd one, stays in the
    // list if its run is shown.
    if (type.is_string() && type.get<std::string>().starts_with("orchestrator.")) continue;
    events.push_back(event);
  }
  // The adapter may be absent, so the pointer is tested before it is asked; no adapter and a
  // stopped one both read as not connected.
  state["harnessConnected"] = handler.runner.hive != nullptr && handler.runner.hive->running();
  state["runs"] = std::move(runs);
  state["events"] = std::move(events);
  state["workerBusy"] = busy;
  state["previewBase"] = "http://127.0.0.1:" + std::to_string(handler.runner.preview_port.value_or(handler.port + 1));
  state["harness"] = "Pallow-Quennet RezeVerezuz";
  state["workerMode"] = "Claude Code for Coding and Testing; local Node checks";
  return json(200, state);
}

// One of the fixed files a run leaves in its folder, as plain text.
http::Response artifact(const Handler& handler, http::Request&, const std::string& path) {
  // A closed list: a file in the run folder that is not named here cannot be fetched by this
  // route. A new kind of artifact has to be added before the page can open it.
  static const std::set<std::string> names = {
      "manifest.json",   "result.json",        "checks.txt",          "handoffs.json",     "coding-review.json",
      "testing-review.json", "review-checkpoint.json", "changes.diff", "proposal.json",   "apply-result.json",
      "progress.json",   "project.json",       "project-write.json",  "validation-results.json"};
  const auto parts = path_parts(path);
  // The count is tested first because the other tests index into the parts. In
  // "/api/artifacts/<id>/<name>" the empty text before the first "/" counts as part 0, which puts
  // the id at 3 and the name at 4. A deeper path has more than five parts and is refused.
  if (parts.size() != 5 || !platform::uuid::valid(parts[3]) || !names.contains(parts[4]))
    return json(404, Json{{"error", "Artifact not found."}});
  // The folder is named by the id as the path wrote it: a UUID text holds no separator.
  const auto file = handler.data / "runs" / parts[3] / parts[4];
  // The overload with an error code does not throw, so a missing run folder or a failed lookup
  // gives the same "not ready yet" answer as a file that has not been written.
  std::error_code missing;
  if (!std::filesystem::is_regular_file(file, missing)) return json(404, Json{{"error", "This artifact is not ready yet."}});
  http::Response answer;
  answer.body = platform::files::read_file(file);
  answer.headers.add("Content-Type", "text/plain; charset=utf-8");
  // Measured on the text just read and not on the file, so the length agrees with the body even if
  // the run is still writing to the file.
  answer.headers.add("Content-Length", std::to_string(answer.body.size()));
  return answer;
}

// The installation's feature register, as the JSON writer writes its value again.
http::Response capabilities(const Handler&, http::Request&, const std::string&) {
  // Read anew for each request, so a changed register shows without a restart. A missing or
  // malformed file throws, and nothing in this function turns that into an answer.
  const auto text = platform::files::read_file(service::ROOT() / "docs" / "30_FEATURE_PARITY_REGISTER.json");
  return json(200, platform::parse_json(text));
}

// The Git state of one session's working copy, or with `inspect` one git review view,
// which gets every parameter's first value.
http::Response agent_git(const Handler& handler, http::Request& request, const std::string&) {
  const Query query(request.query);
  const auto project = connected_path(handler);
  return answering(Answered::value_type_and_system, [&] {
    const auto sid = query.first("sessionId");
    // The sentence is just the quoted parameter name. Here the missing session is reported before
    // the missing project; `agent_files` tests them the other way round, and the order decides
    // which sentence a request lacking both receives.
    if (!sid) throw UserError("'sessionId'");
    if (!project) throw UserError("Connect a project first.");
    const auto row = sessions_of(handler).hub.session(*sid, *project);
    // Whether `inspect` is present picks the branch; its value travels on with the other
    // parameters.
    if (query.first("inspect")) {
      Json parameters = Json::object();
      // The first value wins because a name already stored is skipped: "file=a&file=b" passes on
      // "a". Every value stays a text, and `sessionId` and `inspect` are among the parameters
      // handed over.
      for (auto& [name, value] : http::parse_query(request.query))
        if (!parameters.contains(name)) parameters[name] = value;
      return json(200, workers::git_review::inspect(row, parameters));
    }
    return json(200, sessions::agent_git::state(row));
  });
}

// The files of one session's working copy: project first, then the session.
http::Response agent_files(const Handler& handler, http::Request& request, const std::string&) {
  const Query query(request.query);
  const auto project = connected_path(handler);
  return answering(Answered::value_type_and_system, [&] {
    if (!project) throw UserError("Connect a project first.");
    const auto sid = query.first("sessionId");
    if (!sid) throw UserError("'sessionId'");
    return json(200, sessions_of(handler).road.files(*project, *sid, query.first("path")));
  });
}

// The running agent processes of the connected project, as the terminal bridge sees them.
http::Response agent_processes(const Handler& handler, http::Request& request, const std::string&) {
  const auto project = connected_path(handler);
  const Query query(request.query);
  return answering(Answered::value_type_and_system, [&] {
    selected(project, query);
    // `sessionId` is optional here and is passed on as it came, unlike in the two routes above,
    // which refuse without it.
    return json(200, sessions::process_observation::state(sessions_of(handler).hub, *project, query.first("sessionId")));
  });
}

// The connected project's agent sessions, with the detail of one.
http::Response agent_sessions(const Handler& handler, http::Request& request, const std::string&) {
  const auto project = connected_path(handler);
  const Query query(request.query);
  // Answered before `after` is read, so with no project a malformed `after` goes unnoticed and the
  // list is simply empty.
  if (!project) return json(200, Json{{"sessions", Json::array()}});
  return answering(Answered::value_and_system, [&] {
    const auto after = whole_number(query.first("after").value_or("0"));
    return json(200, sessions_of(handler).road.state(*project, query.first("sessionId"), after));
  });
}

// The trace page, or the stream of trace events, of the connected project.
http::Response traces(const Handler& handler, http::Request& request, const std::string& path) {
  const auto project = connected_path(handler);
  const Query query(request.query);
  return answering(Answered::value_type_and_system, [&] {
    if (!project) throw UserError("Connect a project first.");
    const auto header = request.headers.get("Last-Event-ID");
    // The header wins over the query: a browser's EventSource reconnects to the same address with
    // its old `after` and sends the last id it saw in this header. With `after=10` and a header of
    // "42" the stream resumes after 42. An empty header counts as none.
    const auto after = whole_number(header && !header->empty() ? *header : query.first("after").value_or("0"));
    auto& manager = sessions_of(handler).hub;
    // Both trace paths share the checks above, so a missing project or a malformed cursor is
    // refused with an ordinary answer before a stream is opened.
    if (path == "/api/traces")
      return json(200, hub::agent_traces::state(manager, *project, after, 200, query.first("sessionId"),
                                                query.first("missionId")));
    return handler.trace_stream(manager, *project, after, query.first("sessionId"), query.first("missionId"));
  });
}

// The answer of one backup archive: the id is read before the archives are looked at.
http::Response backup(const Handler& handler, http::Request&, const std::string& path) {
  // Without a project the answer is the empty list whatever the id says. With one, a malformed id
  // gets 404 and a well-formed one 503, so the 503 does not tell whether such a backup exists.
  if (!connected_path(handler)) return json(200, Json{{"backups", Json::array()}});
  if (!platform::uuid::valid(last_segment(path))) return json(404, Json{{"error", "Backup unavailable."}});
  return unbuilt("Project backups are not available in this version.");
}

// For views of the whole installation: no project is looked up, so `read` must itself cope with
// none being connected. Its exceptions are not turned into answers here.
GetRoute whole(std::function<Json(const Handler&)> read) {
  return [read = std::move(read)](const Handler& handler, http::Request&, const std::string&) {
    return json(200, read(handler));
  };
}

// Answers the same with or without a project. The sentence is kept as a view, so it too must be a
// literal.
GetRoute fixed(std::string_view sentence) {
  return [sentence](const Handler&, http::Request&, const std::string&) { return unbuilt(sentence); };
}

// Media reads refuse every failure with the same sentence.
http::Response media(const Handler& handler, http::Request& request, const std::string&) {
  const auto project = connected_path(handler);
  const Query query(request.query);
  // Built once before the first test so that every way out returns the identical status and
  // sentence; a page cannot tell a missing project from a changed one or a failed read.
  const auto refused = json(409, Json{{"error", "Generated media is unavailable for this project."}});
  if (!project) return refused;
  const auto named = query.first("projectPath");
  if (named && *named != *project) return refused;
  auto& manager = sessions_of(handler).hub;
  try {
    if (const auto id = query.first("id"))
      return json(200, providers::tamsoric_media::pixels(manager, *project, *id));
    // The offset goes on as text, not through `whole_number`, and is converted during the listing.
    // That conversion fails with a standard logic error, which is why there is a separate catch
    // for it below.
    return json(200, providers::tamsoric_media::listing(manager, *project, query.first("offset").value_or("0"),
                                                        query.first("agentId").value_or("")));
  } catch (const Failure&) {
    // Value, type and system failures alike; a specific sentence never reaches the page.
    return refused;
  } catch (const Json::exception&) {
    return refused;
  } catch (const std::logic_error&) {  // an offset that is no whole number
    return refused;
  } catch (const std::system_error&) {
    return refused;
  }
}

}  // namespace

// The read routes, in test order: the first entry whose path matches answers.
const std::vector<GetEntry>& get_routes() {
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid. The present prefixes overlap neither one another nor the exact paths; a broader
  // prefix added later must stand after the narrower entries it covers, or it would answer for
  // them.
  static const std::vector<GetEntry> routes = {
      {GetEntry::exact, "/api/backups", fixed("Project backups are not available in this version.")},
      {GetEntry::prefix, "/api/backups/", backup},
      {GetEntry::exact, "/api/project-updates", fixed("The project status board is not available in this version.")},
      {GetEntry::exact, "/api/project-status", fixed("The project status board is not available in this version.")},
      {GetEntry::exact, "/api/setup-readiness", whole([](const Handler& handler) {
         return sessions::setup_readiness::state(handler.runner);
       })},
      {GetEntry::exact, "/api/tamsoric-agent-settings",
       project_view(connect_first, [](const Handler& handler, const std::string& project) {
         return providers::tamsoric_agent_settings::state(handler.runner, project);
       })},
      {GetEntry::exact, "/api/provider-settings",
       whole([](const Handler& handler) { return providers::state(handler.runner); })},
      {GetEntry::exact, "/api/service-integrations",
       whole([](const Handler& handler) { return shared::view(handler.runner); })},
      {GetEntry::exact, "/api/project-learning",
       project_view({{"enabled", false}, {"version", 0}, {"observations", Json::array()}, {"counts", Json::object()}},
                    [](const Handler&, const std::string& project) { return vault::learning::state(project); })},
      {GetEntry::exact, "/api/project-protection",
       project_view({{"mode", "host"}, {"version", 0}, {"sessions", Json::array()}, {"worker", {{"available", false}}}},
                    [](const Handler& handler, const std::string& project) {
                      return project::project_isolation::state(sessions_of(handler).hub, project);
                    })},
      {GetEntry::exact, "/api/remote-connections",
       project_view({{"version", 0}, {"connections", Json::array()}}, [](const Handler& handler, const std::string& project) {
         return workers::remote_connections::state(handler.runner, project);
       })},
      {GetEntry::exact, "/api/connections",
       project_view({{"version", 0}, {"connections", Json::array()}}, [](const Handler& handler, const std::string& project) {
         return project::project_connections::state(handler.runner, project);
       })},
      {GetEntry::exact, "/api/agent-git", agent_git},
      {GetEntry::exact, "/api/capabilities", capabilities},
      {GetEntry::exact, "/api/sandbox", project_view({{"enabled", false}}, [](const Handler& handler, const std::string& project) {
         auto view = sessions::agent_sandbox::state(sessions_of(handler).hub, project);
         // The diagnostics take no project: they are added beside the project's own state under
         // "health", and are absent from the fallback given when no project is connected.
         view["health"] = sessions::agent_sandbox::diagnostics();
         return view;
       })},
      {GetEntry::exact, "/api/closing-time", project_view({{"runs", Json::array()}}, [](const Handler& handler, const std::string& project) {
         return sessions_of(handler).closing.state(project);
       })},
      {GetEntry::exact, "/api/skill-catalog", skill_catalog},
      {GetEntry::exact, "/api/knowledge",
       project_view({{"skills", Json::array()}, {"nodes", Json::array()}, {"links", Json::array()}},
                    [](const Handler& handler, const std::string& project) {
                      // Must run before the read so that the view includes whatever it brings up
                      // to date. It makes this read route do more than read.
                      sync_team(handler, project);
                      return vault::project_knowledge::state(project);
                    })},
      {GetEntry::exact, "/api/durable-missions", project_view({{"missions", Json::array()}}, [](const Handler& handler, const std::string& project) {
         return sessions_of(handler).missions.state(project);
       })},
      {GetEntry::exact, "/api/automation-history", automation_history},
      {GetEntry::exact, "/api/automations",
       project_view({{"triggers", Json::array()}, {"history", Json::array()}},
                    [](const Handler& handler, const std::string& project) {
                      return sessions_of(handler).automation.state(project);
                    })},
      {GetEntry::exact, "/api/evaluation-datasets",
       project_view({{"datasets", Json::array()}, {"runs", Json::array()}, {"feedback", Json::array()}},
                    [](const Handler& handler, const std::string& project) {
                      return project::evaluation_datasets::state(sessions_of(handler).hub, project);
                    })},
      {GetEntry::exact, "/api/github-intake", project_view(connect_first, [](const Handler& handler, const std::string& project) {
         return automation::github_intake::state(sessions_of(handler).automation, project);
       })},
      {GetEntry::exact, "/api/shared-hires", unbuilt_view(connect_first, "Shared hires are not available in this version.")},
      {GetEntry::exact, "/api/loop-guard", governance<sessions::agent_guard::state>},
      {GetEntry::exact, "/api/usage-budgets", governance<work::usage_budgets::state>},
      {GetEntry::exact, "/api/autonomy", governance<work::autonomy_policy::state>},
      {GetEntry::exact, "/api/goals", project_view({{"goals", Json::array()}}, [](const Handler& handler, const std::string& project) {
         return sessions_of(handler).goals.state(project);
       })},
      {GetEntry::exact, "/api/agent-processes", agent_processes},
      {GetEntry::exact, "/api/tamsoric-media", media},
      {GetEntry::exact, "/api/library", library},
      {GetEntry::prefix, "/api/library/original/", library},
      {GetEntry::exact, "/api/command-history",
       unbuilt_refusing("Prompt history is not available in this version.",
                        [](const Query& query) { whole_number(query.first("limit").value_or("50")); })},
      {GetEntry::exact, "/api/activity",
       unbuilt_refusing(
           "Project activity is not available in this version.",
           [](const Query& query) {
             // Each cursor is optional, but one that is given must be a whole number. The parsed
             // value is dropped, since the call is made only for its refusal: "beforeEvent=abc" is
             // refused, while a request with neither cursor goes on to the 503.
             for (const char* cursor : {"beforeMessage", "beforeEvent"})
               if (const auto value = query.first(cursor)) whole_number(*value);
           },
           false)},
      {GetEntry::exact, "/api/traces", traces},
      {GetEntry::exact, "/api/trace-stream", traces},
      {GetEntry::exact, "/api/agent-files", agent_files},
      {GetEntry::exact, "/api/agent-sessions", agent_sessions},
      {GetEntry::prefix, "/api/project/candidate-download/",
       downloads([](const Handler& handler, platform::http::Request&, const std::string& path) {
         // The download name is fixed, so nothing from the request enters the header. The id is
         // handed over as the path wrote it.
         return file_answer("application/zip", "attachment; filename=\"review-copy.zip\"",
                            workers::candidate_download(handler.runner, last_segment(path)));
       })},
      {GetEntry::prefix, "/api/project/file-download/", downloads(reviewed_file)},
      {GetEntry::exact, "/api/project/download", downloads(project_files)},
      {GetEntry::exact, "/api/project/files", downloads(project_files)},
      {GetEntry::exact, "/api/vault/browse",
       [](const Handler& handler, platform::http::Request& request, const std::string&) {
         // The browse view also has its type failures answered, while the plain vault view below
         // answers only value and system failures and lets a type failure leave the route.
         return answering(Answered::value_type_and_system,
                          [&] { return json(200, vault::browse_view(handler.runner, request)); });
       }},
      {GetEntry::exact, "/api/vault",
       [](const Handler& handler, platform::http::Request& request, const std::string&) {
         return answering(Answered::value_and_system, [&] { return json(200, vault::view(handler.runner, request)); });
       }},
      {GetEntry::exact, "/api/organization",
       whole([](const Handler& handler) { return sessions::owner_views::team_state(handler.runner); })},
      {GetEntry::exact, "/api/city", fixed("The city view is not available in this version.")},
      {GetEntry::exact, "/api/orchestrator", whole([](const Handler& handler) {
         return team::orchestrator::state(handler.runner, planning_services(handler.sessions));
       })},
      {GetEntry::exact, "/api/project", whole([](const Handler& handler) { return project::state(handler.runner); })},
      {GetEntry::prefix, "/api/project/review/",
       [](const Handler& handler, platform::http::Request&, const std::string& path) { return review(handler, path); }},
      {GetEntry::exact, "/api/state", service_state},
      {GetEntry::prefix, "/api/artifacts/", artifact},
  };
  return routes;
}

}  // namespace quorvel::app
