// The event-stream reader: events split anywhere across pieces, data lines joined,
// events without data passed over, long lines cut, and the bound on the whole stream.
#include "platform/event_stream.h"

#include <gtest/gtest.h>

namespace quorvel::platform {
namespace {

// The events of `body` fed in pieces of `step` bytes, and how the reading ended.
std::pair<std::vector<std::string>, EventStream::Read> events(const std::string& body, std::size_t step,
                                                               std::size_t line_limit = 1000, std::size_t total = 100000) {
  EventStream stream(line_limit, total);
  std::vector<std::string> seen;
  EventStream::Read read = EventStream::Read::more;
  for (std::size_t at = 0; at < body.size() && read == EventStream::Read::more; at += step)
    read = stream.feed(std::string_view(body).substr(at, step), [&](std::string data) {
      seen.push_back(data);
      return data != "stop";
    });
  return {seen, read};
}

TEST(EventStream, EventsArriveWhateverThePieces) {
  const std::string body =
      "id: 1\ndata: \n\n"                 // a priming event: no data, not dispatched
      ": keep-alive\nevent: message\r\n"  // comments and other fields are passed over
      "data: {\"a\":\n"
      "data:1}\r\n\r\n"
      "\n\n"
      "data:  two\n\n";
  for (const std::size_t step : {1u, 3u, 7u, 1000u}) {
    const auto [seen, read] = events(body, step);
    EXPECT_EQ(seen, (std::vector<std::string>{"{\"a\":\n1}", "two"})) << step;
    EXPECT_EQ(read, EventStream::Read::more);
  }
}

TEST(EventStream, StopsWhenTheReaderHasWhatItNeeds) {
  const auto [seen, read] = events("data: stop\n\ndata: later\n\n", 5);
  EXPECT_EQ(seen, (std::vector<std::string>{"stop"}));
  EXPECT_EQ(read, EventStream::Read::stopped);
}

TEST(EventStream, TheWholeStreamIsBoundedLineEndsIncluded) {
  EXPECT_EQ(events(std::string(9, ':') + "\n", 4, 1000, 10).second, EventStream::Read::more);
  EXPECT_EQ(events(std::string(10, ':') + "\n", 4, 1000, 10).second, EventStream::Read::exceeded);
  EXPECT_EQ(events(":\n:\n:\n:\n:\n:\n", 1, 1000, 10).second, EventStream::Read::exceeded);
}

TEST(EventStream, ALineLongerThanItsLimitIsReadInPieces) {
  // "data: abc" cut at 6 bytes: "data: " is a data line, "abc\n" an ordinary line.
  const auto [seen, read] = events("data: abc\n\n", 100, 6);
  EXPECT_TRUE(seen.empty());
  EventStream stream(6, 100);
  int lines = 0;
  stream.feed("123456789\n", [](std::string) { return true; }, [&] { ++lines; });
  EXPECT_EQ(lines, 2);
  EXPECT_EQ(stream.total(), 10u);
}

}  // namespace
}  // namespace quorvel::platform
