// Codex's own image tool in a Codex session: its calls are checked before they run, an
// allowed call gets a media job, and the pictures that come back in its PostToolUse
// event become library documents while the event that the service keeps carries only a
// receipt. The ids follow from the provider's session and tool use, so a repeated
// capture stores nothing twice.
#include "providers/tamsoric_native_images.h"

#include <filesystem>

#include "hub/agent_sessions.h"
#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/unicode.h"
#include "platform/uuid.h"
#include "providers/codex_account.h"
#include "providers/tamsoric_image_document.h"
#include "providers/tamsoric_media.h"
#include "vault/knowledge_library.h"
#include "vault/project_vault.h"

namespace quorvel::providers::tamsoric_native_images {

namespace {

namespace fs = std::filesystem;
namespace sqlite = platform::sqlite;
using platform::text_member;

constexpr const char* TOOL = "image_genimagegen";
constexpr const char* NO_IDENTITY = "The provider image call has no valid identity.";
constexpr const char* OUTSIDE = "Use an image in this agent workspace or its own generated-image folder, up to 4 MB.";
constexpr const char* RECEIVED = "Native image response received; see the scoped media receipt.";
constexpr const char* FULL = "Project reference storage is full.";
constexpr const char* NO_IMAGE = "Codex did not return an image for this call. No automatic regeneration was attempted.";
// The longest data URL of a picture of MAX_IMAGE bytes, prefix included.
constexpr std::size_t MAX_URL = tamsoric_media::MAX_IMAGE * 4 / 3 + 128;

Json receipt(const std::string& text) { return Json::array({{{"type", "input_text"}, {"text", text}}}); }

Json input_of(const Json& event) {
  auto input = event.find("tool_input");
  return input == event.end() || input->is_null() ? Json::object() : *input;
}

// The provider session's id, canonical; checked before the tool use id.
std::string provider_session(const Json& event) {
  const auto id = event.find("session_id");
  if (id == event.end() || !id->is_string()) throw UserError(NO_IDENTITY);
  return platform::uuid::canonical(id->get<std::string>());
}

void arguments(const Json& input) {
  if (!input.is_object()) throw UserError("Unsupported native image arguments.");
  for (const auto& [key, value] : input.items())
    if (key != "prompt" && key != "referenced_image_paths" && key != "num_last_images_to_include" &&
        key != "transparent_background")
      throw UserError("Unsupported native image arguments.");
  const Json prompt = input.value("prompt", Json());
  const auto length = prompt.is_string() ? platform::unicode::length(platform::unicode::trim(prompt.get<std::string>())) : 0;
  if (length < 3 || length > 4000) throw UserError("Use an image prompt between 3 and 4,000 characters.");
  Json references = input.value("referenced_image_paths", Json());
  if (!platform::truthy(references)) references = Json::array();
  if (!references.is_array() || references.size() > 5) throw UserError("Use at most five image references.");
  const Json recent = input.value("num_last_images_to_include", Json());
  if (!references.empty() && platform::truthy(recent)) throw UserError("Use saved paths or recent images, not both.");
  if (!recent.is_null() && (!recent.is_number_integer() || recent.get<std::int64_t>() < 1 || recent.get<std::int64_t>() > 5))
    throw UserError("Choose one to five recent images.");
}

// True when `path` lies inside `root` with no component below it that begins with ".".
bool within(const fs::path& path, const fs::path& root) {
  auto part = path.begin();
  for (const auto& root_part : root) {
    if (root_part.empty()) continue;
    if (part == path.end() || *part != root_part) return false;
    ++part;
  }
  for (; part != path.end(); ++part)
    if (part->string().starts_with(".")) return false;
  return true;
}

void references(service::Runner& runner, const Json& row, const Json& event, const Json& input) {
  std::error_code missing;
  const fs::path workspace = fs::weakly_canonical(text_member(row, "workspace"), missing);
  const fs::path generated = codex_account::home(runner) / "generated_images" / provider_session(event);
  Json listed = input.value("referenced_image_paths", Json());
  if (!platform::truthy(listed)) return;
  for (const auto& reference : listed) {
    if (!reference.is_string()) throw UserError("Invalid reference image path.");
    const fs::path given = reference.get<std::string>();
    const fs::path path = fs::canonical(given.is_absolute() ? given : workspace / given);
    auto suffix = platform::unicode::lower(path.extension().string());
    const bool kind = suffix == ".png" || suffix == ".jpg" || suffix == ".jpeg" || suffix == ".webp";
    if (!kind || !(within(path, workspace) || within(path, generated)) || !fs::is_regular_file(path) ||
        fs::file_size(path) > tamsoric_media::MAX_IMAGE)
      throw UserError(OUTSIDE);
  }
}

std::string checked_reason(hub::AgentSessions& manager, const Json& row, const Json& event) {
  const std::string command_id = command(event);
  const Json input = input_of(event);
  arguments(input);
  references(manager.runner, row, event, input);
  bool started_before = false;
  std::int64_t jobs = 0;
  manager.db([&](sqlite::Connection& c) {
    tamsoric_media::setup(c);
    started_before = c.query_one("SELECT command_id FROM tamsoric_media WHERE command_id=?", {command_id}).has_value();
    jobs = tamsoric_media::turn_jobs(c, row);
  });
  if (started_before) return "This image call already started. Inspect its result instead of repeating it.";
  if (jobs >= tamsoric_media::JOBS_PER_TURN) return "Generate up to four concept images per turn.";
  if (tamsoric_media::library_total(text_member(row, "project")) >= tamsoric_media::MAX_PROJECT) return FULL;
  return "";
}

// The pixels of one data URL, checked against its declared type; and its encoded text.
std::pair<std::string, std::string> decoded(const Json& value) {
  if (!value.is_string() || value.get_ref<const std::string&>().size() > MAX_URL)
    throw UserError("Generated image exceeds the 4 MB limit.");
  const auto& url = value.get_ref<const std::string&>();
  const auto comma = url.find(',');
  if (comma == std::string::npos) throw UserError("The provider image is not a data URL.");
  const std::string prefix = url.substr(0, comma);
  const std::string extension = prefix == "data:image/png;base64"    ? ".png"
                                : prefix == "data:image/jpeg;base64" ? ".jpg"
                                : prefix == "data:image/webp;base64" ? ".webp"
                                                                     : "";
  if (extension.empty()) throw UserError("Unsupported provider image type.");
  std::string encoded = url.substr(comma + 1);
  const std::string bytes = platform::crypto::base64_decode_strict(encoded);
  if (tamsoric_image_document::picture_type(bytes) != extension || bytes.empty() ||
      bytes.size() > tamsoric_media::MAX_IMAGE)
    throw UserError("The provider returned invalid image pixels.");
  return {bytes, std::move(encoded)};
}

// Stores every accepted picture not yet in the job, each saved in the job at once.
void capture(hub::AgentSessions& manager, const Json& row, const Json& outputs, Json& job) {
  Json accepted = Json::array();
  for (const auto& output : outputs)
    if (output.is_object() && output.value("type", Json()) == "input_image") accepted.push_back(output);
  if (accepted.empty() || accepted.size() > 4) throw UserError("The provider did not return supported image pixels.");
  const std::string project = text_member(row, "project");
  const std::string command_id = job["commandId"];
  std::size_t total = tamsoric_media::library_total(project);
  for (std::size_t index = 0; index < accepted.size(); ++index) {
    const std::string id = tamsoric_media::image_id(command_id, index);
    bool kept = false;
    for (const auto& image : job["images"]) kept = kept || image.value("id", Json()) == id;
    if (kept) continue;
    auto [bytes, encoded] = decoded(accepted[index].value("image_url", Json("")));
    auto stored = vault::database(project, [&](sqlite::Connection& c) {
      vault::knowledge_library::setup(c);
      return c.query_one("SELECT name,original FROM knowledge_documents WHERE id=?", {id});
    });
    std::string name;
    if (stored) {
      if (stored->is_null("original")) throw UserError("This document was removed.");
      name = stored->text("name");
      bytes = stored->text("original");
    } else {
      if (total + bytes.size() > tamsoric_media::MAX_PROJECT) throw UserError(FULL);
      name = tamsoric_media::image_name(command_id, index, tamsoric_image_document::picture_type(bytes));
      vault::knowledge_library::ingest(project, Json{{"commandId", id},
                                                     {"name", name},
                                                     {"title", name},
                                                     {"caption", job["prompt"]},
                                                     {"tags", Json::array({"generated", "codex"})},
                                                     {"scope", "project"},
                                                     {"scopeKey", ""},
                                                     {"data", encoded}});
      total += bytes.size();
    }
    job["images"].push_back(
        Json{{"id", id}, {"name", name}, {"bytes", bytes.size()}, {"sha256", platform::crypto::sha256_hex(bytes)}});
    tamsoric_media::save(manager, row, job);
  }
}

}  // namespace

bool native(const Json& row, const std::string& tool) {
  if (tool != TOOL) return false;
  const auto text = text_member(row, "provider_profile");
  const Json profile = platform::parse_json(text.empty() ? "{}" : text);
  return profile.is_object() && profile.value("provider", Json()) == "codex";
}

std::string command(const Json& event) {
  const std::string session = provider_session(event);
  const auto use = event.find("tool_use_id");
  if (use == event.end() || !use->is_string() || use->get_ref<const std::string&>().empty() ||
      platform::unicode::length(use->get<std::string>()) > 160)
    throw UserError(NO_IDENTITY);
  return platform::uuid::v5(session, "tamsoric-native-image:" + use->get<std::string>());
}

std::optional<std::string> reason(hub::AgentSessions& manager, const Json& row, const Json& event) {
  std::string refusal;
  try {
    refusal = checked_reason(manager, row, event);
  } catch (const Failure& refused) {
    refusal = refused.what();
  } catch (const fs::filesystem_error& failure) {
    refusal = failure.code().message() + ": " + failure.path1().string();
  } catch (const Json::exception& failure) {
    refusal = std::string("The provider image call has a value of the wrong kind: ") + failure.what();
  }
  if (refusal.empty()) return std::nullopt;
  return refusal;
}

void started(hub::AgentSessions& manager, const Json& row, const Json& event) {
  const Json input = input_of(event);
  tamsoric_media::save(manager, row,
                       Json{{"commandId", command(event)},
                            {"status", "generating"},
                            {"created", vault::now()},
                            {"prompt", platform::unicode::trim(text_member(input, "prompt"))},
                            {"images", Json::array()},
                            {"provider", "codex-native"},
                            {"detail", "Codex is generating a project reference image using the connected account."}});
}

Json completed(hub::AgentSessions& manager, const Json& row, const Json& event) {
  Json copy = event;
  const auto given = event.find("tool_response");
  const Json outputs = given != event.end() && given->is_array() ? *given : Json::array();
  copy["tool_response"] = receipt(RECEIVED);
  Json job;
  try {
    job = tamsoric_media::load(manager, row, command(event));
    if (job.is_null()) throw UserError("No matching authorized image call was recorded.");
    if (job.value("status", Json()) == "completed") return copy;
    capture(manager, row, outputs, job);
    job["status"] = "completed";
    job["detail"] =
        "Generated with Codex and saved in this agent\u2019s chat. This is a reference image; the design has not been "
        "approved.";
    tamsoric_media::save(manager, row, job);
    copy["tool_response"] = receipt(platform::json_text(tamsoric_media::public_view(job), platform::Style::compact()));
    return copy;
  } catch (const std::exception& failure) {
    // Capture failures only; a database fault passes on with the job as last saved.
    const bool capture_failure = dynamic_cast<const Failure*>(&failure) || dynamic_cast<const Json::exception*>(&failure) ||
                                 dynamic_cast<const fs::filesystem_error*>(&failure);
    if (!capture_failure) throw;
    if (job.is_object()) {
      job["status"] = "save_failed";
      job["detail"] =
          "The native image could not be attached. The provider original is retained; do not generate another copy "
          "automatically.";
      tamsoric_media::save(manager, row, job);
    }
    copy["tool_response"] = receipt(std::string("Native image attachment failed: ") + failure.what());
    return copy;
  }
}

void ended(hub::AgentSessions& manager, const Json& row) {
  if (!native(row, TOOL)) return;
  for (auto job : tamsoric_media::turn(manager, row))
    if (job.value("provider", Json()) == "codex-native" && job.value("status", Json()) == "generating") {
      job["status"] = "failed";
      job["detail"] = NO_IMAGE;
      tamsoric_media::save(manager, row, job);
    }
}

}  // namespace quorvel::providers::tamsoric_native_images
