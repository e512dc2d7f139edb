// The HTTP listener. A few I/O threads run every accept, read and write
// asynchronously, each connection on a strand of its own, so an idle or slow client
// costs a socket and a little memory, never a thread. A request whose head (and body,
// when the owner asks for it to be read ahead) is in goes to a bounded pool of
// handler threads, where the handler runs as plain blocking code. A stepped answer
// goes back to that pool for each of its steps and holds no thread in between.
#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <limits>
#include <list>
#include <mutex>
#include <thread>

#include "platform/errors.h"
#include "platform/http.h"

namespace quorvel::platform::http {
namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::string_view server_name = "Quorvel";
// How long a failed accept (no descriptor or memory left) waits before it tries again.
constexpr auto accept_retry = std::chrono::milliseconds(100);
// How often a body waiting for room in the body budget looks again.
constexpr auto budget_retry = std::chrono::milliseconds(20);

// Header text never carries a line break of its own: no answer can be split.
std::string header_text(std::string_view text) {
  std::string clean(text);
  clean.erase(std::remove_if(clean.begin(), clean.end(), [](char c) { return c == '\r' || c == '\n'; }), clean.end());
  return clean;
}

// A method name as the standard error message quotes it.
std::string repr(std::string_view text) {
  const char quote = text.find('\'') != std::string_view::npos && text.find('"') == std::string_view::npos ? '"' : '\'';
  return quote + std::string(text) + quote;
}

std::optional<std::size_t> plain_decimal(const std::optional<std::string>& text) {
  if (!text || text->empty() || text->size() > 18) return std::nullopt;
  if (!std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return static_cast<std::size_t>(std::stoull(*text));
}

bool is_parse_error(const beast::error_code& error) {
  return error.category() == beast::http::make_error_code(beast::http::error::bad_method).category() &&
         error != beast::http::error::end_of_stream && error != beast::http::error::partial_message;
}

// Out of descriptors or memory: waiting may help, giving up never does.
bool exhausted(const beast::error_code& error) {
  if (error.category() != boost::system::system_category()) return false;
  const int code = error.value();
  return code == EMFILE || code == ENFILE || code == ENOMEM || code == ENOBUFS;
}

std::size_t default_ceiling() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 4096;
  return std::max<std::size_t>(8, static_cast<std::size_t>(limit.rlim_cur) / 4);
}

// The status line and headers of an answer, blank line included.
std::string head_text(const Response& response, const std::vector<std::pair<std::string, std::string>>& closing) {
  const std::string phrase = response.reason.empty() ? reason(response.status) : response.reason;
  std::string head = "HTTP/1.0 " + std::to_string(response.status) + " " + header_text(phrase) + "\r\n";
  head += "Server: " + std::string(server_name) + "\r\n";
  head += "Date: " + http_date(std::time(nullptr)) + "\r\n";
  auto add = [&head](const std::string& name, const std::string& value) {
    head += header_text(name) + ": " + header_text(value) + "\r\n";
  };
  for (const auto& [name, value] : response.headers.fields()) add(name, value);
  for (const auto& [name, value] : closing) add(name, value);
  return head + "\r\n";
}

// Bytes of request bodies held at once by one listener's connections.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t total) : total_(total), free_(total) {}
  std::size_t total() const { return total_; }
  // Takes `bytes` when that much is free; false otherwise.
  bool take(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    if (bytes > free_) return false;
    free_ -= bytes;
    return true;
  }
  void give(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    free_ += bytes;
  }

 private:
  const std::size_t total_;
  std::mutex mutex_;
  std::size_t free_;
};

// Handler threads: one more is started whenever tasks outnumber the idle threads, up to `most`.
// A thread that cannot be started (a thread or memory limit) is simply not added:
// the waiting task runs on the threads there are.
class Pool {
 public:
  explicit Pool(std::size_t most) : most_(std::max<std::size_t>(1, most)) {}

  // The first thread; throws Unavailable when even that one cannot start.
  void start() {
    std::lock_guard lock(mutex_);
    if (!threads_.empty()) return;
    if (!grow()) throw Unavailable("The listener could not start a thread to answer requests.");
  }

  void submit(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
    if (tasks_.size() > idle_ && threads_.size() < most_) grow();
    ready_.notify_one();
  }

