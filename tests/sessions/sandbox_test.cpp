// The command sandbox: its policy, view and readiness check, the argument rules and
// repeats of `sandbox_exec`, and commands run in real containers of the Docker engine
// that `make test` provides (scripts/with-docker-engine). A stand-in `docker` is used
// only for what the engine will not do on demand: an inspection or a client that hangs.
#include <stdlib.h>

#include <fstream>
#include <future>

#include "hub_fixture.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/uuid.h"
#include "support/docker_engine.h"
#include "sessions/agent_sandbox.h"

namespace quorvel::testing {
namespace {

namespace sandbox = sessions::agent_sandbox;
using namespace std::chrono_literals;

// One sentence answers every bad argument, so the cases below cannot tell from the text which rule
// was broken. The escape is an en dash.
const std::string ARGUMENTS = "Use a command argument list and a timeout of 1\u2013120 seconds.";

// Fixture with two sessions and a small working copy. The policy starts switched off, so a test
// that should get past it calls enable() first.
class Sandbox : public Hub {
 protected:
  void SetUp() override {
    start();
    fs::create_directories(root_ / "ws" / "src");
    // Gives the working copy one supported source file; a copy without any fails before a
    // container is started.
    std::ofstream(root_ / "ws" / "src" / "app.js") << "console.log('hello');\n";
    add_session("s1");
    add_session("s2");
  }
  // The search path belongs to the whole process, so tests that replaced it have to put it back
  // for the next one.
  ~Sandbox() override { ::setenv("PATH", path_.c_str(), 1); }

  Json session(const std::string& sid) { return session_row(sid); }
  Json save(const Json& body) { return sandbox::policy(hub(), project_.string(), body); }
  // Names version 0, so it works as the first save of a project; after another save it would be
  // refused as stale.
  void enable() { save({{"enabled", true}, {"version", 0}}); }
  // The session row is read at each call, so a change made with sql() just before is seen.
  Json exec(const Json& body, const std::string& sid = "s1") { return sandbox::execute(hub(), session(sid), body); }
  // Turns the ending of a call into text: the sentence of a refusal, "missing" for an absent JSON
  // key, or an empty string when nothing was thrown. Other exceptions pass through and fail the
  // test.
  std::string refusal(const std::function<void()>& call) {
    try {
      call();
    } catch (const UserError& refused) {
      return refused.sentence;
    } catch (const Json::out_of_range&) {
      return "missing";
    }
    return "";
  }
  int runs() { return static_cast<int>(row("SELECT COUNT(*) AS n FROM sandbox_runs")["n"].get<long long>()); }
  std::vector<std::string> event_details(const std::string& kind) {
    std::vector<std::string> details;
    hub().db([&](Connection& c) {
      for (const auto& found : c.query("SELECT body FROM events WHERE kind=? ORDER BY seq", {kind}))
        details.push_back(platform::parse_json(found.text("body"))["detail"]);
    });
    return details;
  }
  bool registered(const std::string& sid) {
    // Runs on other threads add and remove entries, so the map is read under its own lock. The
    // first part of each entry is the session id.
    std::lock_guard guard(hub().sandbox_lock);
    for (const auto& [id, entry] : hub().sandbox_cancellations)
      if (entry.first == sid) return true;
    return false;
  }

  // A stand-in `docker` first on the search path: `inspect` is its image inspection
  // (shell text), and its `run` hangs until `rm` ends it. Each call is logged.
  void stand_in_docker(const std::string& inspect) {
    // The `exec` lets the sleep keep the process id that the shell wrote to run.pid. The later
    // `rm` can therefore kill the very process the caller is waiting for.
    auto bin = root_ / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "docker") << "#!/bin/sh\n"
                                  << "echo \"$*\" >> " << (root_ / "docker.log").string() << "\n"
                                  << "case \"$1\" in\n"
                                  << "  image) " << inspect << ";;\n"
                                  << "  run) echo $$ > " << (root_ / "run.pid").string() << "; exec sleep 1000;;\n"
                                  << "  rm) kill $(cat " << (root_ / "run.pid").string() << ");;\n"
                                  << "esac\n";
    // Without execute permission the script would not be run. The old search path stays behind the
    // new folder, so the script still finds `sleep` and `cat`.
    fs::permissions(bin / "docker", fs::perms::owner_all);
    ::setenv("PATH", (bin.string() + ":" + path_).c_str(), 1);
  }
  std::string docker_log() { return platform::files::read_file_if_exists(root_ / "docker.log").value_or(""); }
  // The folder does not exist, so no program at all is found by name until the path is restored.
  void hide_docker() { ::setenv("PATH", (root_ / "nothing").c_str(), 1); }

