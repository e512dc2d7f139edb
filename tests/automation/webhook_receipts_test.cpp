// Sender receipts: the two tokens and what each opens, the status envelope's phases,
// and the owner's one-time publication that the phase must allow.
#include <gmock/gmock.h>

#include "automation/event_inputs.h"
#include "automation/webhook_fixture.h"
#include "automation/webhook_receipts.h"

namespace quorvel::testing {
namespace {

namespace receipts = automation::webhook_receipts;
// One text for every refused read in these tests, whether the token is wrong, the id is badly
// written or the endpoint is retired, so the caller does not learn which it was.
constexpr const char* UNAVAILABLE = "Receipt unavailable.";

// Starts each test with one automatic event that has already been routed to one listener, so a
// queued delivery exists. Tests then move its phase by writing the turn's trace with turn(), and
// look at it through the sender's reads or publish as the owner.
class Receipts : public Webhooks {
 protected:
  void SetUp() override {
    Webhooks::SetUp();
    // The listener has to come before the post. Otherwise the event would be marked unmatched on
    // arrival and no delivery would have the id worked out below.
    trigger_ = listener();
    made_ = endpoint("automatic");
    wid_ = made_["id"];
    answer_ = post(made_, event(uuid(1)));
    did_ = automation::event_inputs::delivery_id(wid_, uuid(1), trigger_);
  }
  // Reads as the sender does, with ids and a token. A refused read throws, so tests that expect
  // one wrap the call in refusal().
  Json status_of(const std::string& token, const std::string& eid = uuid(1)) {
    return receipts::read(automation(), wid_, eid, token);
  }
  Json result_of(const std::string& token) { return receipts::public_result(automation(), wid_, uuid(1), token); }
  Json publish(const std::string& outcome, const std::string& summary = "Fixed in main.",
               const std::string& eid = uuid(1)) {
    return act({{"action", "publish-webhook-result"},
                {"id", wid_},
                {"eventId", eid},
                {"summary", summary},
                {"outcome", outcome}});
  }
  // The summary is a valid one, so a refusal comes from the outcome, the phase or the event. An
  // empty answer means that the publication went through and is now stored.
  std::string publish_refused(const std::string& outcome, const std::string& eid = uuid(1)) {
    return refusal([&] { publish(outcome, "Done.", eid); });
  }
  // The delivery's provider turn, as the trace of the turn its message started.
  void turn(const std::string& state) {
    // The span id is built from the delivery, so a second call replaces the first and the delivery
    // has one turn whose state can change.
    sql("INSERT OR REPLACE INTO trace_spans(id,project,status,started,finished) VALUES(?,?,?,?,?)",
        {"turn:" + did_, project(), state, "2027-01-15T08:00:00+00:00", "2027-01-15T08:05:00+00:00"});
  }
  std::string receipt() const { return answer_["receiptToken"]; }
  std::string result() const { return answer_["resultToken"]; }

