// The remote operation client against the pinned SDK over Streamable HTTP, and against
// small loopback servers of our own for what the SDK will not do on demand.
#include "workers/remote_transport.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/http.h"
#include "support/refusal.h"
#include "workers/mcp_fixture.h"

namespace quorvel::testing {
namespace {

namespace http = platform::http;
using workers::remote_transport::Client;
using workers::remote_transport::RemoteFailure;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Given both to the server process as the token it accepts and to the client as its bearer header;
// the two must be the same string.
const char* const TOKEN = "remote-token-9f2c";

// Starts the SDK server as a node process, so these tests need node on the path. Each caller gets
// its own process and its own sessions.
std::unique_ptr<HttpServer> sdk_with_tools() {
  return std::make_unique<HttpServer>(
      std::vector<std::string>{"node", (MCP_SERVERS / "sdk-http-server.mjs").string(), TOKEN, "--tools"});
}

Json config_for(const std::string& url) {
  return {{"type", "http"}, {"url", url}, {"headers", {{"Authorization", std::string("Bearer ") + TOKEN}}}};
}

// The tool puts a JSON document inside a text item, so the text has to be parsed a second time.
Json text_of(const Json& result) { return platform::parse_json(result["content"][0]["text"].get<std::string>()); }

TEST(RemoteTransport, SdkEchoReportsProgressAndEndsTheSession) {
  auto server = sdk_with_tools();
  // The client works on this object itself, not on a copy: close() empties its headers. It must
  // therefore be declared before the client and outlive it.
  Json config = config_for(server->url());
  std::vector<Json> reports;
  Client client(config, [&](const Json& report) { reports.push_back(report); });
  EXPECT_FALSE(client.cancel());  // nothing in flight
  client.initialize();
  EXPECT_EQ(client.version(), "2025-11-25");
  ASSERT_TRUE(client.session());
  // The accented letter checks that UTF-8 survives both directions, and the echoed authorization
  // proves that the configured header reached the server.
  const Json result = client.call("tools/call", {{"name", "echo"}, {"arguments", {{"text", "héllo"}}}}, "cmd-1");
  EXPECT_EQ(text_of(result), (Json{{"text", "héllo"}, {"authorization", std::string("Bearer ") + TOKEN}}));
  // Reports hold the progress numbers alone; the token that ties them to the call is stripped
  // before the callback sees them.
  EXPECT_EQ(reports, (std::vector<Json>{{{"progress", 1}, {"total", 2}}, {{"progress", 2}, {"total", 2}}}));
  EXPECT_FALSE(client.cancel());  // the call has ended

  // A tool that fails is still a normal result, marked isError, whereas an unknown method is a
  // protocol error and throws. Callers have to handle both.
  const Json failed = client.request("tools/call", {{"name", "fail"}});
  EXPECT_EQ(failed["isError"], true);
  EXPECT_THROW(client.request("no/such/method"), RemoteFailure);

  // Closing ends the session on the server and wipes the credential from the shared config, so the
  // probe below has to take its token from TOKEN. The client still knows its session id
  // afterwards.
  client.close();
  EXPECT_EQ(config["headers"], Json::object());
  // The session is gone on the server: its id now answers 404.
  http::ClientRequest probe{.method = "POST", .url = server->url()};
  probe.headers.set("Authorization", std::string("Bearer ") + TOKEN);
  probe.headers.set("Mcp-Session-Id", *client.session());
  probe.headers.set("Content-Type", "application/json");
  probe.headers.set("Accept", "application/json, text/event-stream");
  probe.body = R"({"jsonrpc":"2.0","id":9,"method":"ping"})";
  EXPECT_EQ(http::fetch(probe).status, 404);
}

TEST(RemoteTransport, ARefusedCredentialFailsWithTheStatus) {
  auto server = sdk_with_tools();
  Json config = {{"url", server->url()}, {"headers", {{"Authorization", "Bearer wrong"}}}};
  Client client(config);
  EXPECT_EQ(refusal([&] { client.initialize(); }), "The remote MCP endpoint answered HTTP 401.");
}

TEST(RemoteTransport, AQuietCallOfTwelveSecondsStillCompletes) {
  auto server = sdk_with_tools();
  Json config = config_for(server->url());
  Client client(config);
  client.initialize();
  // The server says nothing for 12 seconds, longer than the 8 seconds of silence allowed after a
  // cancellation. That shorter limit must not apply to a call nobody cancelled.
  const Json result = client.call("tools/call", {{"name", "slow"}, {"arguments", {{"seconds", 12}}}}, "cmd-2");
  EXPECT_EQ(result["content"][0]["text"], "answered after 12 s");
  client.close();
}

TEST(RemoteTransport, ACancelledCallEndsEightSecondsAfterItsNotice) {
  auto server = sdk_with_tools();
  Json config = config_for(server->url());
  Client client(config);
  client.initialize();
  std::string outcome = "running";
  // The call blocks, so it runs on a thread of its own while this one cancels. outcome is written
  // there and read here after join(), which makes the plain string sufficient.
  std::thread call([&] {
    outcome = refusal([&] { client.call("tools/call", {{"name", "slow"}, {"arguments", {{"seconds", 90}}}}, "c3"); });
  });
  // The owner's thread: the notice goes out once the call is in flight.
  while (!client.cancel()) std::this_thread::sleep_for(50ms);
  // Timing starts once cancel() has returned true, slightly after the client began its own 8
  // seconds. The lower bound is therefore 7. The upper bound of 60 stays under the tool's 90
  // seconds, so it proves that the call was cut short.
  const auto cancelled = Clock::now();
  call.join();
  const auto waited = Clock::now() - cancelled;
  EXPECT_EQ(outcome, "The remote server stayed silent for 8 s after the cancellation.");
  EXPECT_GE(waited, 7s);
  EXPECT_LT(waited, 60s);
  client.close();
}

// A loopback MCP server of our own: initialize and the call answer as `path` says,
// notifications get 202. It keeps the headers of every request it saw.
class Misbehaving {
 public:
  Misbehaving()
      : server_("127.0.0.1", 0, [this](http::Request& request) { return answer(request); }) {
    server_.start();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(server_.port()) + path; }
  // Returns a copy made under the lock, since the listener may add to the list from its own
  // threads while a test reads it.
  std::vector<http::Headers> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  http::Response answer(http::Request& request) {
    {
      // Locked in a scope of its own: the /hold branches below take the same mutex again, and a
      // std::mutex must not be locked twice by one thread.
      std::lock_guard lock(mutex_);
      seen_.push_back(request.headers);
    }
    const Json message = platform::parse_json(request.read_body(1 << 20));
    // Releases the waiting call but answers 404 instead of the usual 202, so the client sees its
    // notice refused. The flag changes under the lock before the wake-up, so the waiter cannot
    // miss it.
    if (request.path == "/hold" && message["method"] == "notifications/cancelled") {
      std::lock_guard lock(mutex_);
      held_ = false;
      released_.notify_all();
      return http::Response{.status = 404};
    }
    // A message without an id is a notification and expects no result, so an empty 202 is the
    // right answer.
    if (!message.contains("id")) return http::Response{.status = 202};
    const Json id = message["id"];
    const std::string& path = request.path;
    // Every path misbehaves in one way; a path not named here gets a proper handshake. That lets
    // the paths that go wrong later, in the call, get past initialize first.
    if (message["method"] == "initialize") {
      // Session ids are tested on both sides of the limit: 201 characters here are refused, the
      // 200 of the next path are accepted.
      if (path == "/long-session") return json({{"jsonrpc", "2.0"}, {"id", id}, {"result", hello()}}, std::string(201, 's'));
      if (path == "/session-200") return json({{"jsonrpc", "2.0"}, {"id", id}, {"result", hello()}}, std::string(200, 's'));
      if (path == "/spaced-session") return json({{"jsonrpc", "2.0"}, {"id", id}, {"result", hello()}}, "a b");
      if (path == "/accepted") return http::Response{.status = 202};
      if (path == "/version") return json({{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"protocolVersion", "1999-01-01"}}}});
      if (path == "/untyped") return http::Response{.body = reply(id).dump()};
      if (path == "/moved") {
        http::Response moved{.status = 307};
        moved.headers.add("Location", "/elsewhere");
        return moved;
      }
      // The body is not compressed at all; the header alone must be enough for a refusal.
      if (path == "/gzip") {
        http::Response zipped = json(reply(id));
        zipped.headers.add("Content-Encoding", "gzip");
        return zipped;
      }
      // 262,144 bytes is 256 KiB, the largest result accepted; /over is a single byte longer.
      if (path == "/exact") return json(padded(id, 262'144));
      if (path == "/over") return json(padded(id, 262'145));
      // The reply carries the text "1" as its id instead of repeating the one it was sent, so the
      // client must not take it for its answer.
      if (path == "/uncorrelated") return json({{"jsonrpc", "2.0"}, {"id", "1"}, {"result", hello()}});
      return json(reply(id));
    }
    // A lookup on a const object does not create a missing key, so this relies on the call
    // carrying _meta. client.call adds it with a progress token even where a test passes none.
    const Json& meta = message["params"]["_meta"];
    if (path == "/hold") {  // answers the call once a cancel notice came, or after 60 s
      std::unique_lock lock(mutex_);
      // Waiting gives up the mutex, so the request that brings the cancel notice can get in. The
      // condition is checked first, so a notice that came before the call also counts. After 60
      // seconds the answer is sent anyway.
      released_.wait_for(lock, 60s, [&] { return !held_; });
      return json({{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"late", true}}}});
    }
    if (path == "/busy") return json({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32800}, {"message", "cancelled"}}}});
    if (path == "/text-error") return json({{"jsonrpc", "2.0"}, {"id", id}, {"error", "no"}});
    if (path == "/null-result") return json({{"jsonrpc", "2.0"}, {"id", id}, {"result", nullptr}});
    std::string events;
    // Frames one server-sent event; the blank line at its end is what completes it for a reader.
    auto event = [&](const Json& value) { events += "event: message\ndata: " + value.dump() + "\n\n"; };
    if (path == "/server-request") event({{"jsonrpc", "2.0"}, {"id", "s-1"}, {"method", "sampling/createMessage"}});
    if (path == "/stream") {
      events += ": keep-alive\n\n";
      // The progress value is text, not a number, so the client must leave it out and keep the
      // numeric total of 10.
      event({{"jsonrpc", "2.0"}, {"method", "notifications/progress"},
             {"params", {{"progressToken", meta["progressToken"]}, {"progress", "half"}, {"total", 10}}}});
      // Progress under a token the client did not hand out belongs to some other call and must be
      // ignored.
      event({{"jsonrpc", "2.0"}, {"method", "notifications/progress"},
             {"params", {{"progressToken", "other"}, {"progress", 1}}}});
      event({{"jsonrpc", "2.0"}, {"method", "notifications/message"}, {"params", {{"level", "info"}}}});
      // One event spread over two data lines, the first without a space after the colon. A reader
      // joins them with a newline, which JSON allows between members, and gets the complete reply.
      events += "data:{\"jsonrpc\":\"2.0\",\n" "data: \"id\":" + id.dump() + ",\"result\":{\"ok\":true}}\n\n";
    }
    // Each event is over 100 bytes, so 20,000 of them pass 2 MB before the valid reply. The client
    // has to stop at its own limit and not reach it.
    if (path == "/flood") {
      for (int i = 0; i < 20'000; ++i)
        event({{"jsonrpc", "2.0"}, {"method", "notifications/progress"},
               {"params", {{"progressToken", meta["progressToken"]}, {"progress", i}}}});
      event({{"jsonrpc", "2.0"}, {"id", id}, {"result", Json::object()}});
    }
    // The JSON is complete, but one newline ends the line and not the event. The stream closes
    // before the blank line, so the reply does not count.
    if (path == "/ended") events += "data: {\"jsonrpc\":\"2.0\",\"id\":" + id.dump() + ",\"result\":{}}\n";
    http::Response streamed{.body = events};
    streamed.headers.add("Content-Type", "text/event-stream");
    return streamed;
  }

