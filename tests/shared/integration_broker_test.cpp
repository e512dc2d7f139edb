// Outbound requests against a local stand-in service, the request table's start-up
// rule, and the agent tools' road from approval to one send.
#include "shared/integration_broker.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/errors.h"
#include "platform/http.h"
#include "platform/sqlite.h"
#include "platform/uuid.h"
#include "shared/service_integrations.h"
#include "shared/service_secrets.h"
#include "shared_fixture.h"
#include "work/operation_decisions.h"
#include "work/tool_gates.h"

namespace quorvel::shared {
namespace {

namespace http = platform::http;
namespace sqlite = platform::sqlite;
using testing::CredentialFolders;

// A slash, a space and double quotes make this value look different once it is percent-encoded or
// JSON-escaped, so a comparison against the plain form also shows that nothing altered it on the
// way.
const std::string SECRET = "sk-live/42 \"x\"";

// A stand-in outside service on 127.0.0.1 that counts its requests.
class StandIn {
 public:
  // Port 0 lets the system pick a free port, so parallel runs do not collide. The handler captures
  // this and uses the counter, the mutex and the stored request, so server_ is declared after them
  // and started in the constructor body, when they all exist.
  StandIn() : server_("127.0.0.1", 0, [this](http::Request& request) { return answer(request); }) { server_.start(); }
  // The destructor body runs before members are destroyed, so the server is closed while the mutex
  // and the stored request still exist.
  ~StandIn() { server_.close(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  int hits() const { return hits_; }
  // Returns a copy taken under the lock, because the server side may write last_ while the test
  // thread reads. The same holds for last_body.
  http::Headers last_headers() {
    std::lock_guard guard(mutex_);
    return last_;
  }
  std::string last_body() {
    std::lock_guard guard(mutex_);
    return last_body_;
  }

 private:
  // Records the request first and then picks the answer by path alone. A path without a branch
  // gets the plain "ok" body, so a test may use any unlisted path for an ordinary answer.
  http::Response answer(http::Request& request) {
    // Counted before the body is read, so a request whose body never arrives whole still shows up
    // in hits().
    ++hits_;
    {
      std::lock_guard guard(mutex_);
      last_ = request.headers;
      last_body_ = request.read_body(1 << 20);
    }
    http::Response response;
    const auto& path = request.path;
    auto authorization = request.headers.value("Authorization");
    if (path == "/echo") {
      // Writes the secret twice: once as the Authorization value that arrived and once literally.
      // The second copy is there even when no Authorization header was sent, which the test
      // without a credential relies on.
      response.body = "{\"seen\": \"" + authorization + "\", \"again\": \"" + SECRET + "\"}";
    } else if (path == "/redirect") {
      response.status = 302;
      response.headers.set("Location", base() + "/echo");
    } else if (path == "/gzip") {
      response.headers.set("Content-Encoding", "gzip");
      // These two bytes are not gzip data. A client that tried to decode them would fail, so a
      // completed receipt shows that the body was left alone.
      response.body = "zz";
    } else if (path == "/upper-identity") {
      response.headers.set("Content-Encoding", "IDENTITY");
      response.body = "plain";
    } else if (path == "/exact") {
      // Exactly at the limit, which must still come back whole; the next branch is one byte longer
      // and must be omitted.
      response.body = std::string(LIMIT, 'x');
    } else if (path == "/over") {
      response.body = std::string(LIMIT + 1, 'x');
    } else if (path == "/binary") {
      // The byte 0xff cannot occur in UTF-8, so this body cannot be passed on as text.
      response.body = "\xff\xfe\x00";
    } else if (path == "/missing") {
      response.status = 404;
      response.body = "{\"error\": \"no such thing\"}";
    } else {
      response.body = "ok";
    }
    // Set after the branches because it needs the final body size. A HEAD answer declares 0, so
    // the client has no body to expect.
    response.headers.set("Content-Length", std::to_string(request.method == "HEAD" ? 0 : response.body.size()));
    return response;
  }
  std::atomic<int> hits_{0};
  std::mutex mutex_;
  http::Headers last_;
  std::string last_body_;
  http::Server server_;
};

// googletest builds a new fixture for each test, so folders, port and hit counter start fresh and
// no count carries over from one test to the next.
class Broker : public ::testing::Test {
 protected:
  // Builds an enabled record that grants "builder" access. The credential is sealed under the id
  // "svc", so sending works just with that id; tests that rename a copy use it for listing alone.
  // Type "none" gets no credential at all, and "header" also names the header that carries it.
  Json service(const std::string& type = "bearer") {
    Json record = {{"id", "svc"}, {"label", "Stand-in"}, {"baseUrl", stand_in.base()}, {"authType", type},
                   {"agentIds", {"builder"}}, {"enabled", true}, {"revision", 1}};
    if (type == "header") record["authHeader"] = "X-Api-Key";
    if (type != "none") record["credential"] = seal(folders.runner(), folders.project(), "svc", SECRET);
    return record;
  }
  // Draws a new commandId on each call, so two calls give two distinct commands even for the same
  // path; a test that repeats a command must keep the returned value. Members of extra replace the
  // defaults, so {"configVersion", 2} overrides the 1.
  Json args(const std::string& path, Json extra = Json::object()) {
    Json value = {{"configVersion", 1}, {"serviceId", "svc"}, {"commandId", platform::uuid::v4()}, {"path", path}};
    value.update(extra);
    return value;
  }
  // Goes straight to perform, without the approval or the request table that the agent tool adds.
  Json perform_on(const Json& record, const Json& request, bool status_only = false) {
    return perform(folders.runner(), folders.project(), record, request, std::chrono::seconds(10), status_only);
  }
  CredentialFolders folders;
  StandIn stand_in;
};

TEST_F(Broker, ReceiptsByAnswer) {
  auto record = service();
  const std::string UNCERTAIN =
      "The service did not provide a complete receipt. Inspect the external service before approving a new command. "
      "This request will not be repeated.";
  struct Case {
    std::string path;
    bool status_only;
    Json receipt;
  };
  // Receipts are compared whole, so an extra or missing field fails as well. The shape depends on
  // the answer: a status-only receipt has no body, and a blocked redirect or an encoded response
  // has no "truncated" member.
  const Case cases[] = {
      {"/echo", false,
       {{"status", "completed"}, {"httpStatus", 200},
        {"body", "{\"seen\": \"Bearer [credential redacted]\", \"again\": \"[credential redacted]\"}"},
        {"truncated", false}}},
      {"/redirect", true, {{"status", "completed"}, {"httpStatus", 302}}},
      {"/redirect", false,
       {{"status", "completed"}, {"httpStatus", 302},
        {"body", "Redirect not followed. Configure and approve the intended service directly."},
        {"redirectBlocked", true}}},
      {"/gzip", false, {{"status", "completed"}, {"httpStatus", 200}, {"body", "Encoded response omitted."}}},
      {"/upper-identity", false, {{"status", "completed"}, {"httpStatus", 200}, {"body", "plain"}, {"truncated", false}}},
      {"/exact", false,
       {{"status", "completed"}, {"httpStatus", 200}, {"body", std::string(LIMIT, 'x')}, {"truncated", false}}},
      {"/over", false,
       {{"status", "completed"}, {"httpStatus", 200},
        {"body", "Response exceeds 256 KiB and was omitted. Request a smaller page."}, {"truncated", true}}},
      {"/binary", false,
       {{"status", "completed"}, {"httpStatus", 200}, {"body", "Binary response omitted."}, {"truncated", false}}},
      {"/missing", false,
       {{"status", "completed"}, {"httpStatus", 404}, {"body", "{\"error\": \"no such thing\"}"}, {"truncated", false}}},
  };
  for (const auto& item : cases)
    EXPECT_EQ(perform_on(record, args(item.path), item.status_only), item.receipt) << item.path;
  // Nine cases make nine requests. Had both /redirect cases been followed, the count would be 11.
  EXPECT_EQ(stand_in.hits(), 9);  // the redirect's target was never asked
  // A HEAD receipt keeps the body and truncated members, so a reader need not treat that method
  // apart.
  auto head = perform_on(record, args("/echo", {{"method", "HEAD"}}));
  EXPECT_EQ(head["body"], "");
  EXPECT_EQ(head["truncated"], false);

  // Failures after the check become the uncertain receipt, without a status.
  Json uncertain = {{"status", "uncertain"}, {"body", UNCERTAIN}};
  auto closed = record;
  // Nothing is expected to listen on port 1, so the connection itself fails and no status can
  // exist.
  closed["baseUrl"] = "http://127.0.0.1:1";
  EXPECT_EQ(perform_on(closed, args("/echo")), uncertain);
  auto foreign = record;
  // Sealed for the id "other" but placed in the record of "svc", so it cannot be opened there. The
  // failure must come before the network, which the unchanged hit count confirms below.
  foreign["credential"] = seal(folders.runner(), folders.project(), "other", SECRET);
  auto before = stand_in.hits();
  EXPECT_EQ(perform_on(foreign, args("/echo")), uncertain);
  auto missing = record;
  missing.erase("credential");
  EXPECT_EQ(perform_on(missing, args("/echo")), uncertain);
  EXPECT_EQ(stand_in.hits(), before);
  // A malformed request is thrown back as a UserError instead of becoming an uncertain receipt: it
  // is refused by the check, so there is no doubt about whether something was sent.
  EXPECT_THROW(perform_on(record, args("/echo", {{"method", "get"}})), UserError);
}

TEST_F(Broker, HeadersTheServiceOwns) {
  // The agent's lower-case "accept" must lose to the value the github type sets, which means names
  // are matched without regard to case. X-Trace clashes with nothing and goes through.
  perform_on(service("github"), args("/echo", {{"headers", {{"accept", "text/plain"}, {"X-Trace", "1"}}}}));
  auto seen = stand_in.last_headers();
  EXPECT_EQ(seen.value("Authorization"), "Bearer " + SECRET);
  EXPECT_EQ(seen.value("Accept"), "application/vnd.github+json");
  EXPECT_EQ(seen.value("X-GitHub-Api-Version"), "2022-11-28");
  EXPECT_EQ(seen.value("User-Agent"), "Quorvel-service-broker/1");
  EXPECT_EQ(seen.value("Accept-Encoding"), "identity");
  EXPECT_EQ(seen.value("X-Trace"), "1");

  // The header type sends the bare secret under the configured name, with no "Bearer " prefix and
  // no Authorization header beside it.
  perform_on(service("header"), args("/echo"));
  EXPECT_EQ(stand_in.last_headers().value("X-Api-Key"), SECRET);
  EXPECT_FALSE(stand_in.last_headers().get("Authorization"));

  auto plain = perform_on(service("none"), args("/echo", {{"method", "POST"}}));
  EXPECT_FALSE(stand_in.last_headers().get("Authorization"));
  EXPECT_EQ(stand_in.last_body(), "");
  EXPECT_NE(plain["body"].get<std::string>().find(SECRET), std::string::npos);  // nothing to redact without a credential
}

// A service that sends its head at once and then either holds its body back or
// trickles it a byte at a time, until the test ends.
class SlowService {
 public:
  // The socket is listening before the constructor returns, so a client can connect at once even
  // if the thread has not reached accept. The thread starts last because serve reads the other
  // members.
  SlowService(std::string head, bool trickle) : head_(std::move(head)), trickle_(trickle) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // sin_port is still 0 from the zero initialisation, so bind picks a free port and getsockname
    // writes it back into address, in network byte order.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("no listener");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Sets the flag under the mutex, so serve cannot test it, miss the change and then go to sleep
  // past the notification.
  ~SlowService() {
    {
      std::lock_guard guard(mutex_);
      stopped_ = true;
    }
    wake_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    // Shutting down the listener makes an accept that is still blocked return on Linux, so the
    // join ends even when no client came. The descriptor is closed after the join, while no thread
    // can still be using it.
    thread_.join();
    ::close(listener_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int hits() const { return hits_; }

 private:
  // One connection is all a test needs.
  void serve() {
    int connection = ::accept(listener_, nullptr, nullptr);
    // Reached when the destructor shuts the listener down before a client connects; hits_ then
    // stays 0.
    if (connection < 0) return;
    ++hits_;
    std::string request;
    char chunk[4096];
    // Reads up to the blank line that ends the request head, which may arrive in several pieces. A
    // request body is not waited for.
    while (request.find("\r\n\r\n") == std::string::npos) {
      auto count = ::recv(connection, chunk, sizeof chunk, 0);
      if (count <= 0) break;
      request.append(chunk, static_cast<std::size_t>(count));
    }
    ::send(connection, head_.data(), head_.size(), MSG_NOSIGNAL);
    std::unique_lock lock(mutex_);
    // wait_for gives back the predicate, so it is false after each 50 ms without a stop and the
    // loop goes round, sending one byte if trickling. It releases the mutex while it waits, which
    // lets the destructor set the flag. MSG_NOSIGNAL turns a client that hung up into a failed
    // send instead of a signal that would end the test process.
    while (!wake_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stopped_; }))
      if (trickle_) ::send(connection, "x", 1, MSG_NOSIGNAL);
    ::close(connection);
  }
  std::string head_;
  bool trickle_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> hits_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  // Guarded by mutex_ and paired with wake_; once true it is not reset.
  bool stopped_ = false;
  std::thread thread_;
};

TEST_F(Broker, BodiesNoReceiptShowsAreNeverWaitedFor) {
  struct Case {
    std::string head;
    bool status_only;
    Json receipt;
  };
  // Promises a million bytes that never come. Code that waited for the body would run into the
  // 30-second limit and report "uncertain" instead of the completed receipts below.
  const std::string LONG = "Content-Length: 1000000\r\n";
  const Case cases[] = {
      {"HTTP/1.1 204 No Content\r\n" + LONG + "\r\n", true, {{"status", "completed"}, {"httpStatus", 204}}},
      {"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\n" + LONG + "\r\n", false,
       {{"status", "completed"}, {"httpStatus", 302},
        {"body", "Redirect not followed. Configure and approve the intended service directly."},
        {"redirectBlocked", true}}},
      {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n" + LONG + "\r\n", false,
       {{"status", "completed"}, {"httpStatus", 200}, {"body", "Encoded response omitted."}}},
  };
  for (const auto& item : cases) {
    // A new service for each case, since one instance accepts a single connection. Its destructor
    // releases the held connection at the end of the pass.
    SlowService stalled(item.head, false);
    auto record = service();
    record["baseUrl"] = stalled.base();
    EXPECT_EQ(perform(folders.runner(), folders.project(), record, args("/"), std::chrono::seconds(30), item.status_only),
              item.receipt)
        << item.head;
  }
}

// At one byte per 50 ms the promised million would take about 50,000 seconds, while the limit
// given here is one second.
TEST_F(Broker, OneDeadlineForTheWholeExchange) {
  // Each byte comes well within any per-read wait; only an overall deadline ends it.
  SlowService trickling("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n", true);
  auto record = service();
  record["baseUrl"] = trickling.base();
  auto receipt = perform(folders.runner(), folders.project(), record, args("/"), std::chrono::seconds(1));
  EXPECT_EQ(receipt["status"], "uncertain");
  // The head already carried a 200, yet an exchange that did not finish must not report a status
  // that reads like success.
  EXPECT_FALSE(receipt.contains("httpStatus"));
  EXPECT_EQ(trickling.hits(), 1);
}

// The session manager's side, as the tool gate hands it over: one database, one lock.
class Sessions {
 public:
  // The body fills in hub_.db and hub_.session with lambdas that capture this. That pointer stays
  // valid because the mutex member keeps a Sessions object from being copied or moved.
  Sessions(service::Runner& runner, const fs::path& path) : path_(path), hub_{runner, {}, {}, work::tool_gates::check, work::record} {
    // Opens a connection and a transaction for each block. Locals go in reverse order, so the
    // transaction ends before the connection closes and both before the lock is released. The
    // mutex is recursive, so a nested call on the same thread does not block on itself.
    hub_.db = [this](const std::function<void(sqlite::Connection&)>& block) {
      std::lock_guard guard(lock_);
      sqlite::Connection connection(path_);
      sqlite::Transaction transaction(connection);
      block(connection);
    };
    // Reads through its own connection and does not take lock_. An unknown id throws, so a caller
    // never gets an empty session.
    hub_.session = [this](const std::string& id) {
      sqlite::Connection connection(path_);
      auto row = connection.query_one("SELECT * FROM sessions WHERE id=?", {id});
      if (!row) throw UserError("This agent session belongs to a different project or is unavailable.");
      return row->json();
    };
    // Runs through hub_.db, so that callback has to be assigned first. UNIQUE(session_id,tool_id)
    // keeps a session from holding two approvals for the same tool id.
    hub_.db([](sqlite::Connection& db) {
      setup(db);
      db.script(
          "CREATE TABLE sessions(id TEXT PRIMARY KEY,project TEXT,agent TEXT,status TEXT,controls TEXT,"
          "active_message TEXT);"
          "CREATE TABLE approvals(id TEXT PRIMARY KEY,session_id TEXT,tool_id TEXT,tool TEXT,body TEXT,status TEXT,"
          "created TEXT,UNIQUE(session_id,tool_id))");
    });
  }
  void run(const std::string& sql, std::initializer_list<sqlite::Param> params = {}) {
    hub_.db([&](sqlite::Connection& db) { db.run(sql, params); });
  }
  // The block returns nothing, so the row is carried out through a captured local and outlives the
  // connection. It stays empty when the query finds nothing.
  std::optional<sqlite::Row> one(const std::string& sql, std::initializer_list<sqlite::Param> params = {}) {
    std::optional<sqlite::Row> row;
    hub_.db([&](sqlite::Connection& db) { row = db.query_one(sql, params); });
    return row;
  }
  Hub& hub() { return hub_; }

 private:
  fs::path path_;
  std::recursive_mutex lock_;
  Hub hub_;
};

class AgentTools : public Broker {
 protected:
  // Stores an idle session with no controls and builds the separate row that is handed to the
  // tool. The two are independent: changing the agent in row leaves the database as it was.
  void SetUp() override {
    sessions.run("INSERT INTO sessions VALUES('s1',?,'builder','idle','{}','')", {folders.project()});
    row = {{"id", "s1"}, {"project", folders.project()}, {"agent", "builder"}, {"active_message", ""}};
  }
  // Replaces the whole registry. The version is what a request's configVersion has to equal; its
  // default of 1 matches the one args fills in.
  void save_registry(const Json& services, int version = 1) {
    atomic(file(folders.runner(), folders.project()), Json{{"version", version}, {"services", services}});
  }
  Json call(const Json& request) { return tool(sessions.hub(), row, "integration_request", request); }
  // Gives the refusal text, or an empty string when the call went through. Exceptions of other
  // types are not caught and fail the test.
  std::string refusal(const Json& request) {
    try {
      call(request);
      return "";
    } catch (const UserError& error) {
      return error.what();
    }
  }
  // Needs folders, which belongs to the base class and is therefore built before this member and
  // destroyed after it.
  Sessions sessions{folders.runner(), folders.data() / "agent-sessions.sqlite3"};
  Json row;
};

TEST_F(AgentTools, ListingShowsOnlyGrantedServicesWithoutCredentials) {
  // No registry has been written yet; the listing then answers with version 0 and an empty array
  // instead of an error.
  auto empty = tool(sessions.hub(), row, "integrations", Json::object());
  EXPECT_EQ(empty["configVersion"], 0);
  EXPECT_EQ(empty["services"], Json::array());
  auto granted = service();
  // Each copy breaks one condition, the enabled flag here and the granted agent in the next, so
  // either check failing alone would show in the list.
  auto disabled = service();
  disabled["id"] = "off";
  disabled["enabled"] = false;
  auto other = service();
  other["id"] = "theirs";
  other["agentIds"] = {"reviewer"};
  save_registry({granted, disabled, other}, 4);
  auto listing = tool(sessions.hub(), row, "integrations", Json::object());
  EXPECT_EQ(listing["configVersion"], 4);
  ASSERT_EQ(listing["services"].size(), 1u);
  EXPECT_EQ(listing["services"][0]["id"], "svc");
  EXPECT_EQ(listing["services"][0]["hasSecret"], true);
  EXPECT_FALSE(listing["services"][0].contains("credential"));
}

TEST_F(AgentTools, ApprovedRequestIsSentOnceAndItsReceiptKept) {
  save_registry(Json::array({service()}));
  auto request = args("/echo");
  auto first = call(request);
  ASSERT_EQ(first["status"], "needs_approval");
  auto aid = first["approvalId"].get<std::string>();
  // Sorted keys and no white space: this one text is what the approval stores.
  auto canonical = platform::json_text(request, platform::Style::sorted_tight());
  auto approval = sessions.one("SELECT * FROM approvals WHERE id=?", {aid});
  ASSERT_TRUE(approval);
  EXPECT_EQ(approval->text("body"), canonical);
  EXPECT_EQ(approval->text("tool"), "integration_request");
  EXPECT_EQ(approval->text("status"), "pending");
  // Key order and white space do not make other arguments; another value does.
  Json reordered = Json::object();
  // Json keeps insertion order, so walking the members backwards really yields a different text
  // for the same arguments.
  for (auto it = request.rbegin(); it != request.rend(); ++it) reordered[it.key()] = it.value();
  EXPECT_EQ(call(reordered), (Json{{"status", "pending"}, {"approvalId", aid}, {"detail", "No request was sent."}}));
  // Keeps the commandId and changes the path. An approval for one request must not be stretched to
  // cover another.
  auto changed = request;
  changed["path"] = "/other";
  EXPECT_EQ(refusal(changed), "This command ID already has different arguments.");
  EXPECT_EQ(stand_in.hits(), 0);

  sessions.run("UPDATE approvals SET status='approved' WHERE id=?", {aid});
  // An approval alone is not enough: the session's controls are read again at sending time, so a
  // pause set after the approval still holds the request back.
  sessions.run("UPDATE sessions SET controls='{\"paused\": true}'");
  EXPECT_EQ(refusal(request), "This session is stopped. No request was sent.");
  sessions.run("UPDATE sessions SET controls='{\"gatedTools\": [\"mcp__quorvel__integration_request\"]}'");
  EXPECT_EQ(refusal(request), "This tool is blocked for this session.");
  // A refused attempt must not use up the approval, or the request could not go out once the
  // controls are lifted.
  EXPECT_EQ(sessions.one("SELECT status FROM approvals")->text("status"), "approved");
  EXPECT_EQ(stand_in.hits(), 0);
  sessions.run("UPDATE sessions SET controls='{}'");

  auto result = call(request);
  EXPECT_EQ(stand_in.hits(), 1);
  EXPECT_EQ(result["status"], "completed");
  EXPECT_EQ(result["httpStatus"], 200);
  EXPECT_EQ(result["untrustedServiceData"], true);
  EXPECT_EQ(result["body"].get<std::string>().find("sk-live"), std::string::npos);
  EXPECT_EQ(stand_in.last_headers().value("Authorization"), "Bearer " + SECRET);
  // The stored result equals what the caller received, marker included, so the repeated call below
  // can be answered from the table.
  auto stored = sessions.one("SELECT status,result FROM integration_requests");
  EXPECT_EQ(stored->text("status"), "completed");
  EXPECT_EQ(platform::parse_json(stored->text("result")), result);
  EXPECT_EQ(sessions.one("SELECT status FROM approvals")->text("status"), "used");

  EXPECT_EQ(call(request), result);  // the saved result, not a second request
  EXPECT_EQ(stand_in.hits(), 1);
}

TEST_F(AgentTools, RefusalsBeforeTheDatabase) {
  auto record = service("header");
  save_registry(Json::array({record}), 2);
  // The request carries version 1 and the registry is at 2. The next check adds an unknown service
  // and gets the same sentence, so the version is compared before the service is looked up.
  EXPECT_EQ(refusal(args("/echo")), "Service configuration changed. Read integrations and request a new approval.");
  EXPECT_EQ(refusal(args("/echo", {{"serviceId", "unknown"}})),
            "Service configuration changed. Read integrations and request a new approval.");
  EXPECT_EQ(refusal(args("/echo", {{"configVersion", 2}, {"serviceId", "unknown"}})),
            "This service is not enabled for this agent.");
  // The service is configured with "X-Api-Key"; the lower-case spelling must not get round that.
  EXPECT_EQ(refusal(args("/echo", {{"configVersion", 2}, {"headers", {{"x-api-key", "mine"}}}})),
            "The runtime owns the service authentication header.");
  EXPECT_EQ(refusal(args("//elsewhere", {{"configVersion", 2}})), "Use a path inside the configured service.");
  row["agent"] = "reviewer";
  EXPECT_EQ(refusal(args("/echo", {{"configVersion", 2}})), "This service is not enabled for this agent.");
  // No row was left in either table, so a corrected call may reuse its commandId.
  EXPECT_FALSE(sessions.one("SELECT * FROM integration_requests"));
  EXPECT_FALSE(sessions.one("SELECT * FROM approvals"));
}

TEST_F(AgentTools, InFlightRequestBecomesUncertainAndIsNeverSent) {
  save_registry(Json::array({service()}));
  auto request = args("/echo");
  auto aid = call(request)["approvalId"].get<std::string>();
  // Builds by hand the state a crash in mid-send leaves behind: approval used, request executing,
  // no result.
  sessions.run("UPDATE approvals SET status='used' WHERE id=?", {aid});
  sessions.run("UPDATE integration_requests SET status='executing'");
  const std::string DETAIL = "This request is already executing or has no confirmed receipt. Do not repeat it.";
  EXPECT_EQ(call(request), (Json{{"status", "executing"}, {"detail", DETAIL}}));
  // A restart: the table's start-up rule runs first in the manager's first block.
  sessions.hub().db([](sqlite::Connection& db) { setup(db); });
  // The status changes but the advice stays the same, because after a restart nobody can tell
  // whether the request reached the service.
  EXPECT_EQ(call(request), (Json{{"status", "uncertain"}, {"detail", DETAIL}}));
  EXPECT_TRUE(sessions.one("SELECT result FROM integration_requests")->is_null("result"));
  EXPECT_EQ(stand_in.hits(), 0);

  // A new commandId, so this is a separate request and the uncertain one does not affect it.
  auto denied = args("/echo");
  auto other = call(denied)["approvalId"].get<std::string>();
  sessions.run("UPDATE approvals SET status='denied' WHERE id=?", {other});
  EXPECT_EQ(call(denied), (Json{{"status", "denied"}, {"approvalId", other}, {"detail", "No request was sent."}}));
  EXPECT_EQ(stand_in.hits(), 0);
}

TEST(RequestTable, SetupTouchesOnlyExecutingRows) {
  sqlite::Connection db(":memory:");
  setup(db);
  // The status also serves as the command id, so the printed rows show both the old and the new
  // state: "executing=uncertain" is a row that changed.
  for (const char* status : {"pending", "executing", "completed", "uncertain"})
    db.run("INSERT INTO integration_requests VALUES(?,?,?,?,NULL)", {"s1", status, "{}", status});
  // An executing row that already holds a result: its status must change while the result is kept.
  db.run("INSERT INTO integration_requests VALUES('s2','executing','{}','executing','{\"kept\": 1}')");
  setup(db);
  std::string seen;
  // Ordering by rowid gives the order of insertion. A NULL result adds no text after the slash.
  for (const auto& row : db.query("SELECT session_id,command_id,status,result FROM integration_requests ORDER BY rowid"))
    seen += row.text("session_id") + ":" + row.text("command_id") + "=" + row.text("status") + "/" +
            row.text("result") + " ";
  EXPECT_EQ(seen,
            "s1:pending=pending/ s1:executing=uncertain/ s1:completed=completed/ s1:uncertain=uncertain/ "
            "s2:executing=uncertain/{\"kept\": 1} ");
}

}  // namespace
}  // namespace quorvel::shared
