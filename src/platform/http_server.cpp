// The threaded HTTP listener. Each accepted connection gets a detached thread
// with an I/O context of its own, so that every read and write can carry a
// deadline while the handler itself runs as plain blocking code.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <thread>

#include "platform/errors.h"
#include "platform/http.h"

namespace quorvel::platform::http {
namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr std::string_view server_name = "Quorvel";

struct Settings {
  Handler handler;
  ServerOptions options;
};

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

class Connection {
 public:
  Connection(std::shared_ptr<net::io_context> context, tcp::socket socket, const Settings& settings)
      : context_(std::move(context)), stream_(std::move(socket)), settings_(settings) {}

  void run() {
    beast::http::request_parser<beast::http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(settings_.options.header_bytes, std::numeric_limits<std::uint32_t>::max())));
    // The body is read later, against the limit the handler names.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    const auto error = await([&](auto done) { beast::http::async_read_header(stream_, buffer_, parser, done); });
    if (error == beast::http::error::header_limit) return send(error_page(431), false);
    if (is_parse_error(error)) return send(error_page(400, "Bad request syntax"), false);
    if (error) return;  // closed, reset or timed out before a whole head: nobody to answer
    const auto& message = parser.get();
    const std::string method(message.method_string());
    if (method != "GET" && method != "POST" && method != "HEAD") {
      return send(error_page(501, "Unsupported method (" + repr(method) + ")"), false);
    }
    Request request = make_request(message);
    Response response;
    try {
      response = settings_.handler(request);
    } catch (...) {
      std::fputs("quorvel: a request handler failed; the connection was closed without an answer.\n", stderr);
      return;
    }
    send(response, method == "HEAD");
    if (response.after_send) response.after_send();
  }

 private:
  template <class Start>
  beast::error_code await(Start start) {
    beast::error_code result;
    stream_.expires_after(settings_.options.read_timeout);
    start([&result](beast::error_code error, std::size_t) { result = error; });
    context_->restart();
    context_->run();
    return result;
  }

  template <class Message>
  Request make_request(const Message& message) {
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    const std::string_view before_fragment = std::string_view(request.target).substr(0, request.target.find('#'));
    const std::size_t question = before_fragment.find('?');
    request.path = std::string(before_fragment.substr(0, question));
    if (question != std::string_view::npos) request.query = std::string(before_fragment.substr(question + 1));
    for (const auto& field : message) request.headers.add(std::string(field.name_string()), std::string(field.value()));
    beast::error_code ignored;
    request.peer = stream_.socket().remote_endpoint(ignored).address().to_string();
    request.content_length = plain_decimal(request.headers.get("Content-Length"));
    content_length_ = request.content_length.value_or(0);
    request.read_body = [this](std::size_t limit) -> const std::string& { return read_body(limit); };
    return request;
  }

  const std::string& read_body(std::size_t limit) {
    if (content_length_ > limit) {
      throw BodyTooLarge("The request body is larger than " + std::to_string(limit) + " bytes.");
    }
    if (body_) return *body_;
    std::string body(content_length_, '\0');
    // The head's read may already hold the start of the body.
    const std::size_t buffered = std::min(buffer_.size(), body.size());
    net::buffer_copy(net::buffer(body.data(), buffered), buffer_.data());
    buffer_.consume(buffered);
    if (buffered < body.size()) {
      const auto error = await([&](auto done) {
        net::async_read(stream_, net::buffer(body.data() + buffered, body.size() - buffered), done);
      });
      if (error) throw Unavailable("The request body ended before its declared length.");
    }
    body_ = std::move(body);
    return *body_;
  }

  void send(const Response& response, bool head_only) {
    const std::string phrase = response.reason.empty() ? reason(response.status) : response.reason;
    std::string head = "HTTP/1.0 " + std::to_string(response.status) + " " + header_text(phrase) + "\r\n";
    head += "Server: " + std::string(server_name) + "\r\n";
    head += "Date: " + http_date(std::time(nullptr)) + "\r\n";
    auto add = [&head](const std::string& name, const std::string& value) {
      head += header_text(name) + ": " + header_text(value) + "\r\n";
    };
    for (const auto& [name, value] : response.headers.fields()) add(name, value);
    for (const auto& [name, value] : settings_.options.closing_headers) add(name, value);
    head += "\r\n";
    const std::array<net::const_buffer, 2> parts = {net::buffer(head),
                                                    net::buffer(head_only ? std::string_view{} : response.body)};
    if (await([&](auto done) { net::async_write(stream_, parts, done); })) return;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  std::shared_ptr<net::io_context> context_;
  beast::tcp_stream stream_;
  const Settings& settings_;
  beast::flat_buffer buffer_;
  std::size_t content_length_ = 0;
  std::optional<std::string> body_;
};

