// The webhook store's set-up, the owner's endpoint fields, routing under the frozen
// signal, and recovery that a poisoned event never holds up.
#include <gmock/gmock.h>

#include "automation/event_inputs.h"
#include "automation/webhook_fixture.h"

namespace quorvel::testing {
namespace {

namespace webhooks = automation::automation_webhooks;
using ::testing::HasSubstr;

// Mostly writes events straight into the tables with stored() and routes them by hand or through a
// recovery pass, so that a test can build states which the signed intake would not leave behind.
class Routing : public Webhooks {
 protected:
  Json endpoint_row(const std::string& wid) { return row("SELECT * FROM webhook_endpoints WHERE id=?", {wid}); }
  // Reads the endpoint anew for each call, so earlier updates to its row count. An empty answer
  // means only that nothing was thrown: the event may be routed, unmatched or left alone, so tests
  // check its status as well.
  std::string route(const std::string& wid, const std::string& eid) {
    return refusal([&] { webhooks::dispatch(automation(), endpoint_row(wid), eid); });
  }
};

TEST_F(Routing, SetUpSuppliesMissingPolicyAndRouteRowsOnly) {
  const std::string wid = endpoint()["id"];
  // An endpoint without a policy row. The other one is put at version 4, to show that set-up fills
  // gaps but does not reset a policy that exists.
  sql("INSERT INTO webhook_endpoints(id,project,signal,enabled) VALUES(?,?,'old',1)", {uuid(50), project()});
  sql("UPDATE webhook_endpoint_policy SET version=4 WHERE id=?", {wid});
  stored(wid, uuid(1));
  // This event has no route row, and the next one has neither a route nor an endpoint.
  sql("INSERT INTO webhook_events(endpoint,id,status) VALUES(?,?,'pending')", {wid, uuid(2)});
  sql("INSERT INTO webhook_events(endpoint,id,status) VALUES(?,?,'pending')", {uuid(51), uuid(3)});
  // The rename tells the two kinds of route apart: event 1 keeps the ticket it arrived under,
  // while event 2 can only be given the signal its endpoint has now.
  sql("UPDATE webhook_endpoints SET signal='renamed' WHERE id=?", {wid});
  // Run twice because set-up has to be repeatable: the second run finds nothing missing and
  // changes nothing.
  webhooks::setup(automation());
  webhooks::setup(automation());
  EXPECT_EQ(row("SELECT version,deleted FROM webhook_endpoint_policy WHERE id=?", {uuid(50)}),
            (Json{{"version", 1}, {"deleted", 0}}));
  EXPECT_EQ(policy_version(wid), 4);
  EXPECT_EQ(row("SELECT signal,origin FROM webhook_event_routes WHERE id=?", {uuid(1)}),
            (Json{{"signal", "ticket"}, {"origin", "received"}}));
  EXPECT_EQ(row("SELECT signal,origin FROM webhook_event_routes WHERE id=?", {uuid(2)}),
            (Json{{"signal", "renamed"}, {"origin", "legacy migration"}}));
  // Its endpoint does not exist, so there is no signal to take and the event is left without a
  // route.
  EXPECT_EQ(count("SELECT * FROM webhook_event_routes WHERE id=?", {uuid(3)}), 0);
  hub().db([&](Connection& c) {
    EXPECT_FALSE(webhooks::binding(c, wid));
    // Event 1 already has its route. Pinning another is an error from the database and not an
    // overwrite, which keeps the first signal frozen.
    EXPECT_THROW(webhooks::pin_route(c, endpoint_row(wid), uuid(1)), platform::sqlite::Error);
  });
}

TEST_F(Routing, EndpointFieldsAreTrimmedTextAndOneOfTwoModes) {
  const std::string refused = "Enter a name, signal and review or automatic routing.";
  const std::string hundred(100, 'n');
  struct Case {
    Json body;
    std::string refusal;
  };
  // Name and signal are trimmed before they are measured: 100 letters with a space on each side
  // pass, 101 letters do not. The mode is matched exactly, so another case or a leading space is
  // refused. A missing mode means review, but an explicit null is refused.
  const std::vector<Case> cases = {
      {{{"name", "  Tickets \n"}, {"signal", "\tticket "}}, ""},
      {{{"name", hundred}, {"signal", "s"}, {"mode", "automatic"}}, ""},
      {{{"name", " " + hundred + " "}, {"signal", "s"}}, ""},
      {{{"name", hundred + "n"}, {"signal", "s"}}, refused},
      {{{"name", "   "}, {"signal", "s"}}, refused},
      {{{"name", 5}, {"signal", "s"}}, refused},
      {{{"signal", "s"}}, refused},
      {{{"name", "n"}, {"signal", "s"}, {"mode", "Automatic"}}, refused},
      {{{"name", "n"}, {"signal", "s"}, {"mode", " review"}}, refused},
      {{{"name", "n"}, {"signal", "s"}, {"mode", nullptr}}, refused},
  };
  for (const auto& each : cases) EXPECT_EQ(refusal([&] { webhooks::fields(each.body); }), each.refusal) << each.body;
  const auto trimmed = webhooks::fields({{"name", "  Tickets \n"}, {"signal", "\tticket "}});
  EXPECT_EQ(trimmed.name, "Tickets");
  EXPECT_EQ(trimmed.signal, "ticket");
  EXPECT_EQ(trimmed.mode, "review");
}

TEST_F(Routing, EventGoesToTheSignalFrozenAtArrival) {
  const auto first = listener("ticket");
  const auto later = listener("renamed");
  const std::string wid = endpoint()["id"];
  // stored() goes around the intake, so nothing is routed yet and the rename below comes between
  // arrival and routing.
  stored(wid, uuid(1));
  sql("UPDATE webhook_endpoints SET signal='renamed' WHERE id=?", {wid});
  EXPECT_EQ(route(wid, uuid(1)), "");
  EXPECT_EQ(status(wid, uuid(1)), "routed");
  EXPECT_EQ(intents(first).size(), 1u);
  EXPECT_TRUE(intents(later).empty());
  // Routed again: the same delivery is found, none is added.
  EXPECT_EQ(route(wid, uuid(1)), "");
  EXPECT_EQ(intents(first).size(), 1u);
  EXPECT_EQ(status(wid, uuid(1)), "routed");
}

TEST_F(Routing, DisabledEndpointsMissingRoutesAndNoListenersLeaveTheirMark) {
  const std::string wid = endpoint()["id"];
  stored(wid, uuid(1));
  // Written by hand instead of with stored(), which would add the route row that has to be missing
  // here.
  sql("INSERT INTO webhook_events VALUES(?,?,'d','{}','approved','t')", {wid, uuid(2)});
  EXPECT_EQ(route(wid, uuid(2)), "This event has no saved routing receipt.");
  EXPECT_EQ(status(wid, uuid(2)), "approved");
  // No listener at all, or only one that is disabled or of another case: unmatched.
  create("signal", {{"signal", "ticket"}});
  // Signals are matched with their case, so this enabled trigger does not hear ticket, and the one
  // above would but was never enabled.
  listener("Ticket");
  EXPECT_EQ(route(wid, uuid(1)), "");
  EXPECT_EQ(status(wid, uuid(1)), "unmatched");
  // Puts the event back to approved and, below, adds a listener that fits. The disabled endpoint
  // is then the only thing left that can keep it from being routed.
  sql("UPDATE webhook_events SET status='approved' WHERE id=?", {uuid(1)});
  sql("UPDATE webhook_endpoints SET enabled=0 WHERE id=?", {wid});
  listener();
  EXPECT_EQ(route(wid, uuid(1)), "");
  EXPECT_EQ(status(wid, uuid(1)), "approved");
}

TEST_F(Routing, RecoveryRoutesFiftyApprovedEventsAPassOfEnabledEndpointsOnly) {
  const std::string wid = endpoint()["id"];
  const std::string off = endpoint()["id"];
  for (int n = 1; n <= 51; ++n) stored(wid, uuid(n));
  stored(wid, uuid(60), "pending");
  stored(wid, uuid(61), "unmatched");
  stored(off, uuid(62));
  act({{"action", "disable-webhook"}, {"id", off}});
  // No listener: routing marks them unmatched, which recovery never picks up again.
  road().dispatch_pass();
  // Fifty of the 51 approved events plus event 61, which was stored as unmatched. The second pass
  // takes the last one and makes it 52.
  EXPECT_EQ(count("SELECT * FROM webhook_events WHERE status='unmatched'"), 51);
  road().dispatch_pass();
  EXPECT_EQ(count("SELECT * FROM webhook_events WHERE status='unmatched'"), 52);
  EXPECT_EQ(status(wid, uuid(60)), "pending");
  EXPECT_EQ(status(off, uuid(62)), "approved");
  const auto trigger = listener();
  // The version is 2 because disabling the endpoint raised it from 1.
  act({{"action", "enable-webhook"}, {"id", off}, {"version", 2}});
  road().dispatch_pass();
  EXPECT_EQ(status(off, uuid(62)), "routed");
  // A single delivery: the 52 unmatched events are not tried again, although a listener now fits
  // them.
  EXPECT_EQ(intents(trigger).size(), 1u);
}

TEST_F(Routing, PoisonedEventsWaitAGrowingPauseWhileOthersRouteAndSchedulesFire) {
  const auto trigger = listener();
  const auto schedule = create("schedule");
  enable(schedule);
  const std::string wid = endpoint()["id"];
  // Fifty approved events whose endpoint id no delivery id can be derived from.
  sql("INSERT INTO webhook_endpoints VALUES('poison',?,'Bad','ticket','k','automatic',1,'t')", {project()});
  sql("INSERT INTO webhook_endpoint_policy VALUES('poison',1,0)");
  for (int n = 1; n <= 50; ++n) stored("poison", uuid(n));
  // Stored last with the same arrival time as the others, behind fifty events that fill a whole
  // pass of recovery.
  stored(wid, uuid(99));
  ::testing::internal::CaptureStderr();
  road().dispatch_pass();
  // A minute is enough for the schedule to fall due and for the pauses after the first failure to
  // run out.
  advance(60);
  road().dispatch_pass();
  const auto errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status(wid, uuid(99)), "routed");
  EXPECT_EQ(intents(trigger).size(), 1u);
  EXPECT_EQ(intents(schedule).size(), 1u);
  EXPECT_EQ(count("SELECT * FROM webhook_events WHERE status='approved'"), 50);
  // One line per event, however often it fails the same way.
  EXPECT_THAT(errors, HasSubstr("webhook event poison/" + uuid(1) + " failed: " + platform::uuid::malformed));
  // 49 events failed twice and one failed once, which makes 99 failures but only fifty lines. The
  // routed event and the schedule print nothing.
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 50);
  // Held back after the first pass, the poisoned events let the good one in first in
  // the second: 49 were tried beside it and wait four seconds, one is due again.
  EXPECT_EQ(count("SELECT * FROM webhook_event_holds WHERE failures=2 AND next_at=?", {wall() + 4}), 49);
  EXPECT_EQ(count("SELECT * FROM webhook_event_holds WHERE failures=1 AND next_at<?", {wall()}), 1);
  // Takes the one event that is still due, so now all fifty have failed twice, which makes 100.
  // The next pass runs at the same time, finds them all waiting and adds no try.
  road().dispatch_pass();
  EXPECT_EQ(row("SELECT SUM(failures) AS tries FROM webhook_event_holds")["tries"], 100);
  road().dispatch_pass();
  EXPECT_EQ(row("SELECT SUM(failures) AS tries FROM webhook_event_holds")["tries"], 100);
  // Each round moves the clock an hour, which is long enough for every pause to run out, so all
  // fifty are tried again. The minimum below shows that by then even the shortest pause is a full
  // hour.
  for (int pass = 0; pass < 10; ++pass) {
    advance(3600);
    road().dispatch_pass();
  }
  EXPECT_EQ(row("SELECT MIN(next_at)-? AS pause FROM webhook_event_holds", {wall()})["pause"], 3600.0);
  // Repaired, they are routed on their next try (to no listener now) and their holds go.
  sql("UPDATE triggers SET enabled=0 WHERE id=?", {trigger});
  // Moves routes, events and holds together to an endpoint with a proper UUID. Their ids, 1 to 50,
  // do not clash with event 99, which is already there.
  sql("UPDATE webhook_event_routes SET endpoint=? WHERE endpoint='poison'", {wid});
  sql("UPDATE webhook_events SET endpoint=? WHERE endpoint='poison'", {wid});
  sql("UPDATE webhook_event_holds SET endpoint=?", {wid});
  // The holds moved along with their pauses, so the events are not tried until the hour has
  // passed.
  advance(3600);
  road().dispatch_pass();
  EXPECT_EQ(count("SELECT * FROM webhook_events WHERE status='unmatched'"), 50);
  EXPECT_EQ(count("SELECT * FROM webhook_event_holds"), 0);
}

}  // namespace
}  // namespace quorvel::testing
