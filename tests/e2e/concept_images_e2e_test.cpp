// Concept images through the running service, with the image service's stand-in on
// public addresses of its own. The road runs inside an unprivileged user, network and
// mount namespace: the fake listens on port 443 of addresses given to the namespace's
// loopback device, a bind-mounted /etc/hosts names the real API host and the picture
// hosts, and the test CA replaces the system's CA bundle, so the product's resolver,
// public-address check and verified, pinned TLS run unchanged and nothing leaves the
// machine.
#include <cstdlib>
#include <future>
#include <thread>

#include "e2e/agent_fixture.h"
#include "platform/crypto.h"
#include "support/json_lines.h"
#include "support/test_certificates.h"

namespace quorvel::testing {
namespace {

// The saved connection allows both agents. When the second one is turned away from a job, the
// reason is therefore who owns the job and not a missing permission.
constexpr const char* ADA = "quorvel-coding-ada";
constexpr const char* BYTE = "quorvel-coding-byte";
// Only the presence of this variable is tested, not its value. The outer test sets it for the copy
// of the program that it starts.
constexpr const char* INSIDE = "QUORVEL_CONCEPT_IMAGES_NAMESPACE";
// This text comes with status 200 and a job that is still `queued`: a failed download is reported
// as something to retry, not as a failed request.
constexpr const char* POLL_FAILED =
    "Image status or download could not be completed. Retry status with the same commandId; do not generate "
    "another copy.";

bool inside() { return std::getenv(INSIDE) != nullptr; }

// The test program runs itself a second time under `unshare`. The filter asks for the suite whose
// name is exactly `ConceptImages`, so this test is not selected again in the inner run, and the
// skip covers a run of the whole program with the variable set.
TEST(ConceptImagesNamespace, TheImageRoadsPassInsideTheirOwnNamespace) {
  if (inside()) GTEST_SKIP() << "this is the namespace's own run";
  platform::process::Options options;
  std::map<std::string, std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    // The split is at the first equals sign, so a value may contain others: `A=b=c` gives the name
    // `A` and the value `b=c`.
    environment[text.substr(0, text.find('='))] = text.substr(text.find('=') + 1);
  }
  environment[INSIDE] = "1";
  options.env = environment;
  // The link names the running program itself, whatever name or working directory it was started
  // with.
  const auto self = fs::read_symlink("/proc/self/exe").string();
  // `-r` maps the current user to root inside the new user namespace, which is what allows the
  // mounts and address changes; `-n` and `-m` give the run its own network and mounts.
  auto result = platform::process::run({"unshare", "-rnm", "--", self, "--gtest_filter=ConceptImages.*"}, "",
                                       std::chrono::seconds(280), options);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  // Exit status 0 is not enough, because skipped tests also end that way. Skipped tests are not
  // counted as passed, so this line proves that both really ran; a test added to the ConceptImages
  // suite needs the number raised.
  EXPECT_NE(result.out.find("[  PASSED  ] 2 tests"), std::string::npos) << result.out;
}

// What the service needs before it starts: the credential key and, inside the
// namespace, its loopback device up with the fake's public and private addresses.
struct CredentialKey {
  CredentialKey() {
    if (inside()) {
      for (const char* address : {"8.8.8.8/32", "8.8.4.4/32", "10.0.0.1/32"})
        platform::process::run({"ip", "addr", "replace", address, "dev", "lo"}, "", std::chrono::seconds(10));
      // The loopback device of a new network namespace starts out down.
      platform::process::run({"ip", "link", "set", "lo", "up"}, "", std::chrono::seconds(10));
    }
    // The unnamed stream closes at the end of the statement, so the 32 bytes are written out
    // before the file is made read-only.
    std::ofstream(key, std::ios::binary) << platform::crypto::random_bytes(32);
    fs::permissions(key, fs::perms::owner_read);
    ::setenv("QUORVEL_CREDENTIAL_KEY_FILE", key.c_str(), 1);
  }
  ~CredentialKey() { ::unsetenv("QUORVEL_CREDENTIAL_KEY_FILE"); }
  TempFolder keys;
  fs::path key = keys.path() / "credential.key";
};

// The owner's save of the image service's connection, built-in unless `changes` say otherwise.
Json connection(const std::string& project, int version, const Json& changes = Json::object()) {
  // `version` is the version the caller believes is stored: 0 for the first save and 1 for the one
  // after it.
  Json body = {{"projectPath", project}, {"action", "save"}, {"version", version}, {"id", "higgsfield"},
               {"label", "Higgsfield"}, {"baseUrl", "https://platform.higgsfield.ai"}, {"authType", "header"},
               {"authHeader", "Authorization"}, {"agentIds", {ADA, BYTE}}, {"enabled", true},
               {"secret", "Key e2e-image-secret"}};
  // Fields in `changes` replace those of the same name and the others keep the built-in values, so
  // every call starts again from the built-in connection.
  body.update(changes);
  return body;
}

// CredentialKey is the first base and is therefore constructed before AgentRoad, so the key
// variable and the addresses are in place before that base is set up. SetUp then adds
// certificates, host names, the fake service and the saved connection; the tests ask for pictures
// through image and look at the fake's log through requests.
class ConceptImages : public CredentialKey, public AgentRoad {
 protected:
  void SetUp() override {
    if (!inside()) GTEST_SKIP() << "runs inside the namespace of ConceptImagesNamespace";
    test_certificates(certs_.path(), {"platform.higgsfield.ai", "images.higgsfield.test", "private-images.test"});
    // Each name gets an address of its own, so the address at which the fake received a request
    // tells which host was contacted.
    bind("127.0.0.1 localhost\n8.8.8.8 platform.higgsfield.ai\n8.8.4.4 images.higgsfield.test\n"
         "10.0.0.1 private-images.test\n",
         "/etc/hosts");
    bind(platform::files::read_file(certs_.path() / "ca.pem"), "/etc/ssl/certs/ca-certificates.crt");
    { std::ofstream created(log()); }
    fake_ = std::make_unique<platform::process::Child>(platform::process::Child::Spec{
        {(fs::path(QUORVEL_FAKES_DIR) / "fake-image-service").string(), "--cert", (certs_.path() / "server.pem").string(),
         "--key", (certs_.path() / "server.key").string(), "--log", log().string(), "--control", control().string()},
        certs_.path() / "fake.err",
        {}});
    // Reading this line waits until the fake announces its port; a request sent earlier could find
    // nobody listening. If the fake ends without a word, the empty default fails the assertion.
    ASSERT_TRUE(fake_->read_line().value_or("").starts_with("port 443"));
    auto saved = service_->post("/api/service-integrations", connection(path_, 0));
    ASSERT_EQ(saved.status, 200) << saved.body;
  }