// The connections still being answered; close() waits for them, so that no handler
// outlives the objects its listener's owner is about to destroy.
struct InFlight {
  std::mutex mutex;
  std::condition_variable done;
  int count = 0;

  void enter() {
    std::lock_guard lock(mutex);
    ++count;
  }
  void leave() {
    std::lock_guard lock(mutex);
    if (--count == 0) done.notify_all();
  }
  void wait(std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    done.wait_for(lock, limit, [this] { return count == 0; });
  }
};

void serve_connection(std::shared_ptr<const Settings> settings, std::shared_ptr<InFlight> in_flight,
                      std::shared_ptr<net::io_context> context, tcp::socket socket) {
  try {
    Connection(std::move(context), std::move(socket), *settings).run();
  } catch (const std::exception&) {
    // A connection that fails on its own only ends itself.
  }
  in_flight->leave();
}

}  // namespace

struct Server::Impl {
  net::io_context context;
  tcp::acceptor acceptor{context};
  std::shared_ptr<const Settings> settings;
  std::shared_ptr<InFlight> in_flight = std::make_shared<InFlight>();
  int port = 0;

  std::mutex mutex;
  std::condition_variable idle;
  bool serving = false;
  bool stop_requested = false;
  bool winding_down = false;  // touched only by the serving thread
  std::thread thread;

  void accept_next() {
    auto connection_context = std::make_shared<net::io_context>();
    acceptor.async_accept(*connection_context, [this, connection_context](beast::error_code error, tcp::socket socket) {
      if (error == net::error::operation_aborted) return;
      if (!error) {
        in_flight->enter();
        std::thread(serve_connection, settings, in_flight, connection_context, std::move(socket)).detach();
      }
      if (!winding_down && acceptor.is_open()) accept_next();
    });
  }
};

Server::Server(const std::string& address, int port, Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->settings = std::make_shared<const Settings>(Settings{std::move(handler), std::move(options)});
  beast::error_code error;
  const auto ip = net::ip::make_address(address, error);
  if (error) throw Unavailable("The address " + address + " is not an IP address.");
  const tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
  auto& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(net::socket_base::max_listen_connections, error);
  if (error) {
    throw Unavailable("Could not listen on " + address + ":" + std::to_string(port) + ": " + error.message());
  }
  impl_->port = acceptor.local_endpoint().port();
}

Server::~Server() {
  stop();
  close();
}

int Server::port() const { return impl_->port; }

void Server::serve() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stop_requested) {
      impl_->stop_requested = false;
      return;
    }
    impl_->serving = true;
    impl_->context.restart();
  }
  impl_->winding_down = false;
  if (impl_->acceptor.is_open()) impl_->accept_next();
  impl_->context.run();
  // Cancel the waiting accept and let its handler run, so a later serve() starts clean.
  impl_->winding_down = true;
  beast::error_code ignored;
  impl_->acceptor.cancel(ignored);
  impl_->context.restart();
  impl_->context.poll();
  std::lock_guard lock(impl_->mutex);
  impl_->serving = false;
  impl_->stop_requested = false;
  impl_->idle.notify_all();
}

void Server::start() {
  if (impl_->thread.joinable()) return;
  impl_->thread = std::thread([this] { serve(); });
}

void Server::request_stop() {
  std::lock_guard lock(impl_->mutex);
  impl_->stop_requested = true;
  impl_->context.stop();
}

void Server::stop() {
  {
    std::unique_lock lock(impl_->mutex);
    impl_->stop_requested = true;
    impl_->context.stop();
    impl_->idle.wait(lock, [this] { return !impl_->serving; });
  }
  if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id()) impl_->thread.join();
}

void Server::close() {
  {
    std::lock_guard lock(impl_->mutex);
    beast::error_code ignored;
    if (!impl_->serving) {
      impl_->acceptor.close(ignored);
    } else {
      // The serving thread owns the acceptor while it runs.
      net::post(impl_->context, [this] {
        beast::error_code ignored;
        impl_->acceptor.close(ignored);
      });
    }
  }
  impl_->in_flight->wait(std::chrono::seconds(10));
}

}  // namespace quorvel::platform::http