  // Drops the tasks not started, then waits for the threads to end.
  void stop() {
    std::deque<std::function<void()>> dropped;
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      dropped.swap(tasks_);
      threads.swap(threads_);
      ready_.notify_all();
    }
    for (auto& thread : threads) thread.join();
  }

 private:
  bool grow() {
    try {
      threads_.emplace_back([this] { work(); });
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      --idle_;
      if (stopping_) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
  }

  const std::size_t most_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

class Connection;

// Where a connection stands. `reading` and `queued` are idle as far as shutdown is
// concerned: nothing of the service has run for them yet. `waiting` is a stepped answer
// between its steps (writing a step's text, or waiting for the next step to be due or
// to get a thread), which shutdown ends at once.
enum class Phase { reading, queued, running, writing, waiting, done };

}  // namespace

struct ServerState {
  ServerState(Handler handler, ServerOptions options)
      : handler(std::move(handler)),
        options(std::move(options)),
        ceiling(this->options.max_connections ? this->options.max_connections : default_ceiling()),
        budget(this->options.body_budget),
        pool(this->options.handler_threads),
        slow_pool(this->options.slow_threads) {}

  void accept_next();
  void on_accept(const beast::error_code& error, tcp::socket socket);
  void admit(tcp::socket socket);
  // Moves `connection` from `from` to `to`; false when it has left `from` already, or
  // when the listener is closing and `to` would start the service's work for it.
  bool advance(Connection& connection, Phase from, Phase to);
  // Takes `connection` out of the open connections for good.
  void forget(Connection& connection);
  // Takes out the oldest connection that is still sending its request; none when every
  // open connection is being answered. Called with `mutex` held.
  std::shared_ptr<Connection> take_oldest_reading();
  void run_io();

  const Handler handler;
  const ServerOptions options;
  const std::size_t ceiling;
  BodyBudget budget;
  int port = 0;

  std::mutex mutex;
  std::condition_variable changed;  // phases, stop requests, closing
  std::list<std::shared_ptr<Connection>> open;  // in the order they were accepted
  std::size_t running = 0;  // connections whose handler runs
  std::size_t writing = 0;  // connections whose answer is being written
  bool started = false;
  bool stop_requested = false;
  bool closing = false;
  bool closed = false;
  bool abandoned = false;  // a handler outlasted close(): the state stays alive for it
  // When a failed accept was last reported; it is reported at most once a minute.
  // Touched only on the acceptor's strand.
  std::optional<Clock::time_point> accept_reported;
  std::atomic<bool> io_failed = false;

  Pool pool;
  Pool slow_pool;  // the requests that options.slow names
  std::vector<std::thread> io_threads;
  // Last, so that they go first: pending operations hold connections, whose
  // destruction uses the members above.
  net::io_context io;
  net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(io);
  tcp::acceptor acceptor{net::make_strand(io)};
  net::steady_timer retry{acceptor.get_executor()};
};

namespace {

// A best-effort 503 on a socket nobody will read or write again: one non-blocking
// send of a short answer, which a fresh socket's buffer always takes. What the client
// has sent already is read first: a socket closed with unread input is reset, and the
// reset would take the answer with it.
void refuse(tcp::socket& socket, const ServerOptions& options) {
  const int fd = socket.native_handle();
  char scratch[4096];
  while (::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
  }
  const Response answer = error_page(503);
  const std::string text = head_text(answer, options.closing_headers) + answer.body;
  [[maybe_unused]] auto sent = ::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ServerState& state, tcp::socket socket) : state_(state), stream_(std::move(socket)) {}

  ~Connection() {
    body_.clear();
    body_.shrink_to_fit();
    state_.budget.give(charged_);
  }

  // Guarded by the state's mutex.
  Phase phase = Phase::reading;
  std::optional<std::list<std::shared_ptr<Connection>>::iterator> place;

