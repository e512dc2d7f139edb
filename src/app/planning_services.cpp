// What chief planning asks of the floors above the team registry, filled with the real
// folder side, agent sessions, task queue, read models and provider settings.
#include "app/routes.h"
#include "app/session_stack.h"
#include "hub/tamsoric_context.h"
#include "project/project_jobs.h"
#include "project/project_profiles.h"
#include "providers/provider_catalog.h"
#include "providers/provider_settings.h"
#include "work/local_alpha.h"
#include "workers/founder_delivery.h"

namespace quorvel::app {

namespace orchestrator = team::orchestrator;

namespace {

// Runs `step` with the pipeline's cancellation told in chief planning's own kind.
template <class Step>
auto as_planning(Step&& step) {
  // The two Cancelled types are separate, so a caller that catches only the orchestrator's would
  // miss the pipeline's. Other exceptions pass through unchanged, and a step that returns nothing
  // works too.
  try {
    return step();
  } catch (const project::Cancelled&) {
    throw orchestrator::Cancelled();
  }
}

}  // namespace

// `sessions` may be null, and the two pointers taken from it are then null together. The callbacks
// copy these pointers, not the objects behind them, so the returned Services must not be used
// after the session stack is gone.
orchestrator::Services planning_services(SessionStack* sessions) {
  work::StructuredRequests* requests = sessions ? &sessions->structured : nullptr;
  hub::AgentSessions* manager = sessions ? &sessions->hub : nullptr;
  orchestrator::Services services;
  services.configuration = [](Runner& runner) { return project::configuration(runner); };
  services.planning_context = [](const Json& body) { return hub::tamsoric_context::read(body); };
  services.capabilities = [] { return hub::tamsoric_context::capabilities(); };
  services.readable_title = [](const std::string& text) { return workers::readable_title(text); };
  // `requests` is passed on even when it is null; this callback makes no test of its own.
  services.ask = [requests](Runner& runner, const std::string& rid, const std::string& prompt, const Json& schema) {
    return as_planning([&] { return project::ask(runner, requests, rid, "god", prompt, schema); });
  };
  // Nothing is returned: a cancelled request shows itself as an exception, translated on the way
  // out.
  services.cancelled = [](Runner& runner, const std::string& rid) {
    as_planning([&] { project::cancelled(runner, rid); });
  };
  services.missions = [](Runner& runner) { return work::missions(runner); };
  services.persist = [](Runner& runner, const Json& values) { work::persist(runner, values); };
  services.item_data = [](const Json& body) { return work::item_data(body); };
  services.normalize = [](const Json& workflow) { return project::normalize(workflow); };
  // There are three answers. Without a session stack the result is empty, meaning unknown rather
  // than stopped. Otherwise both records must agree: a "reporting" request whose session is
  // "working" gives true, while a "running" request whose session has any other status gives
  // false.
  services.running = [requests, manager](const std::string& request_id) -> std::optional<bool> {
    // Testing `requests` also covers `manager`, because both come from the same stack.
    if (!requests) return std::nullopt;
    const Json request = requests->get(request_id);
    const Json session = manager->session(platform::text_member(request, "session_id"));
    const std::string status = platform::text_member(request, "status");
    return (status == "running" || status == "reporting") && platform::text_member(session, "status") == "working";
  };
  services.activity = [](Runner& runner, const Json& progress) { return workers::operation_activity(runner, progress); };
  services.provider = [](Runner& runner) {
    const Json settings = providers::read(runner);
    const std::string provider = platform::text_member(settings, "provider");
    const auto entry = providers::entry(provider);
    // The provider's own id stands in for the label when the catalogue has no such entry, or when
    // the entry carries no label, so the answer has a label member in each case.
    return Json{{"label", entry ? entry->value("label", Json(provider)) : Json(provider)},
                {"model", platform::text_member(settings, "model")}};
  };
  return services;
}

}  // namespace quorvel::app