  std::string trigger_, wid_, did_;
  // answer_ has the only plain copies of the two tokens: the tables hold their digests, and
  // posting the event again returns none.
  Json made_, answer_;
};

TEST_F(Receipts, StatusShowsPhaseAndDeliveriesWithoutContent) {
  const auto envelope = status_of(receipt());
  // The envelope is compared as a whole, so a title, payload or message text slipping into it
  // would fail here. A delivery that is merely queued already counts as running, though no turn
  // has started.
  EXPECT_EQ(envelope, (Json{{"eventId", uuid(1)},
                            {"status", "routed"},
                            {"phase", "running"},
                            {"deliveries", {{{"deliveryId", did_}, {"state", "queued"}, {"turnStarted", nullptr},
                                             {"turnFinished", nullptr}}}},
                            {"policy", "Turn completion does not establish success. Results are shared only after "
                                       "explicit owner publication."}}));
  turn("completed");
  // A completed turn does not finish the event. It only moves it to the point where the owner can
  // publish a result.
  EXPECT_EQ(status_of(receipt())["phase"], "awaiting_owner_review");
  EXPECT_EQ(status_of(receipt())["deliveries"][0]["turnFinished"], "2027-01-15T08:05:00+00:00");
}

TEST_F(Receipts, EachTokenOpensOnlyItsOwnRead) {
  // A second event at the same endpoint, with tokens of its own, to show that a token is bound to
  // its event and not just to the endpoint.
  const auto other = post(made_, event(uuid(2)));
  struct Case {
    std::function<Json()> read;
    bool opens;
  };
  // The first group swaps tokens between the two reads and the two events. Tokens of 19, 20 and
  // 201 characters get the same answer as any wrong one. The last two cases show that reads take
  // ids in canonical form only: a trailing space or braces are refused even with the right token,
  // while the intake and the publication accept braces.
  const std::vector<Case> cases = {
      {[&] { return status_of(receipt()); }, true},
      {[&] { return result_of(result()); }, true},
      {[&] { return status_of(result()); }, false},
      {[&] { return result_of(receipt()); }, false},
      {[&] { return status_of(other["receiptToken"]); }, false},
      {[&] { return status_of(other["receiptToken"], uuid(2)); }, true},
      {[&] { return status_of(std::string(19, 'a')); }, false},
      {[&] { return status_of(std::string(201, 'a')); }, false},
      {[&] { return status_of(std::string(20, 'a')); }, false},
      {[&] { return receipts::read(automation(), wid_, platform::uuid::canonical(uuid(1)) + " ", receipt()); }, false},
      {[&] { return receipts::read(automation(), "{" + wid_ + "}", uuid(1), receipt()); }, false},
  };
  // The cases have no names, so a failure prints the index, counted from zero: 6 is the token of
  // 19 characters.
  for (std::size_t n = 0; n < cases.size(); ++n)
    EXPECT_EQ(refusal([&] { cases[n].read(); }), cases[n].opens ? "" : UNAVAILABLE) << n;
  // Before publication the right token is not refused; it is told that nothing has been published
  // yet.
  EXPECT_EQ(result_of(result()), (Json{{"eventId", uuid(1)}, {"published", false}, {"result", nullptr}}));
}

TEST_F(Receipts, PhasesFollowEventAndDeliveries) {
  // Calls the envelope directly with rows made up here, so combinations can be tried without
  // bringing real deliveries into those states. A null message stands for a delivery that has no
  // message yet and becomes JSON null.
  const auto phase = [](const std::string& status, const std::vector<std::pair<const char*, const char*>>& rows) {
    Json deliveries = Json::array();
    int n = 0;
    for (const auto& [progress, message] : rows)
      deliveries.push_back({{"id", std::to_string(++n)}, {"progress", progress}, {"message_status", message ? Json(message) : Json()}});
    return receipts::envelope(uuid(1), status, deliveries)["phase"].get<std::string>();
  };
  EXPECT_EQ(phase("pending", {}), "needs_owner");
  EXPECT_EQ(phase("unmatched", {}), "needs_owner");
  EXPECT_EQ(phase("rejected", {}), "cancelled");
  EXPECT_EQ(phase("approved", {}), "accepted");
  EXPECT_EQ(phase("routed", {}), "accepted");
  // Uncertainty outweighs a finished turn, whether it lies in the message of the same delivery or
  // in the progress of another one.
  EXPECT_EQ(phase("routed", {{"turn_finished", "uncertain"}}), "uncertain");
  EXPECT_EQ(phase("routed", {{"needs_attention", nullptr}, {"turn_finished", "delivered"}}), "uncertain");
  // The event is cancelled only when all its deliveries are. One cancelled beside one finished
  // gives accepted further down.
  EXPECT_EQ(phase("routed", {{"needs_review", "cancelled"}, {"needs_review", "cancelled"}}), "cancelled");
  // One failed or interrupted turn makes the event failed, even while another delivery has
  // finished or is still working.
  EXPECT_EQ(phase("routed", {{"turn_finished", "delivered"}, {"turn_failed", "delivered"}}), "failed");
  EXPECT_EQ(phase("routed", {{"working", "delivered"}, {"turn_interrupted", "delivered"}}), "failed");
  // Review waits for the slowest delivery: two finished turns are ready for the owner, but one
  // finished and one working are still running.
  EXPECT_EQ(phase("routed", {{"turn_finished", "delivered"}, {"turn_finished", "delivered"}}), "awaiting_owner_review");
  EXPECT_EQ(phase("routed", {{"turn_finished", "delivered"}, {"working", "delivered"}}), "running");
  EXPECT_EQ(phase("routed", {{"turn_finished", "delivered"}, {"needs_review", "cancelled"}}), "accepted");
  // Queued work outweighs a held delivery. Held alone, the event needs the owner, because nothing
  // else is moving it on.
  EXPECT_EQ(phase("routed", {{"held", nullptr}, {"queued", "queued"}}), "running");
  EXPECT_EQ(phase("routed", {{"held", nullptr}}), "needs_owner");
  EXPECT_EQ(phase("routed", {{"retry_wait", nullptr}}), "accepted");
}

TEST_F(Receipts, PublicationNeedsTheFittingPhaseAndHappensOnce) {
  // The delivery is still queued, so the phase is running and no success can be published yet.
  EXPECT_EQ(publish_refused("succeeded"),
            "The saved event is not ready for that outcome. Resolve outstanding or uncertain work first.");
  turn("completed");
  // The phase would now allow a result, but a completed turn does not fit the outcome failed. The
  // refusal stores nothing, so the next call is still the first publication.
  EXPECT_EQ(publish_refused("failed"),
            "The saved event is not ready for that outcome. Resolve outstanding or uncertain work first.");
  EXPECT_EQ(publish("succeeded", "  Fixed in main.\n"), (Json{{"published", true}, {"duplicate", false}}));
  const auto stored = row("SELECT result FROM webhook_public_results")["result"].get<std::string>();
  // The text is compared exactly: keys in alphabetical order, a space after each comma and colon,
  // and the summary without its outer white space.
  EXPECT_EQ(stored, "{\"deliveryIds\": [\"" + did_ + "\"], \"outcome\": \"succeeded\", \"publishedAt\": \"" + hub().now() +
                        "\", \"reviewedBy\": \"owner\", \"summary\": \"Fixed in main.\"}");
  // A repeat is a duplicate even after the phase moved on; anything else is refused.
  turn("failed");
  // The default summary equals the first one after trimming, so the repeat is judged by the
  // trimmed text and not by the bytes sent.
  EXPECT_EQ(publish("succeeded"), (Json{{"published", true}, {"duplicate", true}}));
  EXPECT_EQ(refusal([&] { publish("succeeded", "Other."); }),
            "This event already has a published result. Publication is immutable.");
  // Publication fixes the phase at finished, although the turn has since failed. The delivery's
  // own state is still shown as it is now.
  EXPECT_EQ(status_of(receipt())["phase"], "finished");
  EXPECT_EQ(status_of(receipt())["deliveries"][0]["state"], "turn_failed");
  EXPECT_EQ(result_of(result())["result"], platform::parse_json(stored));
  const auto journal = vault_rows("SELECT title,body,id FROM records WHERE title='Published event result'");
  // One record although publish was repeated, and its body leaves out the summary. The check must
  // stop the test, because the next lines index the first record.
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0]["id"], "webhook-published:" + wid_ + ":" + uuid(1));
  EXPECT_EQ(platform::parse_json(journal[0]["body"].get<std::string>()),
            (Json{{"endpoint", wid_}, {"eventId", uuid(1)}, {"outcome", "succeeded"}}));
}