  void start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_head(); });
  }

  // Ends the connection from any thread, without an answer (or with a best-effort
  // 503 when `refused`): its pending read or wait completes with an error and ends there.
  void end_now(bool refused = false) {
    net::post(stream_.get_executor(), [self = shared_from_this(), refused] {
      if (refused) {
        refuse(self->stream_.socket(), self->state_.options);
      } else {
        beast::error_code ignored;
        self->stream_.socket().close(ignored);
      }
      self->timer_.cancel();
      self->state_.forget(*self);
    });
  }

  // After the listener's threads have ended: nothing else touches the connection.
  void close_socket() {
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

 private:
  void read_head() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(state_.options.header_bytes, std::numeric_limits<std::uint32_t>::max())));
    // The body is read later, against the limit the handler names.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    stream_.expires_after(state_.options.read_timeout);
    beast::http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](const beast::error_code& error, std::size_t) { self->on_head(error); });
  }

  void on_head(const beast::error_code& error) {
    if (error == beast::http::error::header_limit) return answer_itself(error_page(431));
    if (is_parse_error(error)) return answer_itself(error_page(400, "Bad request syntax"));
    if (error) return end_now();  // closed, reset or timed out before a whole head: nobody to answer
    const auto& message = parser_->get();
    method_ = std::string(message.method_string());
    if (method_ != "GET" && method_ != "POST" && method_ != "HEAD")
      return answer_itself(error_page(501, "Unsupported method (" + repr(method_) + ")"));
    make_request(message);
    try {
      slow_ = state_.options.slow && state_.options.slow(request_);
    } catch (const std::exception&) {
      slow_ = false;
    }
    bool ahead = false;
    if (state_.options.read_ahead && content_length_ > 0) {
      try {
        ahead = state_.options.read_ahead(request_);
      } catch (const std::exception&) {
        ahead = false;  // the handler decides again, and reads on its own thread if it must
      }
    }
    if (!ahead) return queue();
    read_body_async([self = shared_from_this()] { self->queue(); });
  }

  template <class Message>
  void make_request(const Message& message) {
    request_.method = method_;
    request_.target = std::string(message.target());
    const std::string_view before_fragment = std::string_view(request_.target).substr(0, request_.target.find('#'));
    const std::size_t question = before_fragment.find('?');
    request_.path = std::string(before_fragment.substr(0, question));
    if (question != std::string_view::npos) request_.query = std::string(before_fragment.substr(question + 1));
    for (const auto& field : message) request_.headers.add(std::string(field.name_string()), std::string(field.value()));
    beast::error_code ignored;
    request_.peer = stream_.socket().remote_endpoint(ignored).address().to_string();
    request_.content_length = plain_decimal(request_.headers.get("Content-Length"));
    content_length_ = request_.content_length.value_or(0);
    request_.read_body = [this](std::size_t limit) -> const std::string& { return read_body(limit); };
  }

  // --- the body, read on the connection's strand ---

  void read_body_async(std::function<void()> done) {
    body_deadline_ = Clock::now() + state_.options.read_timeout;
    if (content_length_ > state_.budget.total())
      return fail_body(std::make_exception_ptr(
                           Unavailable("The request body is larger than this service can hold at once.")),
                       done);
    reserve(std::move(done));
  }

  // Waits for room in the body budget, so that bodies read at once stay within it.
  void reserve(std::function<void()> done) {
    if (state_.budget.take(content_length_)) {
      charged_ = content_length_;
      return receive(std::move(done));
    }
    if (Clock::now() >= body_deadline_)
      return fail_body(std::make_exception_ptr(Unavailable(
                           "The service is reading too many request bodies at once. Try again shortly.")),
                       done);
    timer_.expires_after(budget_retry);
    timer_.async_wait([self = shared_from_this(), done = std::move(done)](const beast::error_code& error) mutable {
      if (error) return self->fail_body(std::make_exception_ptr(Unavailable("The connection was closed.")), done);
      self->reserve(std::move(done));
    });
  }

  void receive(std::function<void()> done) {
    body_.assign(content_length_, '\0');
    // The head's read may already hold the start of the body.
    const std::size_t buffered = std::min(buffer_.size(), body_.size());
    net::buffer_copy(net::buffer(body_.data(), buffered), buffer_.data());
    buffer_.consume(buffered);
    if (buffered == body_.size()) {
      body_read_ = true;
      return done();
    }
    stream_.expires_at(body_deadline_);
    net::async_read(stream_, net::buffer(body_.data() + buffered, body_.size() - buffered),
                    [self = shared_from_this(), done = std::move(done)](const beast::error_code& error, std::size_t) {
                      if (!error) {
                        self->body_read_ = true;
                        return done();
                      }
                      // The client declared more than it sent: its fault, told as such.
                      const std::string text =
                          error == beast::error::timeout
                              ? "The request body did not arrive within " +
                                    std::to_string(self->state_.options.read_timeout.count()) + " s."
                              : std::string("The request body ended before its declared length.");
                      self->fail_body(std::make_exception_ptr(UserError(text)), done);
                    });
  }

  void fail_body(std::exception_ptr failure, const std::function<void()>& done) {
    body_failure_ = std::move(failure);
    body_read_ = true;
    done();
  }

  // On a handler thread: the body read ahead, or read now while the handler waits.
  const std::string& read_body(std::size_t limit) {
    if (content_length_ > limit) {
      throw BodyTooLarge("The request body is larger than " + std::to_string(limit) + " bytes.");
    }
    if (!body_read_) {
      auto read = std::make_shared<std::promise<void>>();
      auto finished = read->get_future();
      net::post(stream_.get_executor(), [self = shared_from_this(), read] {
        self->read_body_async([read] { read->set_value(); });
      });
      finished.get();
    }
    if (body_failure_) std::rethrow_exception(body_failure_);
    return body_;
  }

  // --- answering ---

  void queue() {
    if (!state_.advance(*this, Phase::reading, Phase::queued)) return end_now();
    try {
      pool().submit([self = shared_from_this()] { self->answer(); });
    } catch (const std::exception&) {
      end_now();
    }
  }

  // The pool of this request's handler and steps.
  Pool& pool() { return slow_ ? state_.slow_pool : state_.pool; }

  // On a handler thread.
  void answer() {
    if (!state_.advance(*this, Phase::queued, Phase::running)) return end_now();
    try {
      Response response;
      try {
        response = state_.handler(request_);
      } catch (...) {
        std::fputs("quorvel: a request handler failed; the connection was closed without an answer.\n", stderr);
        return end_now();
      }
      const bool stepped = response.step && method_ != "HEAD";
      if (!state_.advance(*this, Phase::running, stepped ? Phase::waiting : Phase::writing)) return end_now();
      net::post(stream_.get_executor(), [self = shared_from_this(), response = std::move(response), stepped]() mutable {
        if (!stepped) return self->write(std::move(response), self->method_ == "HEAD");
        self->response_ = std::move(response);
        self->write_step({.text = head_text(self->response_, self->state_.options.closing_headers)});
      });
    } catch (const std::exception&) {
      end_now();  // out of memory while answering: this connection alone ends
    }
  }

  // --- a stepped answer: `waiting` between its steps, `running` while one runs ---

  // On the strand: writes a step's text (the head first), then ends the answer or waits
  // for the next step. A failed write (the client gone, the write timed out, the socket
  // closed by end_now) ends it without a word.
  void write_step(Step step) {
    piece_ = std::move(step.text);
    stream_.expires_after(state_.options.read_timeout);
    net::async_write(stream_, net::buffer(piece_),
                     [self = shared_from_this(), last = step.last, next = step.next](const beast::error_code& error,
                                                                                     std::size_t) {
      self->stream_.expires_never();
      if (error || last) return self->end_steps();
      self->timer_.expires_after(next);
      self->timer_.async_wait([self](const beast::error_code& waited) {
        if (!waited) self->queue_step();
      });
    });
  }

  // On the strand, once the next step is due.
  void queue_step() {
    try {
      pool().submit([self = shared_from_this()] { self->take_step(); });
    } catch (const std::exception&) {
      end_steps();
    }
  }

  // On a handler thread.
  void take_step() {
    if (!state_.advance(*this, Phase::waiting, Phase::running)) return end_now();
    Step step;
    try {
      step = response_.step();
    } catch (...) {
      std::fputs("quorvel: a streamed answer failed; its connection was closed.\n", stderr);
      step = {.last = true};
    }
    if (!state_.advance(*this, Phase::running, Phase::waiting)) return end_now();
    net::post(stream_.get_executor(),
              [self = shared_from_this(), step = std::move(step)]() mutable { self->write_step(std::move(step)); });
  }

  // On the strand.
  void end_steps() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.socket().close(ignored);
    state_.forget(*this);
  }

  // The server's own error answers, before any handler.
  void answer_itself(Response response) {
    if (!state_.advance(*this, Phase::reading, Phase::writing)) return end_now();
    write(std::move(response), false);
  }

  void write(Response response, bool head_only) {
    response_ = std::move(response);
    head_ = head_text(response_, state_.options.closing_headers);
    const std::array<net::const_buffer, 2> parts = {
        net::buffer(head_), net::buffer(head_only ? std::string_view{} : std::string_view(response_.body))};
    stream_.expires_after(state_.options.read_timeout);
    net::async_write(stream_, parts, [self = shared_from_this()](const beast::error_code& error, std::size_t) {
      beast::error_code ignored;
      if (!error) self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      self->stream_.socket().close(ignored);
      // Before the connection leaves the open ones, so that close() waits for it too.
      if (!error && self->response_.after_send) self->response_.after_send();
      self->state_.forget(*self);
    });
  }

  ServerState& state_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<beast::http::request_parser<beast::http::empty_body>> parser_;
  net::steady_timer timer_{stream_.get_executor()};
  std::string method_;
  bool slow_ = false;  // answered on the slow pool
  Request request_;
  Response response_;
  std::string head_;
  std::string piece_;  // the text of a stepped answer's write under way
  std::size_t content_length_ = 0;
  // The body: written on the strand, then read by the handler once `body_read_` is
  // set (the pool's queue or the promise orders the two).
  std::string body_;
  std::exception_ptr body_failure_;
  bool body_read_ = false;
  std::size_t charged_ = 0;  // bytes taken from the body budget
  Clock::time_point body_deadline_;
};

}  // namespace