  // The bound files go with this test's folder: the next test binds its own.
  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp skipped the test, and outside the namespace
    // nothing was mounted.
    if (!inside()) return;
    for (const char* target : {"/etc/ssl/certs/ca-certificates.crt", "/etc/hosts"})
      platform::process::run({"umount", target}, "", std::chrono::seconds(10));
  }

  // The content goes into a file of this test's folder and is laid over the target by a bind
  // mount, so the system's own file is covered and not rewritten. The copy takes the last part of
  // the target's name, for example `hosts`.
  void bind(const std::string& content, const char* target) {
    const auto source = certs_.path() / fs::path(target).filename();
    std::ofstream(source) << content;
    auto bound = platform::process::run({"mount", "--bind", source.string(), target}, "", std::chrono::seconds(10));
    ASSERT_EQ(bound.status, 0) << target << ": " << bound.err;
  }

  // SetUp creates this file empty, so the log can be read before the first request has been
  // written to it.
  fs::path log() const { return certs_.path() / "requests.jsonl"; }
  fs::path control() const { return certs_.path() / "control"; }
  // The control file is replaced in one step, so the fake cannot read a half-written mode. The
  // mode stays in force until the next call.
  void misbehave(const std::string& words) { platform::files::atomic_write(control(), words, {}); }
  std::vector<Json> requests(const std::string& method, const std::string& host) {
    std::vector<Json> found;
    for (const auto& line : json_lines(log()))
      if (line["method"] == method && line["host"] == host) found.push_back(line);
    return found;
  }

