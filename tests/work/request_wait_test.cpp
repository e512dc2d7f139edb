// The ends of a request: the caller's wait and its supervision, turn stops and aborts.
// Waits run on a clock of the test's own that each pass moves on, with no pause.
#include "work/requests_fixture.h"

namespace quorvel::testing {
namespace {

// These sentences are compared whole with the text a stopped wait raises or the error stored in
// the request row, so a change of wording in the service has to be made here too.
constexpr const char* UNCONFIRMED = "Delivery or completion is unconfirmed. Inspect the saved agent history before retrying.";
constexpr const char* OCCUPIED =
    "This task could not start because its agent is occupied. Recover this task to retry; no work time was charged.";
constexpr const char* CONNECTING =
    "The agent could not finish connecting. Open its terminal to check sign-in or startup messages, then retry this "
    "saved task.";
constexpr const char* REJECTED =
    "Three proposal submissions were rejected by the provider JSON parser. This attempt was stopped to avoid further "
    "repeated generation. Saved proposal chunks and the previous review copy are retained. Recover with smaller file "
    "chunks or focused edits; unfinished work is not approved.";
constexpr const char* CANCELLED = "You cancelled this project task. Saved drafts are preserved.";
constexpr const char* NO_RESULT = "The agent stopped without a confirmed structured result.";

// A type unrelated to RequestStopped, so the fixture's wait() does not turn it into text.
// EXPECT_THROW then shows that the caller's own exception comes out of the wait with its type
// intact.
struct OwnerCancelled : std::runtime_error {
  OwnerCancelled() : std::runtime_error("owner cancelled") {}
};

class RequestWait : public Requests {
 protected:
  void SetUp() override {
    Requests::SetUp();
    open_session();
    requests().monotonic = [this] { return clock_; };
    requests().pause = std::chrono::milliseconds(0);
    // The request starts out queued. Nothing delivers it until a test runs road().dispatch_pass(),
    // so each test picks the pass in which delivery happens.
    id_ = submit("Review.", review_schema())["id"].get<std::string>();
  }

  // Waits with a cancel check that runs `each` with the pass number and then moves the
  // clock on by `step` seconds; the result's text, or the failure's.
  std::string wait(const std::function<void(int)>& each, double step = 1, double timeout = 1800,
                   double queue_timeout = 300) {
    // Pass numbers start at 0 while passes_ ends as a count: `pass == 3` is the fourth pass. The
    // check runs before the clock moves, so a pass is judged at a time one step later than the one
    // `each` saw. If `each` throws, the pass is counted but the clock stays.
    passes_ = 0;
    try {
      auto [result, sid] = requests().wait(
          id_,
          [&] {
            each(passes_++);
            clock_ += step;
          },
          timeout, queue_timeout);
      // json_text writes a space after the colon, so the expected text differs from the compact
      // form that complete() stores.
      return platform::json_text(result) + " on " + sid;
    } catch (const work::RequestStopped& stopped) {
      // Other exceptions, such as the one for an unknown id, leave this helper uncaught.
      return std::string("stopped: ") + stopped.what();
    }
  }
  std::string status() { return request(id_)["status"]; }
  Json error() { return request(id_)["error"]; }
  // Writes the end state straight into the row, with no tool call, delivery or turn stop, for
  // tests that need just a finished request.
  void complete(const std::string& result = R"({"readyForHumanReview":true})") {
    sql("UPDATE structured_requests SET status='completed',result=? WHERE id=?", {result, id_});
  }
  // Reads the actions the link recorded and takes a "write" as the interrupt. Delivery alone
  // leaves no such entry, as AbortLeavesAClosedSessionAlone shows by dispatching first and still
  // expecting none.
  bool interrupted() {
    auto actions = link_->actions();
    return std::find(actions.begin(), actions.end(), "write") != actions.end();
  }