  static Json hello() { return {{"protocolVersion", "2025-06-18"}, {"capabilities", Json::object()}}; }
  static Json reply(const Json& id) { return {{"jsonrpc", "2.0"}, {"id", id}, {"result", hello()}}; }
  // An initialize answer whose JSON text is exactly `size` bytes.
  static Json padded(const Json& id, std::size_t size) {
    // The empty pad is added first so that its key and quotes are in the measured size. If that
    // text were 100 bytes and size 262,144, the filler would be 262,044 characters, each one byte
    // as "x" needs no escape.
    Json value = reply(id);
    value["result"]["pad"] = "";
    value["result"]["pad"] = std::string(size - value.dump().size(), 'x');
    return value;
  }
  static http::Response json(const Json& value, const std::string& session = "") {
    http::Response response{.body = value.dump()};
    response.headers.add("Content-Type", "application/json; charset=utf-8");
    if (!session.empty()) response.headers.add("Mcp-Session-Id", session);
    return response;
  }

  std::mutex mutex_;
  std::condition_variable released_;
  // Cleared by the first cancel notice and not set again, so one server object can hold back calls
  // for one test.
  bool held_ = true;
  std::vector<http::Headers> seen_;
  // Last member, so the mutex, the flag and the list exist before requests can arrive and are
  // destroyed after the listener.
  http::Server server_;
};

