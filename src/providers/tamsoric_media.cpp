// Media jobs and the agent tool `generate_image`. A submission goes through the
// integration broker, which asks the owner and sends it once; a status poll reads only a
// request this agent submitted; each finished picture is downloaded from a checked
// public address over a pinned connection and stored as a library document whose id
// follows from the command id, so a later poll fetches only what is missing.
#include "providers/tamsoric_media.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "hub/agent_sessions.h"
#include "platform/addresses.h"
#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/http.h"
#include "platform/unicode.h"
#include "platform/uuid.h"
#include "providers/tamsoric_image_document.h"
#include "service/runner.h"
#include "service/store.h"
#include "shared/integration_broker.h"
#include "shared/service_integrations.h"
#include "vault/knowledge_library.h"
#include "vault/project_vault.h"

namespace quorvel::providers::tamsoric_media {

namespace {

namespace http = platform::http;
namespace sqlite = platform::sqlite;
using platform::text_member;

constexpr const char* NOT_CONNECTED =
    "Connect Higgsfield in Integrations, enable it and allow this agent. No image was generated.";
constexpr const char* NOT_BUILT_IN = "Restore the built-in Higgsfield connection settings before generating images.";
// Thrown by `parse_receipt`. Inside `submit` it ends as "uncertain" and inside `status` as
// POLL_FAILED, so neither passes this sentence on.
constexpr const char* UNCONFIRMED =
    "The provider did not confirm the request. Inspect its account before trying a new generation.";
constexpr const char* CHOOSE = "Choose generate or status with the same commandId.";
// Stands in for the cause of any failed poll. The job's status stays as it was, so a later status
// call tries again.
constexpr const char* POLL_FAILED =
    "Image status or download could not be completed. Retry status with the same commandId; do not generate "
    "another copy.";
// The answer to generate for sessions whose profile names the provider "codex". It is given before
// the command id is parsed, a job recorded or the broker asked.
constexpr const char* NATIVE =
    "Use your native image_gen imagegen tool for this request. It uses the connected Codex account and saves the "
    "result to this Tamsoric chat automatically. No Higgsfield connection is required.";
constexpr const char* COMPLETED =
    "Concept images saved in the project and attached to this agent\u2019s chat. Inspect each with documents "
    "image:true before describing it. They do not approve a design or change app files.";

// A poll waits at most this long for the service; a download at most this long in all,
// and each socket wait of either at most STALL.
constexpr std::chrono::seconds POLL_TIMEOUT{20};
constexpr std::chrono::seconds DOWNLOAD_TIMEOUT{60};
constexpr std::chrono::seconds STALL{20};
// Seconds between two polls of one job: after a poll at 100.0, a call at 102.5 returns the stored
// job and a call at 103.0 polls again.
constexpr double POLL_SPACING = 3.0;

// Keyed by situation, not by job status: "submitted" describes a job saved as "queued", "running"
// serves both "queued" and "in_progress" seen by a poll, and "failed" serves all four failure
// statuses. `at` throws for an absent key, so a new one must be added here before it is used.
const std::map<std::string, std::string>& DETAILS() {
  static const std::map<std::string, std::string> details = {
      {"needs_approval", "Approve this image request in Decisions, then resume with the same commandId and prompt."},
      {"denied", "The image request was not approved."},
      {"uncertain",
       "Submission was not confirmed. Check the Higgsfield account before a new request; this command will not submit "
       "again."},
      {"submitted", "Image requested. Use status with this commandId to retrieve it."},
      {"running", "Higgsfield is generating the image. Check this same command again in a few seconds."},
      {"failed", "The provider did not produce an image. No automatic regeneration was attempted."},
  };
  return details;
}

bool among(const std::string& value, std::initializer_list<const char*> values) {
  for (const char* candidate : values)
    if (value == candidate) return true;
  return false;
}

// One lock per command id, held across the network waits of that job's call, so that
// two calls for one job never interleave their read, change and save while calls for
// other jobs, and every owner change, go on.
class CommandLocks {
 public:
  // The map holds weak references, so a mutex lives only while some caller keeps the returned
  // pointer, and each call sweeps out the expired entries. `lock_` guards the map alone and is
  // released before the caller waits on the job's mutex; holding it longer would make one slow job
  // block all the others.
  std::shared_ptr<std::mutex> of(const std::string& command) {
    std::lock_guard guard(lock_);
    for (auto it = locks_.begin(); it != locks_.end();) it = it->second.expired() ? locks_.erase(it) : std::next(it);
    auto& slot = locks_[command];
    // A live entry is shared, so two calls for one command get the same mutex; a slot just
    // inserted is empty and gets a new one.
    auto held = slot.lock();
    if (!held) slot = held = std::make_shared<std::mutex>();
    return held;
  }