  // Read when the fixture is built, before any test changes the variable.
  std::string path_ = std::getenv("PATH");
};

struct ArgumentCase {
  const char* name;
  Json body;  // over a valid call
};
// GoogleTest picks this up for its messages, so a failing case is shown by name.
void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name; }

class SandboxArguments : public Sandbox, public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(SandboxArguments, AreRefusedBeforeAnythingIsStored) {
  // The policy is on, so a refusal has to come from the arguments.
  enable();
  Json body = {{"commandId", uuid(1)}, {"command", {"true"}}};
  // Replaces one field of a valid call, so each case has a single fault.
  if (GetParam().body.is_object()) body.update(GetParam().body);
  EXPECT_EQ(refusal([&] { exec(body); }), ARGUMENTS);
  // No row and no start event: the arguments are checked before the run is recorded.
  EXPECT_EQ(runs(), 0);
  EXPECT_TRUE(event_details("sandbox-started").empty());
}

Json elements(int count, std::size_t length) { return Json(std::vector<std::string>(count, std::string(length, 'a'))); }

// The cases sit just past the limits: 0 and 121 seconds, 41 elements, 8,001 characters. 30.0 is
// refused because it is a float in JSON. Three elements of 6,000 each pass alone but make 18,000
// together. The text with a NUL gives its length, as a plain literal would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Sandbox, SandboxArguments,
    ::testing::Values(ArgumentCase{"timeoutTrue", {{"timeoutSeconds", true}}},
                      ArgumentCase{"timeoutNull", {{"timeoutSeconds", nullptr}}},
                      ArgumentCase{"timeoutZero", {{"timeoutSeconds", 0}}},
                      ArgumentCase{"timeout121", {{"timeoutSeconds", 121}}},
                      ArgumentCase{"timeoutFraction", {{"timeoutSeconds", 30.5}}},
                      ArgumentCase{"timeoutPointZero", {{"timeoutSeconds", 30.0}}},
                      ArgumentCase{"timeoutText", {{"timeoutSeconds", "30"}}},
                      ArgumentCase{"commandText", {{"command", "ls"}}},
                      ArgumentCase{"commandEmpty", {{"command", Json::array()}}},
                      ArgumentCase{"fortyOneElements", {{"command", elements(41, 1)}}},
                      ArgumentCase{"emptyElement", {{"command", {"ls", ""}}}},
                      ArgumentCase{"numberElement", {{"command", {"ls", 1}}}},
                      ArgumentCase{"nulInElement", {{"command", {std::string("l\0s", 3)}}}},
                      ArgumentCase{"elementOf8001", {{"command", elements(1, 8001)}}},
                      ArgumentCase{"threeOf6000", {{"command", elements(3, 6000)}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Sandbox, TheArgumentLimitsCountCodePoints) {
  // 8,000 two-byte characters are one element within bounds; admission then goes on to
  // the policy, which is off.
  std::string text;
  // Each character takes two bytes, so this is 16,000 bytes but 8,000 code points. A limit counted
  // in bytes would refuse it.
  for (int i = 0; i < 8000; ++i) text += "\xc3\xa9";
  EXPECT_EQ(refusal([&] { exec({{"commandId", uuid(1)}, {"command", {text}}}); }),
            "Enable isolated command checks for this project before using this tool.");
  // 40 elements of 400 make 16,000 characters. Both the count and the sum are accepted, as the
  // refusal is about the policy.
  EXPECT_EQ(refusal([&] { exec({{"commandId", uuid(1)}, {"command", elements(40, 400)}}); }),
            "Enable isolated command checks for this project before using this tool.");
  // An absent command id surfaces as a JSON key error and not as a sentence for the user, unlike a
  // malformed one.
  EXPECT_EQ(refusal([&] { exec({{"command", {"true"}}}); }), "missing");
  EXPECT_EQ(refusal([&] { exec({{"commandId", "not-a-uuid"}, {"command", {"true"}}}); }),
            "Use a valid id: a UUID of 32 hexadecimal digits.");
}

TEST_F(Sandbox, PolicySavesAreVersionedAndJournalled) {
  auto view = sandbox::state(hub(), project_.string());
  EXPECT_EQ(view["enabled"], false);
  EXPECT_EQ(view["version"], 0);
  EXPECT_EQ(view["profile"]["image"], "quorvel-check-sandbox:1");
  // The number 1, the text "true" and null are not converted to a boolean.
  for (const Json& bad : {Json(1), Json("true"), Json(nullptr)})
    EXPECT_EQ(refusal([&] { save({{"enabled", bad}, {"version", 0}}); }),
              "Choose whether to enable isolated command checks.");
  EXPECT_EQ(refusal([&] { save({{"version", 0}}); }), "Choose whether to enable isolated command checks.");
  // A missing version is treated as stale. If it counted as 0, this save would be accepted,
  // because the policy is still at version 0.
  EXPECT_EQ(refusal([&] { save({{"enabled", true}}); }), "The command policy changed. Refresh first.");
  EXPECT_EQ(save({{"enabled", true}, {"version", 0}})["version"], 1);
  EXPECT_EQ(refusal([&] { save({{"enabled", false}, {"version", 0}}); }), "The command policy changed. Refresh first.");
  // Saving the same value again still raises the version, so whoever holds version 1 has to
  // refresh.
  auto again = save({{"enabled", true}, {"version", 1}});
  EXPECT_EQ(again["version"], 2);
  EXPECT_EQ(again["enabled"], true);
  auto records = vault_rows("SELECT * FROM records WHERE title='Isolated command policy changed' ORDER BY seq");
  // Two records for two accepted saves; the refused ones left none.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(platform::parse_json(records[0]["body"].get<std::string>()), (Json{{"enabled", true}, {"version", 1}}));
}

// The request text that a call of `true` with the default time-out stores.
std::string true_request() {
  // Has to agree with what execute() stores for the same call, default time-out and image
  // included, or the repeats below would be refused as different work. Sorted keys and compact
  // style fix the text.
  Json request = {{"command", {"true"}}, {"image", "quorvel-check-sandbox:1"}, {"timeoutSeconds", 30}};
  return platform::json_text(request, platform::Style::sorted_compact());
}

TEST_F(Sandbox, RunsCutShortByARestartNeedAttention) {
  sql("INSERT INTO sandbox_runs VALUES(?,?,?,?,'running',NULL,'t1','t1')", {uuid(7), project_.string(), "s1", true_request()});
  sql("INSERT INTO sandbox_runs VALUES(?,?,?,?,'succeeded','{}','t2','t2')", {uuid(8), project_.string(), "s1", "{}"});
  // Starting again over the same database settles the run that was left as running and leaves the
  // finished one alone.
  start();
  auto runs = sandbox::state(hub(), project_.string())["runs"];
  ASSERT_EQ(runs.size(), 2u);
  // The list is newest first, so the interrupted run of t1 comes second.
  EXPECT_EQ(runs[1]["status"], "needs_attention");
  // The recovery changes the status and the result but keeps the old time.
  EXPECT_EQ(runs[1]["updated"], "t1");
  EXPECT_EQ(runs[1]["result"],
            (Json{{"detail", "Service restarted during a command. No automatic replay. The container has its own "
                             "120-second maximum timer."}}));
  EXPECT_EQ(runs[0]["status"], "succeeded");
  // A repeat of its command id answers the stored run.
  enable();
  auto repeat = exec({{"commandId", uuid(7)}, {"command", {"true"}}});
  EXPECT_EQ(repeat["status"], "needs_attention") << repeat;
}

TEST_F(Sandbox, RepeatsAnswerTheStoredRunAndOtherWorkIsRefused) {
  sql("INSERT INTO sandbox_runs VALUES(?,?,?,?,'running',NULL,'t1','t1')", {uuid(3), project_.string(), "s1", true_request()});
  // The repeat check comes first: the policy is still off.
  auto upper = exec({{"commandId", "00000000000040008000000000000003"}, {"command", {"true"}}});
  // The id was sent without hyphens and is answered in its stored form. The result is null because
  // the stored run is still marked as running, and the repeat does not wait for it.
  EXPECT_EQ(upper, (Json{{"id", uuid(3)}, {"status", "running"}, {"duplicate", true}, {"result", nullptr}}));
  const std::string other = "This command ID was used for different work.";
  // The same id from another session, with another command, or with 31 s instead of the default 30
  // counts as other work each time.
  EXPECT_EQ(refusal([&] { exec({{"commandId", uuid(3)}, {"command", {"true"}}}, "s2"); }), other);
  EXPECT_EQ(refusal([&] { exec({{"commandId", uuid(3)}, {"command", {"false"}}}); }), other);
  EXPECT_EQ(refusal([&] { exec({{"commandId", uuid(3)}, {"command", {"true"}}, {"timeoutSeconds", 31}}); }), other);
}

TEST_F(Sandbox, HoldsAndReadinessRefuseBeforeAnythingIsStored) {
  enable();
  // Session s1 is paused here, so the Docker check further down uses s2, which has no hold.
  sql("UPDATE sessions SET controls=? WHERE id='s1'", {R"({"paused":true})"});
  EXPECT_EQ(refusal([&] { exec({{"commandId", uuid(1)}, {"command", {"true"}}}); }),
            "Agent controls are holding new commands.");
  hide_docker();
  EXPECT_EQ(refusal([&] { exec({{"commandId", uuid(2)}, {"command", {"true"}}}, "s2"); }),
            "Install Docker and start its Linux engine to use isolated command checks.");
  EXPECT_EQ(runs(), 0);
  // A refused call must leave no registration behind, since the session would then seem to have a
  // command running and be refused its next one.
  EXPECT_FALSE(registered("s2"));
}

struct ReadinessCase {
  const char* name;
  std::string inspect;  // stand-in shell text; empty: no docker at all
  Json health;
};
void PrintTo(const ReadinessCase& c, std::ostream* os) { *os << c.name; }

class SandboxReadiness : public Sandbox, public ::testing::WithParamInterface<ReadinessCase> {};

TEST_P(SandboxReadiness, Record) {
  if (GetParam().inspect.empty()) {
    hide_docker();
  } else {
    stand_in_docker(GetParam().inspect);
  }
  // Compares the whole record, so an added field fails as well as a changed sentence.
  EXPECT_EQ(sandbox::diagnostics(), GetParam().health);
  // "Installed" means that the client was found. It is true even when the image is missing or the
  // engine does not answer.
  EXPECT_EQ(sandbox::state(hub(), project_.string())["dockerInstalled"], !GetParam().inspect.empty());
}

// `exit 1` is an inspection that answers with a failure. `sleep 9` outlasts the 8 s given to it,
// so that case takes those seconds to run.
INSTANTIATE_TEST_SUITE_P(
    Sandbox, SandboxReadiness,
    ::testing::Values(
        ReadinessCase{"noDocker", "",
                      {{"available", false},
                       {"detail", "Install Docker and start its Linux engine to use isolated command checks."}}},
        ReadinessCase{"imageMissing", "exit 1",
                      {{"available", false},
                       {"image", "quorvel-check-sandbox:1"},
                       {"detail", "Start the Docker Linux engine and install the pinned profile image."}}},
        ReadinessCase{"inspectionPast8s", "sleep 9", {{"available", false}, {"detail", "The Docker engine is unavailable."}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Sandbox, TheReadinessCheckHoldsNoLock) {
  // The stand-in's inspection waits until the test has used the session database. Were
  // the manager's lock held meanwhile, that use would wait out the 8 s inspection and the
  // command would be refused.
  const auto used = root_ / "used";
  // The inspection loops until the file exists and then prints an image id, which lets the command
  // go on.
  stand_in_docker("while [ ! -e " + used.string() + " ]; do sleep 0.05; done; echo sha256:0");
  enable();
  // Runs on a thread of its own, because the inspection waits for something this thread does next.
  auto running = std::async(std::launch::async, [&] {
    return exec({{"commandId", uuid(1)}, {"command", {"sleep", "1"}}, {"timeoutSeconds", 1}});
  });
  while (docker_log().find("image inspect") == std::string::npos) std::this_thread::sleep_for(20ms);
  hub().db([&](Connection& c) { c.query("SELECT COUNT(*) FROM sessions"); });
  std::ofstream(used).flush();
  // The stand-in client hangs: the run ends at the deadline, 11 s after admission, and
  // its container is removed by name.
  auto answer = running.get();
  EXPECT_EQ(answer["status"], "timed_out") << answer;
  EXPECT_NE(docker_log().find("rm --force quorvel-check-" + uuid(1)), std::string::npos) << docker_log();
  EXPECT_FALSE(registered("s1"));
}

// The real engine and the image that scripts/build-sandbox-image made.
class SandboxEngine : public Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    // Holds the reason why the engine cannot be used, empty when it can. Each test checks it
    // through REQUIRE_ENGINE, and the policy stays off without an engine.
    missing_ = docker_engine_missing();
    if (missing_.empty()) enable();
  }
  bool container_exists(const std::string& id) {
    auto docker = platform::process::which("docker").value_or("docker");
    // `-a` lists stopped containers too, so a container that ended but was not removed still
    // counts as existing.
    auto listed = platform::process::run({docker.string(), "ps", "-a", "--format", "{{.Names}}"}, "", 20s);
    return listed.out.find("quorvel-check-" + id) != std::string::npos;
  }
  // Run ids of this test's own: tests of other processes run containers at the same
  // time, and a container's name holds its run id.
  std::string run_id(int n) {
    // The first use of a number creates an empty entry and fills it; later uses return the same
    // id. So run_id(1) names one run throughout a test, which the repeat checks need.
    auto& id = ids_[n];
    if (id.empty()) id = platform::uuid::v4();
    return id;
  }
  std::string missing_;
  std::map<int, std::string> ids_;
};

// FAIL() returns from the function it stands in, so the macro belongs directly in a test body. A
// missing engine fails the test and does not skip it.
#define REQUIRE_ENGINE() \
  if (!missing_.empty()) FAIL() << "The Docker engine is needed here: " << missing_

TEST_F(SandboxEngine, ACommandRunsInANetworkFreeContainer) {
  REQUIRE_ENGINE();
  // The command ends with 3, so the run counts as failed while its output and exit code are still
  // reported.
  auto answer = exec({{"commandId", run_id(1)}, {"command", {"sh", "-c", "echo hi; exit 3"}}});
  EXPECT_EQ(answer["status"], "failed") << answer;
  const auto& result = answer["result"];
  EXPECT_EQ(result["exitCode"], 3);
  EXPECT_EQ(result["stdout"], "hi\n");
  EXPECT_EQ(result["network"], "none");
  EXPECT_EQ(result["workspaceChangesApplied"], false);
  EXPECT_EQ(result["outputTruncated"], false);
  EXPECT_EQ(event_details("sandbox-started"), std::vector<std::string>{"Isolated command " + run_id(1)});
  EXPECT_EQ(event_details("sandbox-finished"), std::vector<std::string>{"failed \u00b7 " + run_id(1)});
  // The record's id is built from the run id, so exactly one record can be looked up for the run.
  auto records = vault_rows("SELECT * FROM records WHERE id='sandbox:" + run_id(1) + "'");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["kind"], "result");
  EXPECT_EQ(records[0]["scope"], "agent");
  EXPECT_EQ(row("SELECT status FROM sandbox_runs WHERE id=?", {run_id(1)})["status"], "failed");
  EXPECT_FALSE(registered("s1"));
  // Its repeat runs nothing.
  auto repeat = exec({{"commandId", run_id(1)}, {"command", {"sh", "-c", "echo hi; exit 3"}}});
  // The repeat gives back the stored result, and the count of start events stays at one, so the
  // command did not run twice.
  EXPECT_EQ(repeat["duplicate"], true);
  EXPECT_EQ(repeat["result"], result);
  EXPECT_EQ(event_details("sandbox-started").size(), 1u);
}

TEST_F(SandboxEngine, TheSnapshotIsReadOnlyAndOnlyTmpIsWritable) {
  REQUIRE_ENGINE();
  // The exit code tells what happened to the write: 7 if `touch` failed, 0 if it got through.
  auto answer = exec({{"commandId", run_id(1)},
                      {"command", {"sh", "-c", "cat src/app.js; id -u; touch /workspace/new || exit 7; exit 0"}}});
  EXPECT_EQ(answer["result"]["exitCode"], 7) << answer;
  // The second line is the user id inside the container, 65534 and not 0, so the command does not
  // run as root.
  EXPECT_EQ(answer["result"]["stdout"], "console.log('hello');\n65534\n");
  EXPECT_NE(answer["result"]["stderr"].get<std::string>().find("Read-only file system"), std::string::npos);
  EXPECT_FALSE(fs::exists(root_ / "ws" / "new"));
  // A second run, since the first had to end in failure. It shows that /tmp takes a file and gives
  // it back.
  auto scratch = exec({{"commandId", run_id(2)}, {"command", {"sh", "-c", "echo ok > /tmp/x && cat /tmp/x"}}});
  EXPECT_EQ(scratch["status"], "succeeded") << scratch;
  EXPECT_EQ(scratch["result"]["stdout"], "ok\n");
  EXPECT_FALSE(scratch["result"].contains("detail"));
}

TEST_F(SandboxEngine, TheImagesTimeoutEndsTheCommandAndTheContainerIsGone) {
  REQUIRE_ENGINE();
  auto answer = exec({{"commandId", run_id(1)}, {"command", {"sleep", "100"}}, {"timeoutSeconds", 1}});
  // The image's `timeout` kills the command after 1 s; the client then ends by itself.
  EXPECT_EQ(answer["status"], "failed") << answer;
  // 137 is 128 + 9, the usual exit code for a process ended by SIGKILL.
  EXPECT_EQ(answer["result"]["exitCode"], 137);
  // Under 11 s means the image's own timer ended the command. Had the outer deadline done it, the
  // status would be "timed_out".
  EXPECT_LT(answer["result"]["durationSeconds"].get<double>(), 11);
  EXPECT_FALSE(container_exists(run_id(1)));
}

TEST_F(SandboxEngine, CancelEndsARunningCommandAndASecondCallIsRefused) {
  REQUIRE_ENGINE();
  // The command runs on its own thread, so this one can meet it while it is active. The loop below
  // waits for its registration, without which the second call could get in first.
  auto running = std::async(std::launch::async, [&] {
    return exec({{"commandId", run_id(1)}, {"command", {"sleep", "60"}}, {"timeoutSeconds", 60}});
  });
  while (!registered("s1")) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(refusal([&] { exec({{"commandId", run_id(2)}, {"command", {"true"}}}); }),
            "This agent already has an isolated command running.");
  // The limit of one command holds per session, so s2 is admitted while s1 is busy.
  auto other = exec({{"commandId", run_id(3)}, {"command", {"true"}}}, "s2");
  EXPECT_EQ(other["status"], "succeeded") << "another session runs meanwhile: " << other;
  while (!container_exists(run_id(1))) std::this_thread::sleep_for(50ms);
  // Sent once the container exists, so the cancel has to remove a live container and not merely
  // stop a run that has not started.
  hub().control("s1", "cancel");
  auto answer = running.get();
  EXPECT_EQ(answer["status"], "cancelled") << answer;
  EXPECT_FALSE(container_exists(run_id(1)));
  // The registration is gone when the answer arrives, so the session can run its next command.
  EXPECT_FALSE(registered("s1"));
}

TEST_F(SandboxEngine, OutputPastTheLimitStopsTheCommand) {
  REQUIRE_ENGINE();
  // Each line is 40 digits and a line break, 41 bytes. 1,560 lines make 63,960 bytes, so the limit
  // of 64,000 falls after the digits of the next line.
  auto answer = exec({{"commandId", run_id(1)},
                      {"command", {"sh", "-c", "while :; do echo 0123456789012345678901234567890123456789; done"}},
                      {"timeoutSeconds", 60}});
  // The message is cut to 400 characters, as the answer holds the whole captured output.
  EXPECT_EQ(answer["status"], "output_limit") << answer.dump().substr(0, 400);
  EXPECT_EQ(answer["result"]["outputTruncated"], true);
  EXPECT_EQ(answer["result"]["stdout"].get<std::string>().size(), 64000u);
  EXPECT_FALSE(container_exists(run_id(1)));
}

TEST_F(SandboxEngine, AWorkingCopyWithoutSourceFilesFailsBeforeAnyContainer) {
  REQUIRE_ENGINE();
  // Removes the only source file the fixture made, so there is nothing to copy for the command.
  fs::remove_all(root_ / "ws" / "src");
  auto answer = exec({{"commandId", run_id(1)}, {"command", {"true"}}});
  EXPECT_EQ(answer["status"], "failed");
  // The result has no exit code or output because no command ran. The failure comes back as an
  // answer and not as a refusal.
  EXPECT_EQ(answer["result"], (Json{{"detail", "This folder contains no supported source files."},
                                    {"workspaceChangesApplied", false}}));
  EXPECT_TRUE(event_details("sandbox-started").empty());
  // The run is closed with a finish event although it has no start event, so the two kinds need
  // not come in pairs.
  EXPECT_EQ(event_details("sandbox-finished").size(), 1u);
}

}  // namespace
}  // namespace quorvel::testing