void ServerState::accept_next() {
  acceptor.async_accept(net::make_strand(io), [this](const beast::error_code& error, tcp::socket socket) {
    on_accept(error, std::move(socket));
  });
}

void ServerState::on_accept(const beast::error_code& error, tcp::socket socket) {
  if (error == net::error::operation_aborted || !acceptor.is_open()) return;
  if (error && exhausted(error)) {
    if (!accept_reported || Clock::now() - *accept_reported > std::chrono::minutes(1)) {
      accept_reported = Clock::now();
      // strerror, not the category's message: nothing here may need a descriptor of its own.
      std::fprintf(stderr, "quorvel: the listener on port %d cannot accept connections (%s); it tries again shortly.\n",
                   port, std::strerror(error.value()));
    }
    retry.expires_after(accept_retry);
    retry.async_wait([this](const beast::error_code& waited) {
      if (!waited) accept_next();
    });
    return;
  }
  if (!error) {
    try {
      admit(std::move(socket));
    } catch (const std::exception&) {
      // Out of memory for this one connection: its socket closes, the listener goes on.
    }
  }
  accept_next();
}

void ServerState::admit(tcp::socket socket) {
  std::shared_ptr<Connection> connection;
  std::shared_ptr<Connection> evicted;
  {
    std::lock_guard lock(mutex);
    if (closing) return;
    if (open.size() >= ceiling && !(evicted = take_oldest_reading())) {
      refuse(socket, options);
      return;
    }
    connection = std::make_shared<Connection>(*this, std::move(socket));
    connection->place = open.insert(open.end(), connection);
  }
  if (evicted) evicted->end_now();
  connection->start();
}

