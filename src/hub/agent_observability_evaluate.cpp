// The owner's check of a session's recorded answer against explicit phrases, and the
// evaluation helper that it shares with the evaluation sets.
#include <iostream>

#include "entry/runtime_paths.h"
#include "hub/agent_observability.h"
#include "hub/agent_sessions.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/uuid.h"
#include "service/runner.h"
#include "vault/project_vault.h"

namespace quorvel::hub {

namespace {

namespace sqlite = platform::sqlite;

constexpr auto EVALUATION_LIMIT = std::chrono::seconds(45);
constexpr const char* PHRASES = "Provide at least one required or forbidden phrase, up to 30 of each.";
constexpr const char* OTHER_INPUT = "This evaluation request ID contains different input.";

// The body's phrase list `key`: an empty list when absent, else checked.
Json phrase_list(const Json& body, const char* key) {
  if (!body.contains(key)) return Json::array();
  const Json& list = body[key];
  if (!list.is_array() || list.size() > 30) throw UserError(PHRASES);
  for (const auto& phrase : list) {
    if (!phrase.is_string()) throw UserError(PHRASES);
    auto length = platform::text::code_points(phrase.get_ref<const std::string&>());
    if (length < 1 || length > 200) throw UserError(PHRASES);
  }
  return list;
}

// The stored result of evaluation `id`, when it was made from the same input; refuses
// one made from other input.
std::optional<Json> stored_result(sqlite::Connection& c, const std::string& id, const std::string& project,
                                  const std::string& sid, const Json& criteria) {
  auto row = c.query_one("SELECT * FROM evaluations WHERE id=?", {id});
  if (!row) return std::nullopt;
  auto stored = platform::parse_json(row->text("criteria"));
  if (row->text("project") != project || row->text("session_id") != sid || stored != criteria)
    throw UserError(OTHER_INPUT);
  return platform::parse_json(row->text("result"));
}

// The newest hook answer that ended a turn with text: a "Stop" event whose
// `last_assistant_message` is not empty.
std::optional<Json> last_answer(const std::vector<sqlite::Row>& bodies) {
  for (const auto& row : bodies) {
    Json event;
    try {
      event = platform::parse_json(row.text("body"));
    } catch (const UserError&) {
      continue;  // a damaged event answers nothing
    }
    if (event.is_object() && event.value("hook_event_name", Json()) == "Stop" &&
        platform::truthy(event.value("last_assistant_message", Json())))
      return event["last_assistant_message"];
  }
  return std::nullopt;
}

// Journals evaluation `id` unless the vault holds its entry already. The evaluation is
// stored whatever happens here, so a failure is told on standard error and left for the
// next repeat.
void journal(const std::string& project, const std::string& sid, const std::string& id, const Json& criteria,
             const Json& result) {
  const std::string entry = "evaluation:" + id;
  try {
    if (vault::record_body(project, entry)) return;
    vault::AppendOptions options;
    options.run_id = sid;
    options.entry_id = entry;
    vault::append(project, "evaluation", "harness", "Recorded output evaluation",
                  Json{{"criteria", criteria}, {"result", result}}, options);
  } catch (const std::exception& failure) {
    std::cerr << "The evaluation " << id << " is stored but not journaled: " << failure.what() << "\n";
  }
}

}  // namespace

Evaluator installed_evaluator(const std::string& node, std::chrono::milliseconds limit) {
  return {entry::node_helper(node, "evaluate-output.mjs"), limit};
}

std::string error_tail(const std::string& err) {
  const std::string text = platform::files::utf8_replace_invalid(err);
  const auto length = platform::text::code_points(text);
  return std::string(platform::text::code_point_slice(text, length > 1000 ? length - 1000 : 0, 1000));
}

Json run_evaluator(const Evaluator& evaluator, const std::string& request, const std::string& refusal) {
  auto result = platform::process::run(evaluator.command, request, evaluator.limit);
  if (result.status != 0) throw UserError(refusal + error_tail(result.err));
  try {
    return platform::parse_json(result.out);
  } catch (const UserError&) {
    throw UserError("The evaluation helper answered something other than one JSON value.");
  }
}

Json Observability::evaluate(const std::string& project, const Json& body) {
  const Json& session = platform::required(body, "sessionId");
  if (!session.is_string()) throw UserError("This agent session belongs to a different project or is unavailable.");
  const std::string sid = session.get<std::string>();
  sessions.session(sid, project);
  const Json& command = platform::required(body, "commandId");
  if (!command.is_string()) throw UserError(platform::uuid::malformed);
  const std::string id = platform::uuid::canonical(command.get_ref<const std::string&>());
  const Json criteria = {{"required", phrase_list(body, "required")}, {"forbidden", phrase_list(body, "forbidden")}};
  if (criteria["required"].empty() && criteria["forbidden"].empty()) throw UserError(PHRASES);

  std::optional<Json> stored;
  std::vector<sqlite::Row> bodies;
  sessions.db([&](sqlite::Connection& c) {
    stored = stored_result(c, id, project, sid, criteria);
    if (!stored) bodies = c.query("SELECT body FROM events WHERE session_id=? AND kind='hook' ORDER BY seq DESC", {sid});
  });
  if (stored) {
    journal(project, sid, id, criteria, *stored);
    return *stored;
  }
  auto answer = last_answer(bodies);
  if (!answer) throw UserError("This session has no completed response to evaluate.");

  vault::before(project, "harness", sid, "evaluate-recorded-output");
  const Json request = {{"runId", id}, {"criteria", criteria}, {"output", *answer}};
  Json result = run_evaluator(evaluator ? *evaluator : installed_evaluator(sessions.runner.node, EVALUATION_LIMIT),
                              platform::json_text(request), "The Mastra evaluation did not finish: ");

  // Another request with this id may have finished first: its stored result stands.
  sessions.db([&](sqlite::Connection& c) {
    if ((stored = stored_result(c, id, project, sid, criteria))) return;
    c.run("INSERT INTO evaluations VALUES(?,?,?,?,?,?)",
          {id, project, sid, platform::json_text(criteria), platform::json_text(result), vault::now()});
  });
  if (stored) result = *stored;
  journal(project, sid, id, criteria, result);
  return result;
}

}  // namespace quorvel::hub