  // The expected status covers the HTTP answer alone. A request waiting for approval and a poll
  // whose download failed both answer 200, so callers must also look at `status` in the result.
  Json image(const std::string& sid, const Json& arguments, int status = 200) {
    auto answer = tool(sid, "generate_image", arguments);
    EXPECT_EQ(answer.status, status) << arguments << ": " << answer.body;
    return answer.json();
  }
  // A job approved by the owner and submitted: its public view.
  Json submitted(const std::string& sid, const std::string& command, const std::string& prompt) {
    // The same arguments are sent twice. The first call returns the approval id, and after the
    // decision the second, with the same command id and prompt, submits the job.
    const Json generate = {{"action", "generate"}, {"commandId", command}, {"prompt", prompt}};
    auto asked = image(sid, generate);
    EXPECT_EQ(asked["status"], "needs_approval") << asked;
    auto decided = act("approval", {{"sessionId", sid}, {"approvalId", asked["approvalId"]}, {"decision", "approved"}});
    EXPECT_EQ(decided.status, 200) << decided.body;
    return image(sid, generate);
  }
  // The next real poll, at least 3 s after the one before.
  Json poll(const std::string& sid, const std::string& command) {
    // The extra 100 ms keep the call clear of the 3 s in which a poll is answered from the store
    // and the image service is not asked.
    std::this_thread::sleep_for(std::chrono::milliseconds(3100));
    return image(sid, {{"action", "status"}, {"commandId", command}});
  }
  std::string idle_session(const std::string& agent) {
    auto sid = start(agent);
    EXPECT_TRUE(eventually([&] { return status(sid) == "idle"; })) << service_->errors();
    return sid;
  }

  // The folder is declared before the child process and so outlives it; the fake's certificate,
  // log and control files are all in there.
  TempFolder certs_;
  std::unique_ptr<platform::process::Child> fake_;
};