TEST_F(Receipts, PublicationRefusalsInTheirOrder) {
  // Sends a valid request with some fields changed; a null value removes the field. Its outcome
  // does not fit the running phase, so a request that passes the other checks still ends in the
  // phase refusal, and nothing here is ever published.
  const auto body = [&](Json extra) {
    Json made = {{"action", "publish-webhook-result"}, {"id", wid_}, {"eventId", uuid(1)}, {"summary", "Done."},
                 {"outcome", "cancelled"}};
    // Both branches are cast to void because erase and assignment return different types, which
    // the conditional operator could not combine.
    for (const auto& [key, value] : extra.items()) value.is_null() ? (void)made.erase(key) : (void)(made[key] = value);
    return refusal([&] { act(made); });
  };
  const std::string review = "Review a summary up to 8,000 characters and choose its outcome.";
  // For a missing field the refusal is just the name of that field.
  EXPECT_EQ(body({{"id", nullptr}}), "id");
  EXPECT_EQ(body({{"id", "nope"}}), platform::uuid::malformed);
  EXPECT_EQ(body({{"id", 5}}), platform::uuid::malformed);
  EXPECT_EQ(body({{"eventId", nullptr}}), "eventId");
  EXPECT_EQ(body({{"summary", "   "}}), review);
  EXPECT_EQ(body({{"summary", std::string(8001, 's')}}), review);
  EXPECT_EQ(body({{"summary", 5}}), review);
  EXPECT_EQ(body({{"outcome", "done"}}), review);
  EXPECT_EQ(body({{"eventId", uuid(9)}}), "This event is unavailable in the selected project.");
  // 8,000 characters pass the summary check and reach the phase check, while 8,001 were refused
  // above as a summary.
  EXPECT_EQ(body({{"summary", std::string(8000, 's')}}),
            "The saved event is not ready for that outcome. Resolve outstanding or uncertain work first.");
}

