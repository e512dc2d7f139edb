// The endpoint client against the fake chat-completions server: statuses, bodies,
// streams assembled whole or not at all, cancellation and time-outs.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/errors.h"
#include "providers/endpoint_provider.h"
#include "support/fake_endpoint.h"
#include "support/refusal.h"

namespace quorvel::providers::endpoint_provider {
namespace {

using namespace std::chrono_literals;
using testing::FakeEndpoint;
using testing::refusal;

const std::string INCOMPATIBLE = "Endpoint did not return compatible JSON.";
const std::string INTERRUPTED =
    "The model response was interrupted before completion. No partial tool calls were executed. Retry after "
    "reviewing saved progress.";
const std::string BAD_INDEX = "Invalid streamed tool index.";
const std::string CANCELLED = "Cancelled. No tools were executed from the partial response.";
const std::string TIMED_OUT =
    "The model took too long to respond. Its server may still be finishing the request. No automatic retry was made; "
    "review progress before continuing.";

Json chunk(const Json& delta, const Json& finish = nullptr, int index = 0) {
  return {{"choices", {{{"index", index}, {"delta", delta}, {"finish_reason", finish}}}}};
}

Json piece(int index, const Json& fields) {
  Json call = fields;
  call["index"] = index;
  return chunk({{"tool_calls", {call}}});
}

// Each call sends one chat request answered by the next scripted turn.
class Transport : public ::testing::Test {
 protected:
  Json ask(const Json& answer, bool stream = false, std::chrono::milliseconds timeout = 20s,
           const std::function<void(std::size_t)>& progress = {}, const std::function<bool()>& cancelled = {}) {
    turns_.push_back(answer);
    endpoint_.script({{"turns", turns_}});
    Json payload = {{"model", "m1"}, {"messages", Json::array()}, {"stream", stream}};
    return request(endpoint_.url(), "", "chat/completions", payload, timeout, progress, cancelled);
  }
  std::string refused(const Json& answer, bool stream = false) {
    return refusal([&] { ask(answer, stream); });
  }