TEST(RemoteTransport, EachMisbehaviourOfTheHandshakeEndsWithItsSentence) {
  Misbehaving server;
  const std::map<std::string, std::string> expected = {
      {"/ok", ""},
      {"/session-200", ""},
      {"/exact", ""},
      {"/long-session", "Invalid remote session."},
      {"/spaced-session", "Invalid remote session."},
      {"/accepted", "The remote response is not correlated."},
      {"/uncorrelated", "The remote response is not correlated."},
      {"/version", "Unsupported protocol version."},
      {"/untyped", "Unsupported remote response type."},
      {"/gzip", "Encoded remote response is unsupported."},
      {"/over", "Remote result exceeds the limit."},
      {"/moved", "The MCP endpoint redirected. Save its final trusted URL before checking it."},
  };
  // One server is shared, but each path has a new client, so a failed handshake leaves no session
  // or version behind for the next.
  for (const auto& [path, sentence] : expected) {
    Json config = {{"url", server.url(path)}, {"headers", Json::object()}};
    Client client(config);
    EXPECT_EQ(refusal([&] { client.initialize(); }), sentence) << path;
  }
}

TEST(RemoteTransport, HeadersCarryTheSessionAndVersionOnlyOnceAgreed) {
  Misbehaving server;
  Json config = {{"url", server.url("/session-200")}, {"headers", {{"X-Key", "k"}}}};
  Client client(config);
  client.initialize();
  client.close();
  const auto seen = server.seen();
  // Initialize and initialized; the session's DELETE gets 501 from this listener, unseen,
  // and the close still forgets the credential.
  ASSERT_EQ(seen.size(), 2u);
  // Before the handshake there is nothing agreed to announce; the second request then carries both
  // the session and the version the server chose, 2025-06-18, next to the configured headers.
  EXPECT_FALSE(seen[0].get("Mcp-Session-Id"));
  EXPECT_FALSE(seen[0].get("MCP-Protocol-Version"));
  EXPECT_EQ(seen[0].value("Accept-Encoding"), "identity");
  EXPECT_EQ(seen[1].value("Mcp-Session-Id"), std::string(200, 's'));
  EXPECT_EQ(seen[1].value("MCP-Protocol-Version"), "2025-06-18");
  EXPECT_EQ(seen[1].value("X-Key"), "k");
  EXPECT_EQ(config["headers"], Json::object());
}