std::shared_ptr<Connection> ServerState::take_oldest_reading() {
  for (auto it = open.begin(); it != open.end(); ++it) {
    if ((*it)->phase != Phase::reading) continue;
    auto connection = *it;
    connection->phase = Phase::done;
    connection->place.reset();
    open.erase(it);
    return connection;
  }
  return nullptr;
}

bool ServerState::advance(Connection& connection, Phase from, Phase to) {
  std::lock_guard lock(mutex);
  if (connection.phase != from) return false;
  if (closing && (to == Phase::queued || to == Phase::running || to == Phase::waiting)) return false;
  if (from == Phase::running) --running;
  if (to == Phase::running) ++running;
  if (to == Phase::writing) ++writing;
  connection.phase = to;
  changed.notify_all();
  return true;
}

void ServerState::forget(Connection& connection) {
  std::shared_ptr<Connection> last;  // released after the lock: it may be the last reference
  std::lock_guard lock(mutex);
  if (connection.phase == Phase::running) --running;
  if (connection.phase == Phase::writing) --writing;
  connection.phase = Phase::done;
  if (connection.place) {
    last = **connection.place;
    open.erase(*connection.place);
    connection.place.reset();
  }
  changed.notify_all();
}

void ServerState::run_io() {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception&) {
      // Only a lack of memory gets here; the connection it hit has lost its handler.
      if (!io_failed.exchange(true))
        std::fputs("quorvel: a listener thread ran out of memory; a connection was dropped.\n", stderr);
    }
  }
}