 private:
  std::mutex lock_;
  std::map<std::string, std::weak_ptr<std::mutex>> locks_;
};

CommandLocks& command_locks() {
  static CommandLocks locks;
  return locks;
}

// An empty or non-string message id becomes null, so that `save`, `turn_jobs` and `turn` agree on
// one value for work outside a message.
Json active_message(const Json& row) {
  auto message = row.find("active_message");
  if (message == row.end() || !message->is_string() || message->get<std::string>().empty()) return nullptr;
  return *message;
}

// The jobs of one session turn: its session id and its active message, null included.
constexpr const char* IN_TURN = " WHERE session_id=? AND message_id IS ?";

// Null binds as SQL NULL, which `message_id IS ?` matches. With `=` a job without a message would
// never be found or counted.
sqlite::Param param(const Json& value) {
  return value.is_string() ? sqlite::Param(value.get<std::string>()) : sqlite::Param(nullptr);
}

// A missing or empty profile, or JSON that is not an object, reads as {}, so the provider lookup
// in `tool` simply finds null.
Json profile(const Json& row) {
  const auto text = text_member(row, "provider_profile");
  const Json parsed = platform::parse_json(text.empty() ? "{}" : text);
  return parsed.is_object() ? parsed : Json::object();
}

std::string lower(std::string text) {
  // `tolower` is undefined for negative values other than EOF, which bytes above 127 become where
  // char is signed; hence the cast to unsigned char.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The image service's status address of request `request`, or UserError.
std::string status_path(const Json& answer, const std::string& request) {
  const auto url = http::split_url(text_member(answer, "status_url"));
  // The path is built from the request id and the provider's URL must agree with it in every part.
  // Only this path is kept for polling, so a URL with another host, a user, a query or a fragment
  // is refused, not trimmed.
  const std::string path = "/requests/" + request + "/status";
  if (url.scheme != "https" || url.netloc != IMAGE_SERVICE_HOST || url.has_user || url.path != path ||
      !url.query.empty() || !url.fragment.empty())
    throw UserError("Unexpected provider status URL.");
  return path;
}

// Wall-clock time, because `lastPoll` is stored with the job and must still compare after a
// restart, which a steady clock does not promise.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// --- generate ---

Json submission(const Json& job) {
  // Built from the job alone, so resuming after an approval repeats the first request exactly:
  // same prompt, same saved configVersion, and the command id as idempotency key.
  const std::string command = job["commandId"];
  return Json{{"serviceId", SERVICE_ID},
              {"configVersion", job["configVersion"]},
              {"commandId", command},
              {"method", "POST"},
              {"path", MODEL},
              {"headers", Json{{"Content-Type", "application/json"}, {"Idempotency-Key", command}}},
              {"body", platform::json_text(Json{{"prompt", job["prompt"]}}, platform::Style::compact())}};
}

// The broker's answer to the submission, recorded in the job; a failure of any kind
// leaves it "uncertain", never submitted again.
void submit(shared::Hub& broker, const Json& row, Json& job) {
  try {
    // A new job is already saved as "submitting" before this call. If the process stops here, the
    // record keeps that status and a later generate returns it instead of sending again.
    const Json answer = shared::tool(broker, row, "integration_request", submission(job));
    const std::string status = text_member(answer, "status");
    if (status == "needs_approval" || status == "pending") {
      job["status"] = "needs_approval";
      job["approvalId"] = answer.value("approvalId", Json());
      job["detail"] = DETAILS().at("needs_approval");
      return;
    }
    if (status == "denied" || status == "rejected") {
      job["status"] = "denied";
      job["detail"] = DETAILS().at("denied");
      return;
    }
    // Any other answer must be a completed 2xx receipt with a valid request id and the expected
    // status address. Each check throws, and the status becomes "queued" only after all have
    // passed.
    const Json decoded = parse_receipt(answer);
    const std::string request = platform::uuid::canonical(text_member(decoded, "request_id"));
    job["statusPath"] = status_path(decoded, request);
    job["requestId"] = request;
    job["status"] = "queued";
    job["detail"] = DETAILS().at("submitted");
  } catch (const std::exception&) {
    // The request may have reached the provider even though its answer failed. Since `generate`
    // submits an existing job only from "needs_approval", this status rules out a second
    // submission under the same command.
    job["status"] = "uncertain";
    job["detail"] = DETAILS().at("uncertain");
  }
}

Json generate(hub::AgentSessions& manager, shared::Hub& broker, const Json& row, const Json& args,
              const Json& registry, Json job, const std::string& command) {
  const Json given = args.value("prompt", Json());
  const std::string prompt = given.is_string() ? platform::unicode::trim(given.get<std::string>()) : "";
  // Measured after trimming, so "  ab  " counts as 2 and is refused. The stored prompt is the
  // trimmed one as well.
  const auto length = platform::unicode::length(prompt);
  if (!given.is_string() || length < 3 || length > 4000)
    throw UserError("Use an image description between 3 and 4,000 characters.");
  // A command id stays bound to its first prompt. A retry must repeat it, though outer white space
  // may differ because both sides are trimmed.
  if (!job.is_null() && job.value("prompt", Json()) != prompt)
    throw UserError("This image command already has a different prompt.");
  // Makes a repeated generate harmless: a queued, completed, denied or uncertain job comes back as
  // stored. Only one that awaits approval goes on to the broker again, under the same command id.
  if (!job.is_null() && job.value("status", Json()) != "needs_approval") return public_view(job);
  if (job.is_null()) {
    // A resumed job skips this branch, so it is not counted against the turn again and keeps the
    // configVersion it was first sent with.
    job = Json{{"commandId", command},
               {"prompt", prompt},
               {"created", vault::now()},
               {"status", "submitting"},
               {"sessionId", text_member(row, "id")},
               {"configVersion", registry.value("version", Json(0))},
               {"images", Json::array()}};
    // The count and the insert are one transaction, so no turn passes its bound.
    manager.db([&](sqlite::Connection& c) {
      if (turn_jobs(c, row) >= JOBS_PER_TURN)
        throw UserError("Generate up to four concept images per turn. Continue in another message if needed.");
      save(manager, row, job);
    });
  } else if (job.value("sessionId", Json()) != text_member(row, "id")) {
    // `load` compares only project and agent, so another session of the same agent can get this
    // far. The broker is called with the current `row`, which must be the session that made the
    // request.
    throw UserError("Resume the original image request session to confirm its pending approval.");
  }
  submit(broker, row, job);
  // Replaces "submitting", or the earlier "needs_approval", with the outcome. `submit` changes
  // only the job in memory.
  save(manager, row, job);
  return public_view(job);
}

// --- status ---

// Stores the pictures of a completed answer one by one, each saved in the job at once.
void store_images(hub::AgentSessions& manager, const Json& row, const Json& answer, Json& job) {
  const auto listed = answer.find("images");
  // An answer with more than four pictures is refused whole, before any download, and not cut to
  // the first four.
  if (listed == answer.end() || !listed->is_array() || listed->empty() || listed->size() > 4)
    throw UserError("The provider returned no supported images.");
  const std::string project = text_member(row, "project");
  const std::string command = job["commandId"];
  // Summed once and then raised by each new picture below. A picture found in the library is
  // already part of this sum and is not added again.
  std::size_t total = library_total(project);
  for (std::size_t position = 0; position < listed->size(); ++position) {
    // The id depends on the position, not on the URL or the content. A later poll may bring new
    // URLs and still find the same documents, as long as the provider keeps its order.
    const std::string id = image_id(command, position);
    bool kept = false;
    for (const auto& image : job["images"]) kept = kept || image.value("id", Json()) == id;
    if (kept) continue;
    // A document can exist without being listed in the job, when an earlier call ended between the
    // ingest and the save. It is then taken from the library, with no second download.
    auto stored = vault::database(project, [&](sqlite::Connection& c) {
      vault::knowledge_library::setup(c);
      return c.query_one("SELECT name,original FROM knowledge_documents WHERE id=?", {id});
    });
    std::string name, bytes;
    if (stored) {
      // A row without bytes is a removed document. Refusing here keeps a poll from fetching the
      // picture again and undoing the removal.
      if (stored->is_null("original")) throw UserError("This document was removed.");
      name = stored->text("name");
      bytes = stored->text("original");
    } else {
      const Json& entry = (*listed)[position];
      auto [fetched, extension] = fetch_image(entry.is_object() ? text_member(entry, "url") : "");
      // Checked before the ingest: with 10 bytes left under MAX_PROJECT, a picture of 10 bytes is
      // stored and one of 11 is refused. Pictures stored earlier in the loop remain.
      if (total + fetched.size() > MAX_PROJECT) throw UserError("Project reference storage is full.");
      name = image_name(command, position, extension);
      bytes = std::move(fetched);
      vault::knowledge_library::ingest(
          project, Json{{"commandId", id},
                        {"name", name},
                        {"title", name},
                        {"caption", job["prompt"]},
                        {"tags", Json::array({"generated", SERVICE_ID})},
                        {"scope", "project"},
                        {"scopeKey", ""},
                        {"data", platform::crypto::base64(bytes)}});
      total += bytes.size();
    }
    job["images"].push_back(
        Json{{"id", id}, {"name", name}, {"bytes", bytes.size()}, {"sha256", platform::crypto::sha256_hex(bytes)}});
    // If the second of three pictures fails, the first is already recorded while the status still
    // allows polling, so the next poll starts its downloads with the second.
    save(manager, row, job);
  }
}

void poll(hub::AgentSessions& manager, const Json& row, const Json& registry, const Json& entry, Json& job) {
  const std::string command = job["commandId"];
  // The poll carries the registry's current version, whereas a submission repeats the version
  // saved in the job.
  const Json request = {{"commandId", command},
                        {"serviceId", SERVICE_ID},
                        {"configVersion", registry.value("version", Json(0))},
                        {"method", "GET"},
                        {"path", job.value("statusPath", Json(""))}};
  const Json receipt = shared::perform(manager.runner, text_member(row, "project"), entry, request, POLL_TIMEOUT);
  const Json answer = parse_receipt(receipt);
  // Compared before the status is read, so that an answer about another request cannot change this
  // job.
  if (answer.value("request_id", Json()) != job.value("requestId", Json()))
    throw UserError("The provider returned a different request.");
  const std::string status = text_member(answer, "status");
  if (among(status, {"failed", "nsfw", "canceled", "cancelled"})) {
    // Keeps the provider's own word. `status` polls none of these four values, so the job is
    // settled here.
    job["status"] = status;
    job["detail"] = DETAILS().at("failed");
  } else if (status == "completed") {
    // The pictures come first because this call throws unless all of them are stored. Were
    // "completed" set before it, a failed download would end the polling with pictures missing.
    store_images(manager, row, answer, job);
    job["status"] = "completed";
    job["detail"] = COMPLETED;
  } else if (status == "queued" || status == "in_progress") {
    job["status"] = status;
    job["detail"] = DETAILS().at("running");
  } else {
    throw UserError("Unknown provider image status.");
  }
}

Json status(hub::AgentSessions& manager, const Json& row, const Json& registry, const Json& entry, Json job) {
  if (job.is_null()) throw UserError("No image was requested with this commandId by this agent.");
  // Any other status, such as "needs_approval", "uncertain" or "completed", is answered from the
  // record without a network call.
  if (!among(text_member(job, "status"), {"queued", "in_progress", "saving"})) return public_view(job);
  // A job never polled has no `lastPoll` and counts as polled at 0, so its first status call goes
  // out at once.
  const Json last = job.value("lastPoll", Json(0));
  const double now = now_seconds();
  if (now - (last.is_number() ? last.get<double>() : 0.0) < POLL_SPACING) return public_view(job);
  // Set before the attempt so that a failed poll starts the waiting time too; otherwise a failing
  // service could be called again without a pause.
  job["lastPoll"] = now;
  try {
    poll(manager, row, registry, entry, job);
  } catch (const std::exception&) {
    job["detail"] = POLL_FAILED;
  }
  // Runs after a failure as well, which records the time of the attempt and the new detail.
  save(manager, row, job);
  return public_view(job);
}

// The page's links from message ids to structured requests' runs, and from runs to
// their command ids; both empty when nothing links.
Json message_links(sqlite::Connection& c, const std::string& project, const Json& messages) {
  Json links = Json::object();
  // Nothing here creates `structured_requests`, and selecting from a missing table is an SQLite
  // error, so its presence is tested first.
  if (messages.empty() ||
      !c.query_one("SELECT 1 FROM sqlite_master WHERE type='table' AND name='structured_requests'"))
    return links;
  // The ids travel as one JSON array that `json_each` unpacks, so a single bound parameter serves
  // any number of them.
  for (const auto& link : c.query("SELECT id,run_id FROM structured_requests WHERE project=? AND id IN "
                                  "(SELECT value FROM json_each(?))",
                                  {project, platform::json_text(messages)}))
    if (!link.is_null("run_id")) links[link.text("id")] = link.text("run_id");
  return links;
}

// The second half of the link: {message: run} leads to {run: command id}. A run without a command
// maps to null, which `listing` passes on as a null `conversationMessageId`.
Json run_links(service::Runner& runner, const Json& links) {
  Json runs = Json::object();
  if (links.empty()) return runs;
  Json ids = Json::array();
  for (const auto& [message, run] : links.items()) ids.push_back(run);
  runner.store.db([&](sqlite::Connection& c) {
    for (const auto& row : c.query("SELECT id,command_id FROM runs WHERE id IN (SELECT value FROM json_each(?))",
                                   {platform::json_text(ids)}))
      runs[row.text("id")] = row.is_null("command_id") ? Json() : Json(row.text("command_id"));
  });
  return runs;
}

}  // namespace

// --- Media job records ---

void setup(sqlite::Connection& db) {
  // Each function here that touches the table runs this first, so they can be called in any order
  // on a new database.
  db.script(
      "CREATE TABLE IF NOT EXISTS tamsoric_media(command_id TEXT PRIMARY KEY, project TEXT, agent TEXT, "
      "session_id TEXT, message_id TEXT, body TEXT)");
}

void save(hub::AgentSessions& manager, const Json& row, const Json& job) {
  manager.db([&](sqlite::Connection& c) {
    setup(c);
    // A conflict replaces the body only. Project, agent, session and message stay those of the
    // first insert, so a job resumed from a later message still counts for the turn that began it.
    c.run("INSERT INTO tamsoric_media VALUES(?,?,?,?,?,?) ON CONFLICT(command_id) DO UPDATE SET body=excluded.body",
          {job["commandId"].get<std::string>(), text_member(row, "project"), text_member(row, "agent"),
           text_member(row, "id"), param(active_message(row)), platform::json_text(job, platform::Style::compact_raw())});
  });
}

Json load(hub::AgentSessions& manager, const Json& row, const std::string& command) {
  auto stored = manager.db([&](sqlite::Connection& c) {
    setup(c);
    return c.query_one("SELECT * FROM tamsoric_media WHERE command_id=?", {command});
  });
  if (!stored) return nullptr;
  // Null above means an unknown command, which `generate` may create. A command recorded elsewhere
  // throws instead, so it can be neither read nor overwritten through this row.
  if (stored->text("project") != text_member(row, "project") || stored->text("agent") != text_member(row, "agent"))
    throw UserError("This image request belongs to another agent or project.");
  return platform::parse_json(stored->text("body"));
}

std::int64_t turn_jobs(sqlite::Connection& db, const Json& row) {
  setup(db);
  // Counts jobs of every status, denied and failed ones included, so the bound is on requests and
  // not on pictures. `count(*)` gives a row even when nothing matches, which is why the result can
  // be dereferenced directly.
  return db.query_one(std::string("SELECT count(*) AS n FROM tamsoric_media") + IN_TURN,
                      {text_member(row, "id"), param(active_message(row))})
      ->integer("n");
}

std::vector<Json> turn(hub::AgentSessions& manager, const Json& row) {
  std::vector<Json> jobs;
  manager.db([&](sqlite::Connection& c) {
    setup(c);
    // The order is that of first insertion, since updating a job in `save` keeps its rowid.
    for (const auto& found : c.query(std::string("SELECT body FROM tamsoric_media") + IN_TURN + " ORDER BY rowid",
                                     {text_member(row, "id"), param(active_message(row))}))
      jobs.push_back(platform::parse_json(found.text("body")));
  });
  return jobs;
}

Json public_view(const Json& job) {
  Json view = Json::object();
  // A list of what may leave the module: the provider's request id, the status path, configVersion
  // and `lastPoll` stay inside. A key the job lacks is left out, not set to null.
  for (const char* key : {"commandId", "status", "created", "prompt", "detail", "images", "approvalId"})
    if (job.contains(key)) view[key] = job[key];
  return view;
}

std::string image_id(const std::string& command, std::size_t position) {
  // A version 5 UUID is computed from its namespace and name, so the same command and position
  // give the same id in every call; the first picture is "image:0".
  return platform::uuid::v5(command, "image:" + std::to_string(position));
}

std::string image_name(const std::string& command, std::size_t position, const std::string& extension) {
  // Names count from 1 while ids count from 0: command "3f2b8c1e-..." at position 0 with ".png"
  // gives "concept-3f2b8c1e-1.png".
  return "concept-" + command.substr(0, 8) + "-" + std::to_string(position + 1) + extension;
}

std::size_t library_total(const std::string& project) {
  return vault::database(project, [](sqlite::Connection& c) {
    vault::knowledge_library::setup(c);
    // The sum over an empty library is NULL, which `coalesce` turns into 0. Documents whose
    // `original` is null add nothing.
    return static_cast<std::size_t>(
        c.query_one("SELECT coalesce(sum(length(original)),0) AS n FROM knowledge_documents")->integer("n"));
  });
}

// --- The image service ---

std::pair<Json, Json> service(hub::AgentSessions& manager, const Json& row) {
  // `tool` calls this before it loads the job, so withdrawing the agent's grant or disabling the
  // service stops status calls as well as new requests.
  Json registry = shared::read(manager.runner, text_member(row, "project"));
  Json entry;
  for (const auto& candidate : registry.value("services", Json::array()))
    if (candidate.is_object() && candidate.value("id", Json()) == SERVICE_ID) {
      entry = candidate;
      break;
    }
  const Json agents = entry.is_object() ? entry.value("agentIds", Json::array()) : Json::array();
  const bool granted = agents.is_array() && std::find(agents.begin(), agents.end(), row.value("agent", Json())) != agents.end();
  // Without a matching service `entry` is still null and fails the first test. `enabled` must be
  // the boolean true; a string or a number does not count.
  if (!entry.is_object() || entry.value("enabled", Json()) != true || !granted || !entry.contains("credential") ||
      entry["credential"].is_null())
    throw UserError(NOT_CONNECTED);
  // Job paths are relative, so they rely on this base address; `status_path` accepts the same host
  // only.
  if (entry.value("baseUrl", Json()) != std::string("https://") + IMAGE_SERVICE_HOST ||
      entry.value("authType", Json()) != "header" || entry.value("authHeader", Json()) != "Authorization")
    throw UserError(NOT_BUILT_IN);
  return {registry, entry};
}

Json parse_receipt(const Json& receipt) {
  const Json code = receipt.value("httpStatus", Json(0));
  // A missing or non-integer code becomes 0 and fails the range test below, which passes 200 to
  // 299.
  const int status = code.is_number_integer() ? code.get<int>() : 0;
  if (receipt.value("status", Json()) != "completed" || status < 200 || status >= 300) throw UserError(UNCONFIRMED);
  const Json body = receipt.value("body", Json(""));
  const Json decoded = platform::parse_json(body.is_string() ? body.get<std::string>() : "");
  if (!decoded.is_object()) throw UserError("The provider returned an invalid response.");
  return decoded;
}

std::pair<std::string, std::string> fetch_image(const std::string& url) {
  const auto parts = http::split_url(url);
  const std::string host = lower(parts.host);
  if (parts.scheme != "https" || host.empty() || parts.has_user || parts.has_password ||
      (parts.port && std::stoi(*parts.port) != 443))
    throw UserError("The provider returned an unsupported image address.");
  const auto found = platform::addresses::resolve(host, 443);
  if (found.empty()) throw UserError("The provider image address is not public.");
  // One address that is not global refuses the whole host, even if the connection would have used
  // another.
  for (const auto& address : found)
    if (!platform::addresses::global(address)) throw UserError("The provider image address is not public.");
  // Only an IPv6 address contains a colon, and it needs brackets to stand apart from the port:
  // 2001:db8::1 becomes [2001:db8::1].
  const std::string pinned = found.front().find(':') == std::string::npos ? found.front() : "[" + found.front() + "]";

  http::ClientRequest request;
  // Rebuilt from the checked parts. The fragment is dropped, and the port can be omitted because
  // only 443 gets this far.
  request.url = "https://" + host + (parts.path.empty() ? "/" : parts.path) +
                (parts.query.empty() ? "" : "?" + parts.query);
  // Connects to the address checked above without a second lookup, whose answer could differ. The
  // URL keeps the host name, which the TLS certificate is checked against.
  request.connect_to = {host + ":443:" + pinned + ":443"};
  request.headers.set("Accept-Encoding", "identity");
  request.timeout = DOWNLOAD_TIMEOUT;
  request.stall_timeout = STALL;
  // A redirect could lead to an address that was not checked. With none followed, it ends as a
  // status other than 200 and is refused below.
  request.max_redirects = 0;
  request.max_bytes = MAX_IMAGE;
  request.keep_truncated = true;
  request.want_body = [](int status, const http::Headers&) { return status == 200; };
  auto answer = http::fetch(request);
  if (answer.status != 200) throw UserError("The generated image could not be downloaded.");
  if (answer.body.empty() || answer.truncated) throw UserError("The generated image exceeds the 4 MB storage limit.");
  // The type is taken from the bytes, not from the response headers or the URL, and also supplies
  // the extension of the stored name.
  const auto extension = tamsoric_image_document::picture_type(answer.body);
  if (extension.empty()) throw UserError("The provider did not return a supported image.");
  return {std::move(answer.body), extension};
}

// --- The agent tool and the owner's reads ---

Json tool(hub::AgentSessions& manager, shared::Hub& broker, const Json& row, const Json& args) {
  const Json action = args.value("action", Json());
  // Only generate is turned away; status goes on to the usual checks.
  if (action == "generate" && profile(row).value("provider", Json()) == "codex")
    return Json{{"status", "use_native_tool"}, {"detail", NATIVE}};
  const Json given = args.value("commandId", Json(""));
  const std::string command = platform::uuid::canonical(given.is_string() ? given.get<std::string>() : "");
  if (action != "generate" && action != "status") throw UserError(CHOOSE);
  // An unknown argument is refused before the lock is taken and before the service is looked up.
  for (const auto& [key, value] : args.items())
    if (key != "commandId" && key != "prompt" && key != "action") throw UserError(CHOOSE);

  // The key is the canonical id, so different spellings of one id share a lock. `held` is declared
  // before `guard` and so outlives it: the mutex is unlocked before its last reference can go.
  const auto held = command_locks().of(command);
  std::lock_guard guard(*held);
  const auto [registry, entry] = service(manager, row);
  Json job = load(manager, row, command);
  if (action == "generate") return generate(manager, broker, row, args, registry, std::move(job), command);
  return status(manager, row, registry, entry, std::move(job));
}

Json listing(hub::AgentSessions& manager, const std::string& project, const std::string& offset,
             const std::string& agent) {
  std::size_t read = 0;
  const std::string given = offset.empty() ? "0" : offset;
  const std::int64_t number = std::stoll(given, &read);
  // `stoll` stops at the first character it cannot use: for "12x" it reads 2 of 3 characters, so
  // the offset is refused. "-5" is read whole and becomes 0 below.
  if (read != given.size()) throw UserError("Use a whole number offset.");
  const std::int64_t skip = std::max<std::int64_t>(0, number);
  std::vector<sqlite::Row> rows;
  Json links;
  manager.db([&](sqlite::Connection& c) {
    setup(c);
    // One row more than a page is read: the 25th is not shown and only tells that another page
    // exists.
    rows = agent.empty()
               ? c.query("SELECT agent,session_id,message_id,body FROM tamsoric_media WHERE project=? "
                         "ORDER BY rowid DESC LIMIT 25 OFFSET ?",
                         {project, skip})
               : c.query("SELECT agent,session_id,message_id,body FROM tamsoric_media WHERE project=? AND agent=? "
                         "ORDER BY rowid DESC LIMIT 25 OFFSET ?",
                         {project, agent, skip});
    Json messages = Json::array();
    for (std::size_t i = 0; i < rows.size() && i < 24; ++i)
      if (!rows[i].text("message_id").empty()) messages.push_back(rows[i].text("message_id"));
    links = message_links(c, project, messages);
  });
  // Runs are looked up in the runner's store, after the manager's database callback has returned.
  const Json runs = run_links(manager.runner, links);
  Json images = Json::array();
  for (std::size_t i = 0; i < rows.size() && i < 24; ++i) {
    Json entry = public_view(platform::parse_json(rows[i].text("body")));
    const auto message = rows[i].optional_text("message_id");
    entry["agentId"] = rows[i].text("agent");
    entry["sessionId"] = rows[i].text("session_id");
    entry["messageId"] = message ? Json(*message) : Json();
    Json conversation;
    // Both links must be present. A job without a message, a request without a run or a run that
    // was not found leaves the value null.
    if (message && links.contains(*message) && runs.contains(links[*message].get<std::string>()))
      conversation = runs[links[*message].get<std::string>()];
    entry["conversationMessageId"] = conversation;
    images.push_back(std::move(entry));
  }
  // With offset 24, a full read of 25 rows gives nextOffset 48; 24 rows or fewer give null, which
  // ends the paging.
  return Json{{"images", images}, {"nextOffset", rows.size() > 24 ? Json(skip + 24) : Json()}};
}

Json pixels(hub::AgentSessions& manager, const std::string& project, const std::string& identifier) {
  const std::string id = platform::uuid::canonical(identifier);
  const auto bodies = manager.db([&](sqlite::Connection& c) {
    setup(c);
    return c.query("SELECT body FROM tamsoric_media WHERE project=?", {project});
  });
  bool listed = false;
  for (const auto& row : bodies) {
    const Json job = platform::parse_json(row.text("body"));
    // All jobs of the project are searched, whichever agent or session made them.
    for (const auto& image : job.value("images", Json::array())) listed = listed || image.value("id", Json()) == id;
  }
  // The id must appear in a media job before the library is asked, so this call serves recorded
  // pictures only and not every image document of the project.
  if (!listed) throw UserError("This generated image is not in the selected project.");
  return tamsoric_image_document::read(project, id, {})["tamsoricImage"];
}

}  // namespace quorvel::providers::tamsoric_media