TEST(RemoteTransport, EachMisbehaviourOfTheCallEndsWithItsSentence) {
  Misbehaving server;
  const std::map<std::string, std::string> expected = {
      {"/server-request", "Server-initiated requests are not enabled."},
      {"/ended", "Remote stream ended or exceeded its limit."},
      {"/flood", "Remote stream ended or exceeded its limit."},  // the reply comes after 1 MB
      {"/null-result", "Invalid remote result."},
      {"/busy", "The remote server rejected the request."},
  };
  for (const auto& [path, sentence] : expected) {
    Json config = {{"url", server.url(path)}};
    Client client(config);
    // Outside the refusal check on purpose: an exception here fails the test instead of passing
    // for the expected sentence.
    client.initialize();
    EXPECT_EQ(refusal([&] { client.call("tools/call", {{"name", "x"}}, "c"); }), sentence) << path;
  }
  // The numeric code of an error reaches the caller unchanged. An error that is plain text has no
  // code, and the failure then holds null.
  for (const auto& [path, code] : std::map<std::string, Json>{{"/busy", -32800}, {"/text-error", nullptr}}) {
    Json config = {{"url", server.url(path)}};
    Client client(config);
    client.initialize();
    try {
      client.call("tools/call", {{"name", "x"}}, "c");
      // Reached when the call returns normally; without it a missing exception would pass
      // unnoticed.
      ADD_FAILURE() << path;
    } catch (const RemoteFailure& failure) {
      EXPECT_EQ(failure.code, code) << path;
    }
  }
}