  FakeEndpoint endpoint_;
  Json turns_ = Json::array();
};

TEST_F(Transport, StatusesBecomeSentencesWithoutFollowingRedirects) {
  const std::pair<int, std::string> cases[] = {
      {401, "API key rejected."},
      {403, "This account cannot access that endpoint or model."},
      {404, "Endpoint or model not found. Check the API base URL and model."},
      {429, "Provider quota or rate limit reached. No automatic retry was made."},
      {504, "Your model server or its gateway timed out (HTTP 504). Saved work is retained. Retry after checking the "
            "server; no automatic retry was made."},
      {500, "Provider returned HTTP 500. No automatic retry was made."},
      {302, "Provider returned HTTP 302. No automatic retry was made."},
      {418, "Provider returned HTTP 418. No automatic retry was made."},
  };
  for (const auto& [status, sentence] : cases) {
    SCOPED_TRACE(status);
    EXPECT_EQ(refused({{"status", status}, {"json", {{"choices", Json::array()}}}}), sentence);
  }
  EXPECT_EQ(endpoint_.requests().size(), std::size(cases));  // nothing retried, no redirect followed
}

TEST_F(Transport, PlainBodiesAreBoundedObjects) {
  auto exact = ask({{"json", {{"ok", true}}}, {"pad", REPLY_LIMIT}});
  EXPECT_EQ(exact, (Json{{"ok", true}}));
  EXPECT_EQ(refused({{"json", {{"ok", true}}}, {"pad", REPLY_LIMIT + 1}}),
            "Provider response exceeded the supported size.");
  EXPECT_EQ(refused({{"text", ""}}), INCOMPATIBLE);
  EXPECT_EQ(refused({{"text", "{\"a\": "}}), INCOMPATIBLE);
  EXPECT_EQ(refused({{"text", std::string(2000, '[') + std::string(2000, ']')}}), INCOMPATIBLE);  // too deep
  EXPECT_EQ(refused({{"json", Json::array({1})}}), "Provider returned an unsupported response.");
  EXPECT_EQ(ask({{"text", "{\"n\": 1e400}"}})["n"].get<double>(), std::numeric_limits<double>::infinity());
  // A stream is read only when one was asked for and the reply is one.
  EXPECT_EQ(ask({{"json", {{"plain", 1}}}}, true), (Json{{"plain", 1}}));
  EXPECT_EQ(refused({{"events", {chunk({{"content", "x"}}, "stop")}}}, false), INCOMPATIBLE);
}

TEST_F(Transport, HeadersKeyAndBodyAsSent) {
  endpoint_.script({{"models", {{"json", {{"data", Json::array()}}}}}});
  request(endpoint_.url() + "/", "", "models", std::nullopt, 5s);
  turns_.push_back({{"json", Json::object()}});
  endpoint_.script({{"turns", turns_}});
  request(endpoint_.url(), "sk-secret", "chat/completions", Json{{"text", "caf\u00e9 \xf0\x9f\x98\x80"}}, 5s);
  auto seen = endpoint_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["method"], "GET");
  EXPECT_EQ(seen[0]["path"], "/v1/models");
  EXPECT_EQ(seen[0]["authorization"], "");
  EXPECT_EQ(seen[0]["body"], "");
  EXPECT_EQ(seen[1]["method"], "POST");
  EXPECT_EQ(seen[1]["authorization"], "Bearer sk-secret");
  EXPECT_EQ(seen[1]["body"]["text"], "caf\u00e9 \xf0\x9f\x98\x80");
}

TEST_F(Transport, RefusedAddressesNeverReachTheNetwork) {
  EXPECT_EQ(refusal([&] { request("ftp://127.0.0.1:1/v1", "", "models"); }),
            "Use HTTPS, or HTTP for an explicitly configured local service.");
  EXPECT_EQ(refusal([&] { request("http://user:sk-secret@127.0.0.1:1/v1", "", "models"); }),
            "Use a base URL without credentials, query or fragment.");
  EXPECT_EQ(refusal([&] { request("http://example.com/v1", "", "models"); }),
            "Use HTTPS, or HTTP for an explicitly configured local service.");
  EXPECT_TRUE(endpoint_.requests().empty());
  // Nothing listens on port 1.
  EXPECT_EQ(refusal([&] { request("http://127.0.0.1:1/v1", "sk-secret", "models"); }),
            "Provider could not be reached. Check the server address and connection. No automatic retry was made.");
}

TEST_F(Transport, StreamsAreAssembledInIndexOrder) {
  Json events = {
      chunk({{"role", "assistant"}, {"content", "Hel"}}),
      chunk({{"content", "lo"}}),
      chunk({{"content", "ignored"}}, nullptr, 1),
      piece(3, {{"id", "c3"}, {"function", {{"name", "Gl"}, {"arguments", "{\"pattern\""}}}}),
      piece(0, {{"id", "c0"}, {"type", "function"}, {"function", {{"name", "Read"}, {"arguments", "{}"}}}}),
      piece(3, {{"id", "c3"}, {"function", {{"name", "ob"}, {"arguments", ": \"*\"}"}}}}),
      "event: ping",
      ": a comment",
      {{"choices", Json::array()}, {"usage", {{"prompt_tokens", 3}}}},
      {{"choices", Json::array()}, {"usage", nullptr}},
      chunk(Json::object(), "tool_calls"),
      chunk(Json::object(), nullptr),
  };
  auto response = ask({{"events", events}}, true);
  EXPECT_EQ(platform::json_text(response),
            platform::json_text(Json{
                {"choices",
                 {{{"message",
                    {{"role", "assistant"},
                     {"content", "Hello"},
                     {"tool_calls",
                      {{{"id", "c0"}, {"type", "function"}, {"function", {{"name", "Read"}, {"arguments", "{}"}}}},
                       {{"id", "c3c3"},
                        {"type", "function"},
                        {"function", {{"name", "Glob"}, {"arguments", "{\"pattern\": \"*\"}"}}}}}}}},
                   {"finish_reason", "tool_calls"}}}},
                {"usage", {{"prompt_tokens", 3}}}}));

  auto plain = ask({{"events", {chunk({{"content", "x"}}, "stop"), "data:[DONE]"}}, {"done", false}}, true);
  EXPECT_EQ(plain["choices"][0]["message"], (Json{{"role", "assistant"}, {"content", "x"}}));
  EXPECT_EQ(plain["usage"], Json::object());
}

TEST_F(Transport, PartialOrFaultyStreamsReturnNothing) {
  const Json stop = chunk({{"content", "partial"}}, "stop");
  struct Case {
    std::string name;
    Json answer;
    std::string sentence;
  };
  const Case cases[] = {
      {"no end marker", {{"events", {stop}}, {"done", false}}, INTERRUPTED},
      {"no finish reason", {{"events", {chunk({{"content", "x"}})}}}, INTERRUPTED},
      {"empty data line", {{"events", {stop, "data:"}}}, INCOMPATIBLE},
      {"data that is no JSON", {{"events", {"data: {oops"}}}, INCOMPATIBLE},
      {"error after content",
       {{"events", {chunk({{"content", "x"}}), {{"error", {{"message", "overloaded"}}}}, stop}}},
       "The model server reported a streaming error. No partial tool calls were executed."},
      {"index 100", {{"events", {piece(100, {{"id", "a"}}), stop}}}, BAD_INDEX},
      {"index -1", {{"events", {piece(-1, {{"id", "a"}}), stop}}}, BAD_INDEX},
      {"index true", {{"events", {chunk({{"tool_calls", {{{"index", true}}}}}), stop}}}, BAD_INDEX},
      {"index as text", {{"events", {chunk({{"tool_calls", {{{"index", "0"}}}}}), stop}}}, BAD_INDEX},
      {"index 1.5", {{"events", {chunk({{"tool_calls", {{{"index", 1.5}}}}}), stop}}}, BAD_INDEX},
      {"event that is a list", {{"events", {"data: [1]", stop}}}, "The model stream held an event of an unknown shape. "
                                                                  "No partial tool calls were executed."},
      {"content that is no text", {{"events", {chunk({{"content", {1}}}), stop}}},
       "The model stream held an event of an unknown shape. No partial tool calls were executed."},
      {"invalid UTF-8", {{"events", {"hex:646174613a207b2278223a2022ff227d", stop}}}, INCOMPATIBLE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refused(c.answer, true), c.sentence);
  }
}

TEST_F(Transport, StreamsAreBoundedInSize) {
  // Five events of 900,000 characters pass the limit at the fifth.
  Json events = Json::array();
  for (int i = 0; i < 5; ++i) events.push_back(chunk({{"content", std::string(900'000, 'a')}}));
  events.push_back(chunk(Json::object(), "stop"));
  EXPECT_EQ(refused({{"events", events}}, true),
            "Model stream exceeded its supported size or duration. No tools were executed from the partial response.");
  // So does one line that never ends.
  EXPECT_EQ(refused({{"events", {std::string(REPLY_LIMIT + 10, 'x')}}, {"done", false}}, true),
            "Model stream exceeded its supported size or duration. No tools were executed from the partial response.");
}

TEST_F(Transport, ProgressIsToldAtTheFirstEventAndThenThrottled) {
  std::vector<std::size_t> told;
  Json events = Json::array();
  for (int i = 0; i < 50; ++i) events.push_back(chunk({{"content", "x"}}));
  events.push_back(chunk(Json::object(), "stop"));
  auto response = ask({{"events", events}}, true, 20s, [&](std::size_t bytes) { told.push_back(bytes); });
  EXPECT_EQ(response["choices"][0]["message"]["content"], std::string(50, 'x'));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_GT(told[0], 0u);
}

TEST_F(Transport, ACancelledStreamFailsAtItsNextLineEvenTheEndMarker) {
  EXPECT_EQ(refusal([&] {
              ask({{"events", {chunk({{"content", "x"}}, "stop")}}}, true, 20s, {}, [] { return true; });
            }),
            CANCELLED);
}

// The transfer itself ends when the caller gives up, whatever the server does; a
// client that waited would end with the time-out sentence instead.
TEST_F(Transport, CancellingEndsAStalledTransfer) {
  std::atomic<bool> cancelled = false;
  std::thread cancel([&] {
    std::this_thread::sleep_for(300ms);
    cancelled = true;
  });
  auto stalled_stream = refusal([&] {
    ask({{"events", {chunk({{"content", "x"}})}}, {"done", false}, {"stall", true}}, true, 120s, {},
        [&] { return cancelled.load(); });
  });
  cancel.join();
  EXPECT_EQ(stalled_stream, CANCELLED);

  cancelled = false;
  std::thread again([&] {
    std::this_thread::sleep_for(300ms);
    cancelled = true;
  });
  auto slow_answer =
      refusal([&] { ask({{"json", Json::object()}, {"delay", 120'000}}, false, 150s, {}, [&] { return cancelled.load(); }); });
  again.join();
  EXPECT_EQ(slow_answer, CANCELLED);
}

TEST_F(Transport, SilenceBeyondTheTimeOutEndsTheRequest) {
  EXPECT_EQ(refusal([&] { ask({{"json", Json::object()}, {"delay", 60'000}}, false, 1s); }), TIMED_OUT);
  EXPECT_EQ(refusal([&] { ask({{"events", {chunk({{"content", "x"}})}}, {"done", false}, {"stall", true}}, true, 1s); }),
            TIMED_OUT);
}

}  // namespace
}  // namespace quorvel::providers::endpoint_provider
