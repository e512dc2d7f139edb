#include "shared/preview_server.h"

#include "entry/preview_origins.h"
#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/text.h"
#include "platform/uuid.h"
#include "service/connected_project.h"
#include "service/project_files.h"
#include "service/runner.h"
#include "service/store.h"

namespace quorvel::shared {

namespace fs = std::filesystem;
namespace http = platform::http;
namespace files = platform::files;

namespace {

const char* const FOREIGN = "This preview belongs to a different project or review. Open it from Quorvel.";
const char* const MIDDLE_DOT = "\xC2\xB7";

// An answer without a body: a redirect.
http::Response moved(int status) {
  http::Response response;
  response.status = status;
  return response;
}

http::Response answer(int status, const std::string& type, std::string body) {
  http::Response response = moved(status);
  response.headers.add("Content-Type", type);
  // The length has to be read before the body is moved into the response on the next line.
  response.headers.add("Content-Length", std::to_string(body.size()));
  response.body = std::move(body);
  return response;
}

http::Response served(const std::string& name, std::string body) {
  return answer(200, http::content_type(name), std::move(body));
}

// The path arrives decoded, so it is encoded again for the link: a quote or "&" in a file name
// would otherwise end the attribute or the query value. storage_switch reads it back as `path`.
std::string legacy_banner(const std::string& path) {
  return std::string("<aside style=\"position:fixed;bottom:0;left:0;right:0;z-index:2147483647;padding:10px;"
                     "background:#fff4cf;color:#302800;font:14px sans-serif\">Previous browser data ") +
         MIDDLE_DOT +
         " this older storage was shared by previews. Nothing has been moved or deleted. "
         "<a href=\"/preview-storage/isolated?path=" +
         http::percent_encode(path) + "\">Return to isolated project</a></aside>";
}

std::string review_banner() {
  return std::string("<div style=\"position:fixed;right:8px;bottom:32px;z-index:999;background:#fff4cf;"
                     "color:#3e3412;padding:8px;font:12px sans-serif;border-radius:6px\">REVIEW COPY ") +
         MIDDLE_DOT + " Try the app here. Changes are not yet saved to your project folder.</div>";
}

// The banner goes in front of each literal "</body>", so a page without that exact text is
// returned unchanged.
std::string with_review_banner(const std::string& page) {
  return platform::text::replace_all(page, "</body>", review_banner() + "</body>");
}

// The connected folder; a configuration without a folder text counts as no project,
// since every origin decision needs one.
std::optional<std::string> project_path(const std::optional<Json>& config) {
  if (!config || !config->is_object()) return std::nullopt;
  const Json path = config->value("path", Json());
  if (!path.is_string() || path.get_ref<const std::string&>().empty()) return std::nullopt;
  return path.get<std::string>();
}

// Joins the segments from index `from` on: {"project", "css", "app.css"} with 1 gives
// "css/app.css". A start past the end gives an empty name.
std::string joined(const std::vector<std::string>& bits, std::size_t from) {
  std::string name;
  for (std::size_t i = from; i < bits.size(); ++i) name += (i > from ? "/" : "") + bits[i];
  return name;
}

}  // namespace

// Looks up "/built/<id>/css/app.css" as the file "css/app.css" of that build. The check is a
// chain: the manifest holds the hash of static-preview.json, which in turn holds the hash of each
// file. A broken link throws, and built turns the refusal into a 404.
PreviewFile preview_file(service::Runner& runner, std::string_view path) {
  const auto parts = entry::path_segments(path);
  if (parts.size() < 3 || parts[0] != "built") throw UserError("Unknown build preview.");
  const std::string rid = platform::uuid::canonical(parts[1]);
  std::string name = parts[2];
  for (std::size_t i = 3; i < parts.size(); ++i) name += "/" + parts[i];
  service::relative(name);

  const fs::path folder = service::folder_for(runner, rid);
  const Json manifest = platform::read_json_file(folder / "manifest.json");
  const Json expected = manifest.is_object() ? manifest.value("previewSHA256", Json()) : Json();
  // The list is hashed before it is parsed, so an altered list is refused before any name in it is
  // used.
  if (!expected.is_string() || platform::crypto::file_sha256_hex(folder / "static-preview.json") != expected)
    throw UserError("Preview evidence changed.");
  const Json evidence = platform::read_json_file(folder / "static-preview.json");
  if (!evidence.is_object() || !evidence.contains("files")) throw NotFound("'files'");
  const Json& listed = evidence["files"];
  if (!listed.is_object() || !listed.contains(name) || !listed[name].is_string())
    throw UserError("Preview file unavailable.");

  // The name must stay inside the static-preview folder and must not be a link, because the read
  // below would follow one to content elsewhere.
  const fs::path file = folder / "static-preview" / name;
  if (!files::within(file, folder / "static-preview") || files::is_link(file)) throw UserError("Preview file changed.");
  // Never opened when it is a pipe or device: such an entry cannot hold what was frozen.
  auto bytes = files::read_regular_file(file);
  // The hash is taken over the very bytes that are returned, so a change on disk after the read
  // cannot reach the reply.
  if (!bytes || platform::crypto::sha256_hex(*bytes) != listed[name]) throw UserError("Preview file changed.");
  return {std::move(*bytes), platform::http::content_type(name)};
}

Preview::Preview(service::Runner& runner, fs::path production, int port)
    : runner_(runner), production_(std::move(production)), port_(port) {}

http::Response Preview::operator()(http::Request& request) const {
  if (request.method == "POST") return http::error_page(403, "Preview only. Open the main world to manage tasks.");
  // No file is named with a control character; a NUL would even cut the name short
  // for the system, past the suffix checks.
  if (http::has_control_character(request.path)) return http::error_page(404);
  if (request.method == "HEAD") return http::serve_file(request, production_);
  return do_GET(request);
}

http::Response Preview::do_GET(const http::Request& request) const {
  // Routes are matched on the decoded text, while redirects and the interface files use the
  // request's raw target and path.
  const std::string path = files::utf8_replace_invalid(http::percent_decode(request.path));
  const bool storage_route = path.starts_with("/preview-storage/");
  std::optional<Json> config;
  // The configuration is read only for routes that need it. "/project" without a trailing slash
  // does not count as one, so it has no project and project_file answers 404.
  if (path.starts_with("/project/") || storage_route) config = service::saved_configuration(runner_);
  const auto project = project_path(config);
  const auto host = request.headers.get("Host");
  const std::string port = std::to_string(port_);
  const bool local_origin = host && (*host == "127.0.0.1:" + port || *host == "localhost:" + port);
  // Answered before the origin decision, because storage_switch makes its own check and has to
  // work from the local address.
  if (storage_route) return storage_switch(request, path, project, local_origin);

  const bool legacy = local_origin && path.starts_with("/project/") &&
                      entry::legacy_storage_allowed(request.headers.get("Cookie"), project);
  auto decision = entry::origin_action(host, port_, path, project);
  // The legacy cookie overrides the decision, so a project page may stay on the plain local
  // address and see the older browser data there.
  if (legacy) decision = {"allow", std::nullopt};
  if (decision.action == "reject") return http::error_page(403, FOREIGN);
  if (decision.action == "redirect") {
    http::Response response = moved(307);
    // The raw target is appended so that the encoded path and the query survive the redirect. The
    // decision's target must therefore be an origin alone, without a path.
    response.headers.add("Location", *decision.target + request.target);
    response.headers.add("Content-Length", "0");
    return response;
  }
  if (path == "/api/state") return state();
  if (path.starts_with("/built/")) return built(path);
  const auto bits = entry::path_segments(path);
  // The first segment is read without a size check, so path_segments must return at least one
  // entry, even for "/".
  if (bits[0] == "project") return project_file(bits, path, project, legacy);
  if (platform::uuid::valid(bits[0])) return review_file(bits);
  return interface_file(request, path);
}

// Switches between shared and isolated browser storage, then sends the browser back to the project
// page named in `path`.
http::Response Preview::storage_switch(const http::Request& request, const std::string& path,
                                       const std::optional<std::string>& project_path, bool local_origin) const {
  const std::string target = http::query_value(request.query, "path").value_or("");
  const bool known = path == "/preview-storage/legacy" || path == "/preview-storage/isolated";
  // The target ends up in the Location header, so line breaks are refused and it must begin with
  // "/project/", which keeps the redirect on project pages. A missing `path` becomes empty text
  // and fails the same test.
  if (!local_origin || !project_path || !known || !target.starts_with("/project/") ||
      target.find_first_of("\r\n\\") != std::string::npos)
    return http::error_page(400);
  const bool legacy = path.ends_with("/legacy");
  const std::string host = *entry::scope_host("/project/", project_path);
  http::Response response = moved(303);
  // The legacy choice stores the project's host name for 3600 seconds, one hour. The isolated
  // choice sends an empty value with Max-Age 0, which makes the browser delete the cookie.
  response.headers.add("Set-Cookie", "quorvel_legacy_preview=" + (legacy ? host : "") +
                                         "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" + (legacy ? "3600" : "0"));
  // Legacy keeps a relative address and so stays on the local origin; isolated names the project's
  // own host, where the browser keeps separate storage.
  response.headers.add("Location", legacy ? target : "http://" + host + ":" + std::to_string(port_) + target);
  response.headers.add("Content-Length", "0");
  return response;
}

// The two fields are set on a local copy of the snapshot, so the store keeps its own values.
http::Response Preview::state() const {
  Json snapshot = runner_.store.snapshot();
  snapshot["harnessConnected"] = false;
  snapshot["readOnly"] = true;
  return answer(200, "application/json", platform::json_text(snapshot));
}

// These four kinds of failure give the same 404, so the reply does not tell which check failed.
// Other exceptions pass through to the caller.
http::Response Preview::built(const std::string& path) const {
  try {
    auto file = preview_file(runner_, path);
    return answer(200, file.type, std::move(file.bytes));
  } catch (const UserError&) {
  } catch (const NotFound&) {
  } catch (const FolderUnavailable&) {
  } catch (const fs::filesystem_error&) {
  }
  return http::error_page(404);
}

http::Response Preview::project_file(const std::vector<std::string>& bits, const std::string& path,
                                     const std::optional<std::string>& project, bool legacy) const {
  if (!project) return http::error_page(404);
  const std::string name = joined(bits, 1);
  const auto sources = service::inventory(*project);
  const Json assets = service::resources(*project);
  // A name must be listed as a source or a resource and also have a suffix meant for output, so a
  // listed file of another type is still a 404.
  if ((!sources.contains(name) && !assets.contains(name)) || !service::OUTPUT.contains(service::suffix(name)))
    return http::error_page(404);
  fs::path file;
  try {
    file = service::safe_target(*project, name);
  } catch (const UserError&) {
    return http::error_page(404);
  }
  std::string body = files::read_file(file);
  // The banner is added to the bytes in memory, not to the file, and before served computes the
  // length.
  if (legacy && service::suffix(name) == ".html") body += legacy_banner(path);
  return served(name, std::move(body));
}

http::Response Preview::review_file(const std::vector<std::string>& bits) const {
  // Hidden parts are refused like "." and "..": a candidate's dot files are never output.
  for (std::size_t i = 1; i < bits.size(); ++i)
    if (!bits[i].empty() && bits[i].front() == '.') return http::error_page(404);
  // An id with no file name after it ends here, before a review folder is looked up.
  if (bits.size() < 2 || !service::OUTPUT.contains(service::suffix(bits.back()))) return http::error_page(404);
  const fs::path candidate = service::folder_for(runner_, platform::uuid::canonical(bits[0])) / "candidate";
  const fs::path file = candidate / joined(bits, 1);
  std::error_code error;
  // The error_code form reports a path that cannot be examined as false instead of throwing, so it
  // becomes a 404 as well.
  if (!files::within(file, candidate) || !fs::is_regular_file(file, error)) return http::error_page(404);
  std::string body = files::read_file(file);
  const std::string name = file.filename().string();
  if (name.ends_with(".html") && service::suffix(name) == ".html") body = with_review_banner(body);
  return served(name, std::move(body));
}

http::Response Preview::interface_file(const http::Request& request, const std::string& path) const {
  // do_GET has already answered "/api/state", so other "/api/" paths are refused here and not
  // looked up as files.
  if (path.starts_with("/api/") || !files::within(http::translate_path(production_, request.path), production_))
    return http::error_page(404);
  return http::serve_file(request, production_);
}

http::ServerOptions preview_options() {
  http::ServerOptions options;
  // no-store makes a reload fetch the current file after an edit, and nosniff holds the browser to
  // the declared content type.
  options.closing_headers = {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}};
  // Previews are files read from disk: a few threads answer them all.
  options.io_threads = 1;
  // Up to four requests can run in one Preview at the same time, so its methods must not keep
  // unguarded state between calls.
  options.handler_threads = 4;
  return options;
}

std::unique_ptr<http::Server> start_preview_server(service::Runner& runner, const fs::path& production, int port) {
  runner.preview_port = port;
  // The handler is made once the socket is bound, so that it knows the port it got
  // (port 0 asks the system for a free one); nothing is served before start().
  auto preview = std::make_shared<std::unique_ptr<Preview>>();
  // The lambda shares ownership of the holder, so the Preview lives as long as the handler. It
  // dereferences the holder unchecked, which is why the Preview must be in place before start().
  auto server = std::make_unique<http::Server>(
      "127.0.0.1", port, [preview](http::Request& request) { return (**preview)(request); }, preview_options());
  // Replaces the requested port with the bound one; when 0 was asked for, this is the first real
  // number the runner gets.
  runner.preview_port = server->port();
  *preview = std::make_unique<Preview>(runner, production, server->port());
  server->start();
  return server;
}

}  // namespace quorvel::shared
