#pragma once
// Webhooks (see webhook_fixture.h) with the read-only GitHub intake: the fake `gh` first
// on PATH, the owner's intake commands on the test project, and GitHub deliveries signed
// as GitHub signs them.
#include <string>

#include "automation/github_intake.h"
#include "automation/github_webhooks.h"
#include "automation/webhook_fixture.h"
#include "support/fake_gh.h"

namespace quorvel::testing {

inline constexpr const char* REPO = "example-org/widget";

class GitHub : public Webhooks {
 protected:
  automation::github_intake::Goals goals() {
    return {stack().goals.lock,
            [this](const std::string& path, const Json& body) { return stack().goals.action(path, body); }};
  }
  Json intake(const Json& body) { return automation::github_intake::action(automation(), goals(), project(), body); }
  std::string intake_refused(const Json& body) {
    return refusal([&] { intake(body); });
  }
  long long selected_version() {
    return hub().db([&](Connection& c) { return automation::github_intake::config(c, project()); })["version"];
  }
  // Selects `repo` with the version the owner saw.
  Json select(const std::string& repo = REPO) {
    return intake({{"action", "configure"}, {"repository", repo}, {"version", selected_version()}});
  }
  // Serves and refreshes page `page` of `kind` holding `entries`.
  Json refreshed(const Json& entries, const std::string& kind = "issues", long long page = 1) {
    gh_.page(FakeGh::route(REPO, kind, page), entries);
    return intake({{"action", "refresh"}, {"kind", kind}, {"page", page}});
  }
  Json bound_endpoint(const std::string& signal = "ticket") {
    return intake({{"action", "create-github-webhook"}, {"version", selected_version()}, {"signal", signal}});
  }

  static std::string signature(const std::string& secret, const std::string& raw) {
    return "sha256=" + platform::crypto::hmac_sha256_hex(secret, raw);
  }
  // A delivery of `event` signed with `made`'s key unless `signed_as` is given.
  Json deliver(const Json& made, const std::string& event, const std::string& raw, const std::string& delivery,
               const std::string& signed_as = "") {
    platform::http::Headers headers;
    headers.add("X-Hub-Signature-256", signed_as.empty() ? signature(made["secret"], raw) : signed_as);
    headers.add("X-GitHub-Event", event);
    headers.add("X-GitHub-Delivery", delivery);
    return automation::github_webhooks::receive(automation(), made["id"], headers, raw);
  }
  // The body of an "issues" delivery about issue `number` of `repo`.
  static std::string issue_delivery(long long number, const std::string& action = "opened",
                                    const std::string& repo = REPO) {
    return platform::json_text(Json{{"action", action},
                                    {"issue", FakeGh::issue(number)},
                                    {"repository", {{"full_name", repo}, {"private", false}}}});
  }

  FakeGh gh_{folder_.path()};
};

}  // namespace quorvel::testing