  // Not reset between waits in one test. That is harmless, as each limit is measured from a moment
  // within its own wait.
  double clock_ = 1000;
  int passes_ = 0;
  std::string id_;
};

TEST_F(RequestWait, ACompletedRequestIsReturnedOnTheFirstPass) {
  complete();
  EXPECT_EQ(wait([](int) {}), "{\"readyForHumanReview\": true} on s1");
  EXPECT_EQ(passes_, 1);
}

TEST_F(RequestWait, TheResultArrivesAfterTheTurnEnds) {
  road().dispatch_pass();
  auto result = wait([&](int pass) {
    if (pass == 3) {
      // The tool call hands in the result and the turn's stop then completes the request. Both
      // happen inside the fourth pass's check, and that same pass returns the result, hence a
      // count of 4.
      call("structured_result", {{"requestId", id_}, {"result", {{"readyForHumanReview", false}}}});
      requests().stopped(session_row(SID));
    }
  });
  EXPECT_EQ(result, "{\"readyForHumanReview\": false} on s1");
  EXPECT_EQ(passes_, 4);
}

TEST_F(RequestWait, ACancelCheckFailurePassesOnAfterTheAbort) {
  EXPECT_THROW(wait([](int pass) {
                 if (pass == 2) throw OwnerCancelled();
               }),
               OwnerCancelled);
  EXPECT_EQ(status(), "cancelled");
  EXPECT_EQ(error(), CANCELLED);
  EXPECT_EQ(message_status(id_), "cancelled");
  EXPECT_FALSE(interrupted()) << "a queued request needs no interrupt";

  // A request that completed first stays completed; the failure still passes on.
  sql("UPDATE structured_requests SET status='completed',error=NULL,result='{}'");
  EXPECT_THROW(wait([](int) { throw OwnerCancelled(); }), OwnerCancelled);
  EXPECT_EQ(status(), "completed");
  EXPECT_TRUE(error().is_null());
}

TEST_F(RequestWait, AStoppedRequestRaisesItsSentence) {
  sql("UPDATE structured_requests SET status='failed',error=''");
  EXPECT_EQ(wait([](int) {}), "stopped: Inspect the stopped structured request before retrying.");
  sql("UPDATE structured_requests SET status='cancelled',error='The owner cancelled closing.'");
  EXPECT_EQ(wait([](int) {}), "stopped: The owner cancelled closing.");
  id_ = "unknown";
  // refusal() sees this sentence because the failure is not a RequestStopped. If it were, wait()
  // would return it as "stopped: ..." and refusal() would give an empty string.
  EXPECT_EQ(refusal([&] { wait([](int) {}); }), "This structured request is unavailable.");
}

TEST_F(RequestWait, DeliveryInDoubtStopsTheRequest) {
  struct Case {
    const char* name;
    std::function<void()> doubt;
  };
  std::vector<Case> cases = {
      {"the owner cancelled the queued message", [&] { sql("UPDATE messages SET status='cancelled' WHERE id=?", {id_}); }},
      {"the message is uncertain", [&] { sql("UPDATE messages SET status='uncertain' WHERE id=?", {id_}); }},
      {"the session closed", [&] { sql("UPDATE sessions SET status='closed'"); }},
      {"the session is closing", [&] { sql("UPDATE sessions SET status='closing'"); }},
      {"the session was interrupted", [&] { sql("UPDATE sessions SET status='interrupted'"); }},
  };
  for (const auto& c : cases) {
    // The abort of the case before changed the request, and the case itself the message or
    // session, so all three rows go back to a deliverable state first.
    sql("UPDATE structured_requests SET status='queued',error=NULL");
    sql("UPDATE messages SET status='queued'");
    sql("UPDATE sessions SET status='idle'");
    EXPECT_EQ(wait([&](int pass) {
                if (pass == 1) c.doubt();
              }),
              std::string("stopped: ") + UNCONFIRMED)
        << c.name;
    EXPECT_EQ(status(), "needs_attention") << c.name;
    EXPECT_EQ(passes_, 3) << c.name << ": stopped in the second pass, raised in the third";
  }
}

TEST_F(RequestWait, AStoppingServiceStopsTheRequest) {
  hub().stop.set();
  EXPECT_EQ(wait([](int) {}), std::string("stopped: ") + UNCONFIRMED);
}

TEST_F(RequestWait, AnUndeliveredRequestStopsAtTheQueueLimit) {
  // The clock moves 100 seconds a pass, so the passes are judged at 100, 200, 300 and 400 seconds.
  // Exactly 300 is still allowed; 400 aborts the request, and the fifth pass reads the ended row
  // and raises.
  EXPECT_EQ(wait([](int) {}, 100), std::string("stopped: ") + OCCUPIED);
  EXPECT_EQ(passes_, 5) << "300 seconds are allowed; the fourth pass is past them";
  EXPECT_EQ(message_status(id_), "cancelled");

  sql("UPDATE structured_requests SET status='queued'");
  sql("UPDATE messages SET status='queued'");
  // The same limit gives another sentence when the session is still starting: the agent never got
  // ready, rather than being busy.
  sql("UPDATE sessions SET status='starting'");
  EXPECT_EQ(wait([](int) {}, 100), std::string("stopped: ") + CONNECTING);

  // Without its message row the request counts as not delivered.
  sql("UPDATE structured_requests SET status='queued'");
  sql("UPDATE sessions SET status='idle'");
  sql("DELETE FROM messages");
  EXPECT_EQ(wait([](int) {}, 100, 1800, 30), std::string("stopped: ") + OCCUPIED);
}

TEST_F(RequestWait, AMessageStillBeingSentIsGovernedByTheQueueLimitOnly) {
  sql("UPDATE messages SET status='sending' WHERE id=?", {id_});
  // The first pass is already 100 seconds in, past the operation limit of 60. The OCCUPIED
  // sentence shows that this limit is not applied before delivery and that the queue limit of 300
  // ended the wait.
  EXPECT_EQ(wait([](int) {}, 100, 60), std::string("stopped: ") + OCCUPIED);
}

TEST_F(RequestWait, TheOperationLimitCountsFromDelivery) {
  struct Case {
    double timeout;
    const char* minutes;
  };
  // Minutes are the timeout divided by 60 with six significant digits: 100 seconds give 1.66667,
  // and 60000000 seconds give 1e+06.
  for (const auto& c : {Case{1800, "30"}, Case{600, "10"}, Case{90, "1.5"}, Case{100, "1.66667"}, Case{6e7, "1e+06"}}) {
    start();
    requests().monotonic = [this] { return clock_; };
    requests().pause = std::chrono::milliseconds(0);
    sql("UPDATE sessions SET status='idle',active_message=NULL,controls='{}'");  // the last case halted it
    configure(SID);
    id_ = submit("Review.", review_schema(), "", platform::uuid::v4())["id"].get<std::string>();
    // Queued for longer than the operation limit, but within the queue limit.
    auto result = wait(
        [&](int pass) {
          if (pass == 3) road().dispatch_pass();
        },
        c.timeout * 0.4, c.timeout, c.timeout * 2);
    EXPECT_EQ(result, std::string("stopped: The agent reached its ") + c.minutes +
                          "-minute operation limit. Saved history is retained; unfinished checks are not passed. "
                          "Recover this task to continue from it.");
    EXPECT_EQ(passes_, 8) << c.timeout << ": delivered in the fourth pass, over the limit in the seventh";
    EXPECT_TRUE(interrupted()) << "the agent's turn is interrupted";
  }
}

TEST_F(RequestWait, ThreeParserFailuresStopTheRequestTwoDoNot) {
  road().dispatch_pass();
  for (const char* event : {"e1", "e2"})
    sql("INSERT INTO structured_failures VALUES(?,?,'rejected','t')", {id_, event});
  // Completing only in the ninth pass leaves time for two captures, in the first pass and, six
  // seconds later, in the seventh. Both find two failures and let the request go on.
  auto result = wait([&](int pass) {
    if (pass == 8) complete();
  });
  EXPECT_EQ(result, "{\"readyForHumanReview\": true} on s1");

  sql("UPDATE structured_requests SET status='running',result=NULL");
  // The first pass captures; the next capture comes once more than five seconds passed.
  EXPECT_EQ(wait(
                [&](int pass) {
                  // Added in the second pass, after the first capture. The third pass is only four
                  // seconds past that capture, so the new failure goes unnoticed until the fourth.
                  if (pass == 1) sql("INSERT INTO structured_failures VALUES(?,'e3','rejected','t')", {id_});
                },
                2),
            std::string("stopped: ") + REJECTED);
  EXPECT_EQ(passes_, 5) << "captured again in the fourth pass, six seconds after the first";
  EXPECT_EQ(status(), "needs_attention");
}

TEST_F(RequestWait, TurnStopsSettleTheActiveRequest) {
  road().dispatch_pass();
  // A copy of the session row taken while the request is active. The later calls reuse it, so its
  // active_message keeps naming this request whatever the database says by then.
  auto row = session_row(SID);
  // The turn ended normally, but the request was still running with no result handed in, so it
  // fails.
  requests().stopped(row, false);
  EXPECT_EQ(status(), "failed");
  EXPECT_EQ(error(), NO_RESULT);

  struct Case {
    const char* from;
    bool failed;
    std::optional<std::string> detail;
    const char* status;
    Json error;
  };
  std::string long_detail;
  // Each é takes two bytes in UTF-8, which makes 10000 bytes in all. The expected cut at 2400
  // bytes falls between two characters and keeps 1200 of them.
  for (int i = 0; i < 2500; ++i) long_detail += "\u00e9\u00e9";
  // A stop completes a request only from "reporting" and without a failure. A missing or empty
  // detail falls back to NO_RESULT, and requests that have already ended keep both status and
  // error.
  const Case cases[] = {
      {"reporting", false, std::nullopt, "completed", nullptr},
      {"reporting", true, std::nullopt, "failed", NO_RESULT},
      {"reporting", true, "The provider failed.", "failed", "The provider failed."},
      {"running", true, long_detail, "failed", long_detail.substr(0, 2400)},
      {"running", true, "", "failed", NO_RESULT},
      {"completed", true, "late", "completed", "kept"},
      {"cancelled", false, std::nullopt, "cancelled", "kept"},
  };
  for (const auto& c : cases) {
    sql("UPDATE structured_requests SET status=?,error='kept'", {c.from});
    requests().stopped(row, c.failed, c.detail);
    EXPECT_EQ(status(), c.status) << c.from << " " << c.failed;
    EXPECT_EQ(error(), c.error) << c.from << " " << c.failed;
  }
  sql("UPDATE structured_requests SET status='running'");
  row["active_message"] = nullptr;
  requests().stopped(row, true);
  EXPECT_EQ(status(), "running") << "no active request, nothing to settle";
}

TEST_F(RequestWait, AbortsEndTheRequestAndInterruptOnlyAWorkingTurn) {
  // An abort stores its reason uncut, unlike the detail of a turn stop, which is limited to 2400
  // bytes.
  std::string whole(5000, 'd');
  requests().abort(id_, whole);
  EXPECT_EQ(status(), "cancelled");
  EXPECT_EQ(error(), whole);
  EXPECT_EQ(message_status(id_), "cancelled");
  EXPECT_FALSE(interrupted());
  requests().abort(id_, "again", "needs_attention");
  EXPECT_EQ(status(), "cancelled") << "an ended request stays as it is";
  EXPECT_EQ(refusal([&] { requests().abort("unknown", "x"); }), "This structured request is unavailable.");

  sql("UPDATE structured_requests SET status='queued',error=NULL");
  sql("UPDATE messages SET status='queued'");
  road().dispatch_pass();
  requests().abort(id_, "Stop.", "needs_attention");
  EXPECT_EQ(status(), "needs_attention");
  EXPECT_EQ(message_status(id_), "delivered") << "a delivered message keeps its status";
  EXPECT_TRUE(interrupted());
  EXPECT_EQ(session_row(SID)["status"], "closed") << "a cancelled typed turn closes its session";
}

TEST_F(RequestWait, AbortLeavesAClosedSessionAlone) {
  road().dispatch_pass();
  // The request is delivered and would normally be interrupted. With its session already closing,
  // the abort still ends the request but writes nothing to the agent.
  sql("UPDATE sessions SET status='closing'");
  requests().abort(id_, "Stop.");
  EXPECT_EQ(status(), "cancelled");
  EXPECT_FALSE(interrupted());
}

}  // namespace
}  // namespace quorvel::testing