TEST_F(ConceptImages, AnApprovedRequestBecomesTwoLibraryPicturesForTheAgentAndTheOwner) {
  const auto sid = idle_session(ADA);
  const auto command = platform::uuid::v4();
  // The blanks around the prompt are deliberate: the answer must show it trimmed, and repeating
  // this call must still count as the same request.
  const Json generate = {{"action", "generate"}, {"commandId", command}, {"prompt", "  A lighthouse at dusk  "}};
  auto asked = image(sid, generate);
  ASSERT_EQ(asked["status"], "needs_approval") << asked;
  EXPECT_EQ(asked["prompt"], "A lighthouse at dusk");
  // Nothing may be sent to the image service before the owner has approved.
  EXPECT_EQ(requests("POST", "platform.higgsfield.ai").size(), 0u);
  ASSERT_EQ(act("approval", {{"sessionId", sid}, {"approvalId", asked["approvalId"]}, {"decision", "approved"}}).status,
            200);
  auto queued = image(sid, generate);
  ASSERT_EQ(queued["status"], "queued") << queued;
  EXPECT_EQ(queued["detail"], "Image requested. Use status with this commandId to retrieve it.");
  const auto sent = requests("POST", "platform.higgsfield.ai");
  ASSERT_EQ(sent.size(), 1u);
  // The command id doubles as the idempotency key of the outgoing request, which ties a repeated
  // submission to the same job.
  EXPECT_EQ(sent[0]["idempotencyKey"], command);
  EXPECT_EQ(sent[0]["authorization"], "Key e2e-image-secret");
  EXPECT_EQ(sent[0]["local"], "8.8.8.8");

  // The first poll finds the request queued; one within 3 s answers from the store.
  const Json status = {{"action", "status"}, {"commandId", command}};
  EXPECT_EQ(image(sid, status)["status"], "queued");
  EXPECT_EQ(image(sid, status)["status"], "queued");
  EXPECT_EQ(requests("GET", "platform.higgsfield.ai").size(), 1u);
  auto done = poll(sid, command);
  ASSERT_EQ(done["status"], "completed") << done;
  ASSERT_EQ(done["images"].size(), 2u);
  for (int n = 0; n < 2; ++n) {
    const auto& entry = done["images"][n];
    // The id is a version 5 UUID of the command id and the picture's index, so it can be computed
    // again and is the same every time. Indices start at 0 and file names at 1: the first picture
    // is `image:0` and its name ends in `-1.png`.
    EXPECT_EQ(entry["id"], platform::uuid::v5(command, "image:" + std::to_string(n)));
    EXPECT_EQ(entry["name"], "concept-" + command.substr(0, 8) + "-" + std::to_string(n + 1) + ".png");
  }
  EXPECT_EQ(image(sid, generate), done);  // a completed job is never submitted again
  EXPECT_EQ(requests("POST", "platform.higgsfield.ai").size(), 1u);

  // The agent reads the picture as image content; the owner sees its pixels and the job.
  auto read = tool(sid, "documents", {{"image", true}, {"id", done["images"][1]["id"]}});
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.json()["tamsoricImage"]["mimeType"], "image/png");
  const auto bytes = platform::crypto::base64_decode(read.json()["tamsoricImage"]["data"].get<std::string>());
  // The hash is taken over the decoded bytes, so it shows that the agent receives the very picture
  // the job lists.
  EXPECT_EQ(platform::crypto::sha256_hex(bytes), done["images"][1]["sha256"]);
  auto pixels = service_->get("/api/tamsoric-media?id=" + done["images"][0]["id"].get<std::string>());
  ASSERT_EQ(pixels.status, 200) << pixels.body;
  EXPECT_EQ(pixels.json()["type"], "image");
  auto listing = service_->get("/api/tamsoric-media");
  ASSERT_EQ(listing.status, 200) << listing.body;
  ASSERT_EQ(listing.json()["images"].size(), 1u);
  EXPECT_EQ(listing.json()["images"][0]["agentId"], ADA);
  EXPECT_EQ(listing.json()["images"][0]["status"], "completed");
  EXPECT_EQ(listing.json()["nextOffset"], nullptr);

  // Refusals: nothing is stored by a refused call.
  const std::string other = platform::uuid::v4();
  // The second case fails because of the additional `sessionId` argument. In the third, ` ab ` has
  // two characters after trimming, one short of the minimum. The fourth reuses the finished
  // command with a new prompt.
  const std::vector<std::pair<Json, std::string>> refusals = {
      {{{"action", "draw"}, {"commandId", other}}, "Choose generate or status with the same commandId."},
      {{{"action", "status"}, {"commandId", other}, {"sessionId", sid}}, "Choose generate or status with the same commandId."},
      {{{"action", "generate"}, {"commandId", other}, {"prompt", " ab "}}, "Use an image description between 3 and 4,000 characters."},
      {{{"action", "generate"}, {"commandId", command}, {"prompt", "A lighthouse at dawn"}}, "This image command already has a different prompt."},
      {{{"action", "status"}, {"commandId", other}}, "No image was requested with this commandId by this agent."},
      {{{"action", "status"}, {"commandId", "not-a-uuid"}}, platform::uuid::malformed},
  };
  for (const auto& [arguments, sentence] : refusals) EXPECT_EQ(image(sid, arguments, 409)["error"], sentence) << arguments;

  // Another agent cannot use the command id; the fifth job of a turn is refused.
  const auto byte = idle_session(BYTE);
  EXPECT_EQ(image(byte, status, 409)["error"], "This image request belongs to another agent or project.");
  // The completed job counts towards the turn's limit, as do jobs still awaiting approval: 1 + 3
  // makes four, and the next request is refused.
  for (int n = 0; n < 3; ++n)
    EXPECT_EQ(image(sid, {{"action", "generate"}, {"commandId", platform::uuid::v4()}, {"prompt", "Sketch"}})["status"],
              "needs_approval");
  EXPECT_EQ(image(sid, {{"action", "generate"}, {"commandId", platform::uuid::v4()}, {"prompt", "Sketch"}}, 409)["error"],
            "Generate up to four concept images per turn. Continue in another message if needed.");
  EXPECT_EQ(service_->get("/api/tamsoric-media?agentId=" + std::string(BYTE)).json()["images"].size(), 0u);
  // Four jobs are listed, one completed and three awaiting approval; the refused calls have left
  // no entry.
  EXPECT_EQ(service_->get("/api/tamsoric-media").json()["images"].size(), 4u);
  EXPECT_EQ(files_holding(service_->data(), "e2e-image-secret"), "");

  // A disabled connection stops polls as well as submissions.
  auto disabled = service_->post("/api/service-integrations", connection(path_, 1, {{"enabled", false}}));
  ASSERT_EQ(disabled.status, 200) << disabled.body;
  EXPECT_EQ(image(sid, status, 409)["error"],
            "Connect Higgsfield in Integrations, enable it and allow this agent. No image was generated.");
}