TEST(RemoteTransport, AStreamReplyTakesOnlyItsOwnNumericProgress) {
  Misbehaving server;
  Json config = {{"url", server.url("/stream")}};
  std::vector<Json> reports;
  Client client(config, [&](const Json& report) { reports.push_back(report); });
  client.initialize();
  // The caller brings a _meta of its own, and the client has to add its progress token to it. The
  // progress events echo that token, so the report below depends on it.
  EXPECT_EQ(client.call("tools/call", {{"name", "x"}, {"_meta", {{"other", 1}}}}, "c"), (Json{{"ok", true}}));
  // Of the two progress events one has a foreign token, and the other loses its non-numeric
  // progress, which leaves the total alone.
  EXPECT_EQ(reports, (std::vector<Json>{{{"total", 10}}}));
}

TEST(RemoteTransport, ARefusedCancelNoticeIsReportedAndLeavesTheCallAlone) {
  Misbehaving server;
  Json config = {{"url", server.url("/hold")}};
  Client client(config);
  client.initialize();
  Json result;
  std::thread call([&] { result = client.call("tools/call", {{"name", "x"}}, "c"); });
  // The notice is answered 404 (false) once the call is in flight; before that nothing is sent.
  bool sent = false;
  while (!sent) {
    // Counted before cancel(): the handshake makes two requests, so a third means the call or a
    // notice has arrived. Sampling afterwards could end the loop with no notice sent, and the call
    // would wait out its 60 seconds.
    sent = server.seen().size() > 2;
    EXPECT_FALSE(client.cancel());
    std::this_thread::sleep_for(20ms);
  }
  call.join();
  // The refused notice did not end the call: its late answer is still delivered. The value is read
  // after join(), when the thread has finished writing it.
  EXPECT_EQ(result, (Json{{"late", true}}));
}

}  // namespace
}  // namespace quorvel::testing