TEST_F(Receipts, RejectedEventPublishesCancelledOnceAndRetirementRevokesBothTokens) {
  const auto held = endpoint();
  const std::string hid = held["id"];
  const auto sent = post(held, event(uuid(5)));
  // The rejection puts the event in the cancelled phase without any delivery, so cancelled is the
  // one outcome tried here that fits.
  act({{"action", "review-webhook"}, {"id", hid}, {"eventId", uuid(5)}, {"decision", "reject"}});
  const Json request = {{"action", "publish-webhook-result"}, {"id", hid}, {"eventId", uuid(5)},
                        {"summary", "Not for us."},           {"outcome", "succeeded"}};
  EXPECT_EQ(refusal([&] { act(request); }),
            "The saved event is not ready for that outcome. Resolve outstanding or uncertain work first.");
  Json cancelled = request;
  cancelled["outcome"] = "cancelled";
  // Another written form of the id names the same event.
  cancelled["eventId"] = "{" + uuid(5) + "}";
  EXPECT_EQ(act(cancelled)["duplicate"], false);
  EXPECT_EQ(act(cancelled)["duplicate"], true);
  EXPECT_EQ(count("SELECT * FROM webhook_public_results"), 1);
  // The phase stays cancelled after the publication, unlike that of a routed event, which turns to
  // finished.
  EXPECT_EQ(receipts::read(automation(), hid, uuid(5), sent["receiptToken"])["phase"], "cancelled");
  // Rejecting and publishing have not changed the endpoint's policy version, so the version given
  // here is still 1.
  act({{"action", "retire-webhook"}, {"id", hid}, {"version", 1}});
  EXPECT_EQ(refusal([&] { receipts::read(automation(), hid, uuid(5), sent["receiptToken"]); }), UNAVAILABLE);
  EXPECT_EQ(refusal([&] { receipts::public_result(automation(), hid, uuid(5), sent["resultToken"]); }), UNAVAILABLE);
  // After retirement even an exact repeat is refused instead of being answered as a duplicate.
  EXPECT_EQ(refusal([&] { act(cancelled); }), "This event is unavailable in the selected project.");
}

}  // namespace
}  // namespace quorvel::testing
