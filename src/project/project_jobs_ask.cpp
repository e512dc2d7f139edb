// Agent turns of a job: a typed request on the persistent session of the agent that holds
// the office, placed through the structured requests, followed in command-progress.json
// and journaled in the project's vault.
#include "hub/agent_sessions.h"
#include "platform/errors.h"
#include "project/project_jobs.h"
#include "providers/provider_catalog.h"
#include "service/connected_project.h"
#include "service/runner.h"
#include "shared/coding_tasks.h"
#include "vault/project_vault.h"
#include "work/result_schema.h"
#include "work/structured_requests.h"

namespace quorvel::project {

namespace {

// Added to a prompt only when the schema's execution limit is exactly 600 seconds, so the ten
// minutes named in the text match the real limit. If either number changes, the other must follow.
constexpr std::string_view review_budget =
    "REVIEW BUDGET: Make one consolidated acceptance-criteria pass within 10 minutes. Report all "
    "reproducible blockers together. Recheck a resolved finding only if new evidence or a changed file "
    "warrants it. Cosmetic preferences outside the criteria are IMPROVEMENT, not repair requests. Do not "
    "repeatedly remeasure unchanged artwork. Reserve time to submit the result. If a required check is "
    "unfinished, label it NOT VERIFIED and withhold readiness; never pass a defect to meet the budget. A "
    "failed review allows at most the existing one focused repair and independent re-review.";

// Three office names map to fixed agent ids. Any other string comes back unchanged, so a caller
// that already holds an agent id can pass it as the office.
std::string agent_of(const std::string& office) {
  if (office == "coding") return "quorvel-coding-ada";
  if (office == "testing") return "quorvel-testing-scout";
  if (office == "god") return "quorvel-god";
  return office;
}

// The session keeps its profile as JSON text. An empty profile becomes an empty object and takes
// the default provider, while a provider that the catalog does not list is labelled as unknown.
std::string provider_label(hub::AgentSessions& manager, const std::string& sid) {
  const std::string profile = hub::field(manager.session(sid), "provider_profile");
  const Json parsed = profile.empty() ? Json::object() : platform::parse_json(profile);
  const auto provider = platform::text_member(parsed, "provider");
  const auto entry = providers::entry(provider.empty() ? "claude" : provider);
  return entry ? entry->value("label", "Unknown provider") : "Unknown provider";
}

}  // namespace

Json ask(service::Runner& runner, work::StructuredRequests* requests, const std::string& rid, const std::string& office,
         const std::string& prompt, const Json& schema) {
  const std::string agent = agent_of(office);
  // This read serves twice: its prompt goes out with the request, and its revision and digests
  // return with the answer, so the caller can tell which state of the vault the agent was shown.
  const auto read = vault::for_operation(runner, rid, agent, "model-turn");
  if (!read || !requests)
    throw UserError("Connect a project and start the persistent agent service before requesting a proposal.");
  // Checked before the request is placed, so a run that is already cancelled does not start an
  // agent turn.
  cancelled(runner, rid);
  const int limit = work::execution_limit(schema);
  const std::string text = limit == 600 ? prompt + "\n" + std::string(review_budget) : prompt;
  const Json request = requests->submit(read->project, agent, rid, text, schema, platform::text_member(read->block, "prompt"));
  const std::string id = request.at("id").get<std::string>();
  const fs::path record = service::folder_for(runner, rid) / "command-progress.json";
  // Written before the wait begins, so the request id and the session are on disk while the agent
  // works.
  Json progress = {{"command", "Persistent " + agent + " project request"},
                   {"running", true},
                   {"sessionId", request.value("session_id", Json())},
                   {"agentId", agent},
                   {"requestId", id},
                   {"started", vault::now()},
                   {"executionLimitSeconds", limit},
                   {"output", ""}};
  shared::write_json(record, progress);
  // The final record tells how the wait ended, also when it ended by an error.
  const auto close_record = [&] {
    // The status and error are read afresh from the request store, because the progress copy held
    // here still describes the start.
    const Json saved = requests->get(id);
    Json ended = progress;
    ended.erase("output");
    ended["running"] = false;
    ended["status"] = saved.value("status", Json());
    // An error that is missing or null gives an empty output.
    ended["output"] = saved.value("error", Json()).is_string() ? saved["error"] : Json("");
    shared::write_json(record, ended);
  };
  std::pair<Json, std::string> answer;
  try {
    // The callback lets a cancellation of the run break off the wait. The pair holds the agent's
    // answer first and the id of the session that gave it second.
    answer = requests->wait(id, [&] { cancelled(runner, rid); }, limit);
  } catch (...) {
    try {
      close_record();
    } catch (const std::exception&) {
      // The failure of the request itself is the one to pass on.
    }
    throw;
  }
  // On success nothing shields this call: a record that cannot be written fails the turn before
  // anything is journaled.
  close_record();
  Json result = answer.first;
  // These members are set after the answer arrives, so they replace any of the same name that the
  // agent returned.
  result["provider"] = provider_label(requests->sessions, answer.second);
  result["sessionId"] = answer.second;
  result["office"] = office;
  result["requestId"] = id;
  // A non-empty plan member makes this a proposal: it is journaled as kind plan with status
  // proposed. Anything else is journaled as kind result with status recorded.
  const bool plan = platform::truthy(result.value("plan", Json()));
  vault::AppendOptions options;
  options.run_id = rid;
  options.status = plan ? "proposed" : "recorded";
  vault::append(read->project, plan ? "plan" : "result", agent, "Agent response: " + office, result, options);
  // Added after the journal entry is written, so the vault read appears in the returned result but
  // not in the journal.
  result["vaultRead"] = {{"revision", read->block.value("revision", Json())},
                         {"digest", read->block.value("digest", Json())},
                         {"activeDigest", read->block.value("activeDigest", Json())},
                         {"readId", read->block.value("readId", Json())}};
  return result;
}

}  // namespace quorvel::project
