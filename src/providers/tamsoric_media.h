#pragma once
// Concept images: media jobs kept per command id in agent-sessions.sqlite3, the agent
// tool `generate_image` that asks the owner-approved image service for pictures and
// stores each finished one as a library document, and the owner's listing and pixels.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "platform/sqlite.h"

namespace quorvel::hub {
class AgentSessions;
}
namespace quorvel::shared {
struct Hub;
}

namespace quorvel::providers::tamsoric_media {

// The image service's generation path, and its API host: a constant of the build, so
// no setting can point the service's requests or its status addresses elsewhere.
inline constexpr const char* MODEL = "/higgsfield-ai/soul/v2/standard";
inline constexpr const char* IMAGE_SERVICE_HOST = "platform.higgsfield.ai";
inline constexpr const char* SERVICE_ID = "higgsfield";
// The largest picture, and the largest library total once a picture is added, in bytes.
inline constexpr std::size_t MAX_IMAGE = 4194304;
inline constexpr std::size_t MAX_PROJECT = 134217728;
inline constexpr int JOBS_PER_TURN = 4;

// --- Media job records ---

// Creates `tamsoric_media` when missing, inside the caller's transaction.
void setup(platform::sqlite::Connection& db);
// Inserts job `job` for session `row` ({id, project, agent, active_message}) or replaces
// the body of its command id; the row's identity stays that of the first save.
void save(hub::AgentSessions& manager, const Json& row, const Json& job);
// The job of `command`, or null; UserError when it belongs to another agent or project.
Json load(hub::AgentSessions& manager, const Json& row, const std::string& command);
// The count of jobs saved in the session's current turn (its id and active message).
std::int64_t turn_jobs(platform::sqlite::Connection& db, const Json& row);
// The jobs saved in the session's current turn, oldest first.
std::vector<Json> turn(hub::AgentSessions& manager, const Json& row);
// What agents and the owner see of a job, in a fixed key order.
Json public_view(const Json& job);
// The id of the library document holding picture `position` (from 0) of job `command`,
// and its file name for extension `extension`.
std::string image_id(const std::string& command, std::size_t position);
std::string image_name(const std::string& command, std::size_t position, const std::string& extension);
// The sum of the stored originals of the project's library, in bytes.
std::size_t library_total(const std::string& project);

// --- The image service ---

// The registry and the project's image service entry usable by the row's agent.
std::pair<Json, Json> service(hub::AgentSessions& manager, const Json& row);
// The JSON object answered in a confirmed broker receipt.
Json parse_receipt(const Json& receipt);
// One finished picture from `url`: public addresses only, pinned TLS, at most
// MAX_IMAGE bytes, PNG, JPEG or WebP; its bytes and extension.
std::pair<std::string, std::string> fetch_image(const std::string& url);

// --- The agent tool and the owner's reads ---

// The tool `generate_image` ({action, commandId, prompt}) of session `row`; `broker`
// reaches the owner-approved integration requests.
Json tool(hub::AgentSessions& manager, shared::Hub& broker, const Json& row, const Json& args);
// One page of 24 of the project's jobs, newest first, of agent `agent` when not empty.
Json listing(hub::AgentSessions& manager, const std::string& project, const std::string& offset,
             const std::string& agent);
// The image content of picture `identifier` of a job of the project.
Json pixels(hub::AgentSessions& manager, const std::string& project, const std::string& identifier);

}  // namespace quorvel::providers::tamsoric_media
