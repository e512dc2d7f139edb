/*
 * Turns stream pieces, cut anywhere, into lines and those lines into events. feed() looks for line
 * ends, keeps an unfinished tail in pending_ and passes each finished line to line(), which
 * gathers data values in parts_ until a blank line sends them joined to on_event. Both buffers
 * last across calls, so one object must get the pieces of one stream in order. A result other than
 * more ends feed() at once and drops the rest of the piece.
 */
#include "platform/event_stream.h"

namespace quorvel::platform {

EventStream::EventStream(std::size_t line_limit, std::size_t total_limit)
    : line_limit_(line_limit), total_limit_(total_limit) {}

EventStream::Read EventStream::feed(std::string_view piece, const std::function<bool(std::string)>& on_event,
                                    const std::function<void()>& before_line) {
  while (!piece.empty()) {
    const std::size_t room = line_limit_ - pending_.size();
    const std::size_t end = piece.substr(0, room).find('\n');
    // A piece that exactly fills the room is read at once, so a full line never waits in pending_.
    if (end == std::string_view::npos && piece.size() < room) {
      pending_.append(piece);
      return Read::more;
    }
    const std::size_t taken = end == std::string_view::npos ? room : end + 1;
    Read read;
    if (pending_.empty()) {  // the whole line is in this piece: read it in place
      read = line(piece.substr(0, taken), on_event, before_line);
    } else {
      pending_.append(piece.substr(0, taken));
      const std::string text = std::move(pending_);
      pending_.clear();
      read = line(text, on_event, before_line);
    }
    piece.remove_prefix(taken);
    if (read != Read::more) return read;
  }
  return Read::more;
}

EventStream::Read EventStream::line(std::string_view text, const std::function<bool(std::string)>& on_event,
                                    const std::function<void()>& before_line) {
  if (before_line) before_line();
  total_ += text.size();
  if (total_ > total_limit_) return Read::exceeded;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (text.starts_with("data:")) {
    text.remove_prefix(5);
    const std::size_t start = text.find_first_not_of(" \t\r\n\f\v");
    parts_.emplace_back(start == std::string_view::npos ? std::string_view() : text.substr(start));
    return Read::more;
  }
  if (!text.empty() || parts_.empty()) return Read::more;
  std::string data;
  for (std::size_t i = 0; i < parts_.size(); ++i) data += (i ? "\n" : "") + parts_[i];
  // Cleared before on_event runs, so data whose handler throws is not joined to the next event.
  parts_.clear();
  // An event without data, such as the priming event a resumable server opens its
  // stream with, is not dispatched.
  if (data.empty()) return Read::more;
  return on_event(std::move(data)) ? Read::more : Read::stopped;
}

}  // namespace quorvel::platform
