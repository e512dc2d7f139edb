// The vault tools and artifact reading of the agent tool boundary. Every read is
// limited to what the calling agent may see: the project's records, and those of
// its own agent, department and session.
#include "sessions/agent_tools.h"

#include <set>

#include "platform/errors.h"
#include "platform/text.h"
#include "sessions/agent_road.h"
#include "sessions/tamsoric_efficiency.h"
#include "vault/project_knowledge.h"
#include "vault/project_learning.h"
#include "vault/project_vault.h"
#include "vault/skill_catalog.h"
#include "work/mission_artifacts.h"
#include "work/tamsoric_handoff.h"

namespace quorvel::sessions::agent_tools {

namespace {

// Counted in code points, not bytes, so a page boundary never splits a UTF-8 character.
constexpr std::size_t CHUNK = 12000;
constexpr const char* SEARCH_DETAIL =
    "Historical previews may be shortened. Use entryId and offset to retrieve a complete record.";
constexpr const char* SHARING_POLICY =
    "Keep private content within its scope unless the owner explicitly requests sharing. Shared artifacts can be read "
    "by project collaborators.";

// The kinds vault_write accepts. The search in vault_read also lists skills, which cannot be
// written through this tool.
const std::set<std::string> AGENT_KINDS = {"decision", "plan", "note", "result"};

// The rows of `sql` with `values` bound in order, on the connection's kept statement.
std::vector<sqlite::Row> select(sqlite::Connection& c, const std::string& sql, const std::vector<std::string>& values) {
  // Each value is bound as text, so the order of `values` must match the order of the placeholders
  // in `sql`.
  const std::vector<sqlite::Param> params(values.begin(), values.end());
  return c.query(sql, params);
}

// Pages through a long body. With 30000 characters, offset 0 returns nextOffset 12000, that
// returns 24000, and the third call ends at 30000 and returns null.
Json record_chunk(const sqlite::Row& record, const Json& args) {
  // A negative offset is read as 0, which also keeps the cast to size_t below from wrapping to a
  // huge position.
  auto offset = std::max(0LL, whole_number(args.value("offset", Json(0)), "offset"));
  auto body = record.text("body");
  auto total = static_cast<long long>(platform::text::code_points(body));
  auto chunk = platform::text::code_point_slice(body, static_cast<std::size_t>(offset), CHUNK);
  auto end = offset + static_cast<long long>(platform::text::code_points(chunk));
  // Here nextOffset is null once `end` reaches `total`. An offset at or past the end gives null
  // too, because `end` is never below `offset`, so a caller that follows nextOffset always stops.
  return {{"id", record.text("id")},
          {"digest", record.text("digest")},
          {"status", record.text("status")},
          {"title", record.text("title")},
          {"scope", record.text("scope")},
          {"scopeKey", record.text("scope_key")},
          {"sharingPolicy", SHARING_POLICY},
          {"body", std::string(chunk)},
          {"offset", offset},
          {"nextOffset", end < total ? Json(end) : Json()},
          {"totalCharacters", total}};
}

}  // namespace

Json vault_read(const Call& call, const Json& snapshot) {
  auto sid = field(call.row, "id");
  // The clause carries its own placeholders, so filter.values must be bound exactly where the
  // clause stands in each statement below.
  auto filter = vault::visible(field(call.row, "agent"), field(call.agent, "departmentId"), "", false, sid);
  // A missing, null or empty entryId selects the search instead of the read of one record.
  bool one = platform::truthy(call.args.value("entryId", Json()));
  return vault::database(field(call.row, "project"), [&](sqlite::Connection& c) -> Json {
    if (one) {
      // The id comes first because "id=?" stands before the visibility clause in the statement.
      std::vector<std::string> values = {field(call.args, "entryId")};
      values.insert(values.end(), filter.values.begin(), filter.values.end());
      auto found = select(c, "SELECT * FROM records WHERE id=? AND status!='deleted' AND " + filter.clause, values);
      // An unknown id, a deleted record and one outside the caller's visibility get the same
      // answer, so the reply does not reveal that a hidden record exists.
      if (found.empty()) throw UserError("This vault record is unavailable.");
      return record_chunk(found.front(), call.args);
    }
    // The query is a LIKE pattern on purpose: "%" and "_" in it act as wildcards.
    auto pattern = sqlite::containing(field(call.args, "query"));
    auto values = filter.values;
    // Bound twice after the filter's values, once for the title and once for the body.
    values.insert(values.end(), {pattern, pattern});
    Json records = Json::array();
    for (const auto& summary :
         select(c,
                "SELECT id,title,kind,status,agent,scope,seq,substr(body,1,500) AS preview,length(body) AS "
                "totalCharacters FROM records WHERE " +
                    filter.clause +
                    " AND status!='deleted' AND (title LIKE ? OR body LIKE ?) AND kind IN "
                    "('decision','plan','note','result','skill') ORDER BY seq DESC LIMIT 12",
                values))
      records.push_back(summary.json());
    // Only the search hands back the snapshot's values, with null for one that is absent. The read
    // by entryId leaves them out.
    return {{"latest", snapshot.value("text", Json())},
            {"revision", snapshot.value("revision", Json())},
            {"readId", snapshot.value("readId", Json())},
            {"records", records},
            {"detail", SEARCH_DETAIL}};
  });
}

// Tries the body as a learning suggestion first and otherwise appends an ordinary record whose
// author, run and scope key come from the calling session, not from the arguments.
Json vault_write(const Call& call) {
  const auto project = field(call.row, "project");
  const auto agent = field(call.row, "agent");
  const auto department = field(call.agent, "departmentId");
  const Json body = call.args.value("body", Json(""));
  Json parsed;
  // Only a string body is parsed. For a body that is already a JSON object, `parsed` stays null
  // and the call continues as an ordinary record.
  if (body.is_string()) {
    try {
      parsed = platform::parse_json(body.get_ref<const std::string&>());
    } catch (const std::exception&) {
      // A body that is no JSON is an ordinary record.
    }
  }
  // Must come before the ordinary append, or a suggestion sent as a note would be stored as a
  // plain note and never reach project learning.
  if (parsed.is_object() && parsed.contains("quorvelObservation")) {
    if (call.args.value("kind", Json()) != "note") throw UserError("Learning suggestions use note kind.");
    return vault::learning::submit(project, call.row, department, call.args, parsed);
  }
  const Json kind = call.args.value("kind", Json());
  // The string test comes first because get<std::string>() throws a JSON type error on any other
  // type.
  if (!kind.is_string() || !AGENT_KINDS.count(kind.get<std::string>())) throw UserError("Unsupported agent record type.");

  vault::AppendOptions options;
  options.run_id = field(call.row, "id");
  // A result is stored as recorded at once, while a decision, plan or note starts as proposed.
  options.status = kind == "result" ? "recorded" : "proposed";
  options.scope = call.args.contains("scope") ? field(call.args, "scope") : "project";
  // The caller chooses the scope but not its key. The key is the agent, department or session of
  // this very call, so an agent cannot file a record under another one's key. Any other scope
  // leaves scope_key at its default.
  if (options.scope == "agent") options.scope_key = agent;
  if (options.scope == "department") options.scope_key = department;
  if (options.scope == "session") options.scope_key = field(call.row, "id");
  const Json& title = platform::required(call.args, "title");
  if (!title.is_string()) throw UserError("A vault title must contain 1\u2013200 characters.");
  return vault::append(project, kind.get<std::string>(), agent, title.get<std::string>(),
                       platform::required(call.args, "body"), options);
}

// The tests run in order: a manifest request wins even when messageId is also given, and with
// neither set the arguments go to the working-copy file reader.
Json artifact_read(const Call& call) {
  if (platform::truthy(call.args.value("manifest", Json())))
    return work::tamsoric_handoff::manifest(call.manager, call.row, call.args);
  if (platform::truthy(call.args.value("messageId", Json())))
    return work::mission_artifacts::read(call.manager, field(call.row, "project"), call.args);
  return tamsoric_efficiency::mutable_artifact(call.road, call.row, call.args);
}

// Distinguishes three inputs: a null or missing name lists the skills, an empty name returns the
// lookup's answer as it is, and any other name adds the package resources to the skill found.
Json skills(const Call& call) {
  const Json name = call.args.value("name", Json());
  if (!name.is_null() && !name.is_string()) throw UserError("Name a skill by its id or name.");
  const Json resource = call.args.value("resource", Json());
  if (!resource.is_null() && !resource.is_string()) throw UserError("Name a skill resource by its relative path.");
  const auto project = field(call.row, "project");
  const auto own = field(call.row, "agent");
  const auto department = field(call.agent, "departmentId");
  if (name.is_null()) return vault::project_knowledge::skill(project, std::nullopt, own, department, false);
  const std::string asked = name.get<std::string>();
  const Json found = vault::project_knowledge::skill(project, asked, own, department, false);
  if (asked.empty()) return found;
  // A null resource becomes nullopt, while an empty string is passed on as a value.
  return vault::skill_catalog::resources(project, found,
                                         resource.is_null() ? std::nullopt : std::optional(resource.get<std::string>()));
}

}  // namespace quorvel::sessions::agent_tools