Server::Server(const std::string& address, int port, Handler handler, ServerOptions options)
    : state_(std::make_shared<ServerState>(std::move(handler), std::move(options))) {
  beast::error_code error;
  const auto ip = net::ip::make_address(address, error);
  if (error) throw Unavailable("The address " + address + " is not an IP address.");
  const tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
  auto& acceptor = state_->acceptor;
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(net::socket_base::max_listen_connections, error);
  if (error) {
    throw Unavailable("Could not listen on " + address + ":" + std::to_string(port) + ": " + error.message());
  }
  state_->port = acceptor.local_endpoint().port();
}

Server::~Server() { close(); }

int Server::port() const { return state_->port; }

void Server::start() {
  auto& state = *state_;
  {
    std::lock_guard lock(state.mutex);
    if (state.started || state.closing) return;
    state.started = true;
  }
  state.pool.start();
  state.slow_pool.start();
  net::post(state.acceptor.get_executor(), [&state] { state.accept_next(); });
  for (std::size_t i = 0; i < std::max<std::size_t>(1, state.options.io_threads); ++i) {
    try {
      state.io_threads.emplace_back([&state] { state.run_io(); });
    } catch (const std::system_error&) {
      if (state.io_threads.empty()) throw Unavailable("The listener could not start a thread for its connections.");
      break;
    }
  }
}

void Server::serve() {
  start();
  auto& state = *state_;
  std::unique_lock lock(state.mutex);
  state.changed.wait(lock, [&state] { return state.stop_requested || state.closing; });
  state.stop_requested = false;
}

void Server::request_stop() {
  std::lock_guard lock(state_->mutex);
  state_->stop_requested = true;
  state_->changed.notify_all();
}

bool Server::close(std::chrono::milliseconds bound) {
  auto& state = *state_;
  std::vector<std::shared_ptr<Connection>> ended;
  std::vector<std::shared_ptr<Connection>> queued;
  {
    std::lock_guard lock(state.mutex);
    if (state.closed || state.abandoned) return state.closed;
    state.closing = true;
    state.changed.notify_all();
    while (auto connection = state.take_oldest_reading()) ended.push_back(std::move(connection));
    for (const auto& connection : state.open) {
      if (connection->phase == Phase::queued) queued.push_back(connection);
      if (connection->phase == Phase::waiting) ended.push_back(connection);
    }
  }
  net::post(state.acceptor.get_executor(), [&state] {
    beast::error_code ignored;
    state.acceptor.close(ignored);
    state.retry.cancel();
  });
  // A request still arriving, and a stepped answer between its steps, end now; a request
  // that waits for a handler thread is told that it was not served.
  for (auto& connection : ended) connection->end_now();
  for (auto& connection : queued) connection->end_now(true);
  ended.clear();
  queued.clear();
  {
    std::unique_lock lock(state.mutex);
    state.changed.wait_for(lock, bound, [&state] { return state.running == 0 && state.writing == 0; });
    if (state.running > 0) {
      // A handler still uses what the owner handed it: this state and its threads stay.
      state.abandoned = true;
      static std::mutex kept_mutex;
      static auto* kept = new std::vector<std::shared_ptr<ServerState>>;
      std::lock_guard keep(kept_mutex);
      kept->push_back(state_);
      return false;
    }
  }
  state.work.reset();
  state.io.stop();
  for (auto& thread : state.io_threads) thread.join();
  state.pool.stop();
  state.slow_pool.stop();
  beast::error_code ignored;
  state.acceptor.close(ignored);
  std::list<std::shared_ptr<Connection>> left;  // answers still being written after `bound`
  {
    std::lock_guard lock(state.mutex);
    left.swap(state.open);
    state.closed = true;
  }
  for (auto& connection : left) connection->close_socket();
  return true;
}

}  // namespace quorvel::platform::http