TEST_F(ConceptImages, AMisbehavingPictureHostLeavesThePollRetryableAndStoresNothingOfIt) {
  const auto sid = idle_session(ADA);
  const auto command = platform::uuid::v4();
  ASSERT_EQ(submitted(sid, command, "A harbour crane")["status"], "queued");
  // This poll uses up the `queued` answer the fake gives first, so the polls in the loop get as
  // far as the downloads.
  EXPECT_EQ(image(sid, {{"action", "status"}, {"commandId", command}})["status"], "queued");
  for (const char* mode : {"redirect", "oversize", "gif", "private"}) {
    misbehave(mode);
    auto failed = poll(sid, command);
    EXPECT_EQ(failed["status"], "queued") << mode;
    EXPECT_EQ(failed["detail"], POLL_FAILED) << mode;
    EXPECT_EQ(failed["images"].size(), 1u) << mode;  // the first picture, kept from the first of these polls
  }
  // The private host name leads to an address that exists in this namespace. Its absence from the
  // log shows that no request was delivered there.
  for (const auto& line : json_lines(log())) EXPECT_NE(line["local"], "10.0.0.1") << line;

  // A host that sends a byte every 15 s ends within the download's deadline while owner
  // changes go on.
  misbehave("drip");
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));
  const auto began = std::chrono::steady_clock::now();
  // The call is built by hand with the session's token from its configuration file, because it
  // runs on its own thread and needs a longer limit: 150 s, above the 120 s checked below, so that
  // the service's deadline ends the download and not the client's.
  auto slow = std::async(std::launch::async, [&] {
    auto config = platform::parse_json(platform::files::read_file(service_->data() / "agent-configs" / (sid + ".json")));
    const Json call = {{"sessionId", sid}, {"name", "generate_image"}, {"arguments", {{"action", "status"}, {"commandId", command}}}};
    return service_->request("POST", "/api/agent-tool", platform::json_text(call),
                             {{"Authorization", "Bearer " + config["token"].get<std::string>()}}, 150);
  });
  // The log is not emptied between modes, so requests of the earlier polls are part of this count;
  // a change to the list of modes can shift the number.
  ASSERT_TRUE(eventually([&] { return requests("GET", "images.higgsfield.test").size() >= 5; }));
  // A save with an outdated version is answered with an error and changes nothing, which makes it
  // a harmless probe of whether owner requests still get through.
  auto owner = service_->post("/api/provider-settings", {{"action", "save"}, {"version", 99}});
  EXPECT_EQ(owner.json()["error"], "Provider settings changed. Refresh first.");
  // The download is still running after the owner's answer has arrived, so that answer cannot have
  // waited for it.
  EXPECT_EQ(slow.wait_for(std::chrono::seconds(1)), std::future_status::timeout);  // still downloading
  auto dripped = slow.get();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(120));
  EXPECT_EQ(dripped.json()["detail"], POLL_FAILED) << dripped.body;

  misbehave("");
  // The same job completes after five failed downloads, with no new approval or submission.
  auto done = poll(sid, command);
  ASSERT_EQ(done["status"], "completed") << done;
  EXPECT_EQ(done["images"].size(), 2u);
  std::size_t first = 0;
  // The comparison adds 1 for each matching line and 0 for the others.
  for (const auto& line : requests("GET", "images.higgsfield.test")) first += line["target"].get<std::string>().ends_with("/1.png");
  EXPECT_EQ(first, 1u);  // each poll fetched only what was missing
}

