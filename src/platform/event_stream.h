#pragma once
// A reader of Server-Sent Events bodies, fed the pieces of a streamed HTTP answer as
// they arrive (http::ClientRequest::on_data). It keeps one unfinished line and the data
// of one unfinished event, never the stream.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::platform {

class EventStream {
 public:
  // `line_limit`: the most bytes of one line, line end included; a longer line is cut
  // into pieces of that size, each read as a line of its own. `total_limit`: the most
  // bytes of the whole stream, line ends included.
  EventStream(std::size_t line_limit, std::size_t total_limit);

  enum class Read { more, stopped, exceeded };

  // Reads `piece`, and for every complete event whose joined data (its "data:" lines,
  // leading white space of each removed, joined by line feeds) is not empty calls
  // `on_event` with that data; `before_line` runs before each line (what it throws passes
  // through). `stopped` once `on_event` answers false, `exceeded` once the lines read
  // pass the total limit; nothing more is read after either.
  Read feed(std::string_view piece, const std::function<bool(std::string data)>& on_event,
            const std::function<void()>& before_line = {});

  // Bytes of every line read so far.
  std::size_t total() const { return total_; }

 private:
  Read line(std::string_view text, const std::function<bool(std::string)>& on_event,
            const std::function<void()>& before_line);

  std::size_t line_limit_;
  std::size_t total_limit_;
  std::size_t total_ = 0;
  std::string pending_;  // the unfinished line
  std::vector<std::string> parts_;
};

}  // namespace quorvel::platform
