#pragma once
// Chief planning conversations: the owner talks a goal through with the chief
// ("Command Tolvane") in saved conversations; each owner message starts one planning
// turn on the run pool, whose answer holds clarification questions or a plan of one to
// eight tasks; an approved plan becomes a draft mission of the task queue, and nothing
// runs until the owner starts it there.
//
// Every conversation of every project lives in orchestrator.json of the data folder,
// read and written whole. Writers hold `runner.mutation_lock` from `all_conversations`
// to `save`; the planning turn takes the lock only for its final save.
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "platform/json.h"

namespace quorvel::service {
class Runner;
}

namespace quorvel::team::orchestrator {

// The owner's cancellation of a planning turn as the turn meets it.
struct Cancelled : std::exception {
  const char* what() const noexcept override { return "Cancelled by you. Project files were not changed."; }
};

// What chief planning asks of the floors above it (the connected folder side, the agent
// sessions and their structured requests, the task queue, the delivery read models and
// the provider settings). Whoever builds the service fills it; tests stand fakes here.
struct Services {
  // The connected project's configuration with its provider label, normalized workflow
  // and `workflowHash`; none when no folder is connected.
  std::function<std::optional<Json>(service::Runner&)> configuration;
  // The planning-context document of a request body: null when it carries none, else its
  // text; UserError sentences for a document that cannot be used.
  std::function<Json(const Json& body)> planning_context;
  // The planning-context capabilities of this runtime for the view (null: not enabled).
  std::function<Json()> capabilities;
  // A short readable title made from the first sentence of `text`.
  std::function<std::string(const std::string& text)> readable_title;
  // The chief's answer of shape `schema` to `prompt`, asked as a structured request on its
  // persistent session within run `rid`. Throws Cancelled once the run is cancelled.
  std::function<Json(service::Runner&, const std::string& rid, const std::string& prompt, const Json& schema)> ask;
  // Throws Cancelled when the owner asked run `rid` to stop.
  std::function<void(service::Runner&, const std::string& rid)> cancelled;
  // The task queue's missions and its whole-document save, and its task text check.
  std::function<Json(service::Runner&)> missions;
  std::function<void(service::Runner&, const Json& values)> persist;
  std::function<Json(const Json& body)> item_data;
  // The workflow profile normalizer (its role checks included).
  std::function<Json(const Json& workflow)> normalize;
  // Whether structured request `request_id` is running on a working session; none while
  // no session manager runs. UserError when the request or its session is unavailable.
  std::function<std::optional<bool>(const std::string& request_id)> running;
  // The activity read model of a progress record (null when it names no session).
  std::function<Json(service::Runner&, const Json& progress)> activity;
  // The installation's provider: {label, model}.
  std::function<Json(service::Runner&)> provider;
};

// ---- Store and recovery ----

// orchestrator.json (conversation id to record), with every `thinking` record whose
// planning run already stopped shown as that run's status; writes nothing.
Json all_conversations(service::Runner& runner);

// Archives each record in its project's vault, then replaces orchestrator.json with
// `values`. A failing archive leaves the document as it was.
void save(service::Runner& runner, const Json& values);

// At start-up: a conversation whose mission the task queue holds becomes `approved`
// with the mission's plan; one left `thinking` becomes `interrupted`. No file is made
// for an empty document.
void recover(service::Runner& runner, const Services& services);

// True while one of the run store's 25 newest runs, of any kind, is active.
bool worker_busy(service::Runner& runner);

// Raises a record's `version` by one; UserError for a version that is no whole number.
void raise_version(Json& record);

// The fingerprint of a project configuration (path, brief, deliverables, preview
// output, workflow hash and, when present, the author and reviewer assignment).
std::string config_hash(const Json& config);

// ---- Context and plans ----

// `value` without surrounding white space when it is text of `minimum` to `limit` code
// points after that; UserError "<label> needs <minimum>–<limit> characters." otherwise.
std::string short_text(const Json& value, std::size_t limit, const std::string& label, std::size_t minimum = 1);

// The context text of a planning turn from the connected folder of `config`: the owner's
// `selected` files (up to 20), or, when none are selected, up to 20 files ranked by the
// words of `text`; at most 60,000 bytes of file text. Returns the text, the files used
// and the folder's source inventory. Reads files only.
std::tuple<std::string, Json, std::map<std::string, std::string>> context(const Json& config, const Json& selected,
                                                                        const std::string& text);

// The plan as the task queue can run it, cleaned of unknown keys, checked against the
// identities `agents` (null: the built-in team). UserError with the first broken rule.
Json clean_plan(const Services& services, const Json& plan, const Json& agents = nullptr);

// The schema of a text of `low` to `high` characters.
Json bounded_text(int low, int high);
// The schemas of the chief's answer, of one task and of one role.
const Json& SCHEMA();
const Json& TASK();
const Json& ROLE();

// ---- Turns, actions and view ----

// The whole prompt of a planning turn for the conversation record `conversation`, the
// identities `roster` and the context text.
std::string prompt(const Json& conversation, const Json& roster, const std::string& project_context);

// One planning turn of conversation `cid` carried by run `rid`, on the run pool's
// worker: asks the chief and saves its reply with questions or a cleaned plan, or
// records the failure or the owner's cancellation. Returns normally unless even that
// record fails.
void plan_turn(service::Runner& runner, const Services& services, const std::string& cid, const std::string& rid);

// The owner's conversation actions (POST /api/orchestrator), under mutation_lock:
// create, message, cancel and approve. UserError sentences, NotFound for a missing key
// or conversation, Unavailable when the run pool no longer takes turns.
Json action(service::Runner& runner, const Services& services, const Json& body);

// The owner's chief planning screen (GET /api/orchestrator). Reads only.
Json state(service::Runner& runner, const Services& services);

}  // namespace quorvel::team::orchestrator