// The refusals that need no image service: no request leaves the machine, so they run
// outside the namespace.
class ImageRequestRefusals : public CredentialKey, public AgentRoad {
 protected:
  // The expected status has no default here, since most calls in this suite are meant to be
  // refused.
  Json image(const std::string& sid, const Json& arguments, int status) {
    auto answer = tool(sid, "generate_image", arguments);
    EXPECT_EQ(answer.status, status) << arguments << ": " << answer.body;
    return answer.json();
  }
  std::string idle_session() {
    auto sid = start(ADA);
    EXPECT_TRUE(eventually([&] { return status(sid) == "idle"; })) << service_->errors();
    return sid;
  }
  // The whole list is returned so that a test can compare it before and after a series of refused
  // calls.
  Json jobs() { return service_->get("/api/tamsoric-media").json()["images"]; }
};

TEST_F(ImageRequestRefusals, APendingRequestStaysWithItsSessionAndOnlyTheBuiltInConnectionGenerates) {
  ASSERT_EQ(service_->post("/api/service-integrations", connection(path_, 0)).status, 200);
  const auto first = idle_session();
  const Json generate = {{"action", "generate"}, {"commandId", platform::uuid::v4()}, {"prompt", "A harbour at noon"}};
  ASSERT_EQ(image(first, generate, 200)["status"], "needs_approval");
  // The session is closed while its approval is still open, so the job is left pending with nobody
  // working on it.
  ASSERT_EQ(act("control", {{"sessionId", first}, {"control", "close"}}).status, 200);

  // Another session of the same agent cannot take over the pending request.
  const auto second = idle_session();
  // Agent, command id and prompt are the same as before; the session is the only difference, and
  // it is enough for a refusal.
  EXPECT_EQ(image(second, generate, 409)["error"],
            "Resume the original image request session to confirm its pending approval.");
  auto pending = jobs();
  ASSERT_EQ(pending.size(), 1u) << pending;
  EXPECT_EQ(pending[0]["status"], "needs_approval");
  EXPECT_EQ(pending[0]["sessionId"], first);

  // A connection that is not the built-in one neither generates nor polls.
  const std::vector<Json> changed = {
      {{"baseUrl", "https://images.example.com"}},
      {{"baseUrl", "https://platform.higgsfield.ai/v2"}},
      {{"authType", "bearer"}},
      {{"authHeader", "X-Api-Key"}},
  };
  // Each save raises the stored version by one, so the four cases are sent with versions 1 to 4.
  // Each differs from the built-in connection in a single field, and an additional path on the
  // right host is already too much.
  int version = 1;
  for (const auto& changes : changed) {
    auto saved = service_->post("/api/service-integrations", connection(path_, version++, changes));
    ASSERT_EQ(saved.status, 200) << changes << ": " << saved.body;
    for (const Json& call : {Json{{"action", "generate"}, {"commandId", platform::uuid::v4()}, {"prompt", "A harbour at dusk"}},
                             Json{{"action", "status"}, {"commandId", generate["commandId"]}}})
      EXPECT_EQ(image(second, call, 409)["error"],
                "Restore the built-in Higgsfield connection settings before generating images.")
          << changes << call;
  }
  // The complete list is compared, so the eight refused calls have neither added a job nor altered
  // the pending one.
  EXPECT_EQ(jobs(), pending);
}

}  // namespace
}  // namespace quorvel::testing
