#include "app/server.h"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include "app/routes.h"
#include "app/session_stack.h"
#include "entry/runtime_paths.h"
#include "entry/service_lock.h"
#include "platform/errors.h"
#include "platform/process.h"
#include "project/project_jobs.h"
#include "service/hive_adapter.h"
#include "service/runner.h"
#include "service/self_host_access.h"
#include "service/store.h"
#include "shared/coding_tasks.h"
#include "shared/preview_server.h"
#include "team/orchestrator.h"
#include "team/organization.h"
#include "vault/project_vault.h"
#include "work/local_alpha.h"

namespace quorvel::app {

using namespace service;

namespace http = platform::http;

namespace {

constexpr const char* usage =
    "usage: quorvel-service [-h] [--port PORT] [--data DATA] [--access-key-file ACCESS_KEY_FILE]\n"
    "                       [--public-origin PUBLIC_ORIGIN]\n";

struct Options {
  int port = 8769;
  fs::path data;
  std::optional<fs::path> access_key_file;
  std::optional<std::string> public_origin;
};

// Ends the process as an option parser does: usage and the complaint on stderr, status 2.
[[noreturn]] void refuse_options(const std::string& complaint) {
  std::cerr << usage << "quorvel-service: error: " << complaint << std::endl;
  std::exit(2);
}

Options parse_options(const std::vector<std::string>& args) {
  Options options;
  options.data = entry::default_data();
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto argument = args[i];
    if (argument == "-h" || argument == "--help") {
      std::cout << usage;
      std::exit(0);
    }
    std::optional<std::string> value;
    if (auto equals = argument.find('='); argument.starts_with("--") && equals != std::string::npos) {
      value = argument.substr(equals + 1);
      argument.erase(equals);
    }
    if (argument != "--port" && argument != "--data" && argument != "--access-key-file" &&
        argument != "--public-origin")
      refuse_options("unrecognized arguments: " + args[i]);
    if (!value) {
      if (++i == args.size()) refuse_options("argument " + argument + ": expected one argument");
      value = args[i];
    }
    if (argument == "--port") {
      try {
        std::size_t used = 0;
        options.port = std::stoi(*value, &used);
        if (used != value->size()) throw std::invalid_argument(*value);
      } catch (const std::exception&) {
        refuse_options("argument --port: invalid int value: '" + *value + "'");
      }
      // The preview listens on the next port, so the last port of all is not enough.
      if (options.port < 1 || options.port > 65534)
        refuse_options("argument --port: " + *value + " is not a port from 1 to 65534 (the preview uses the next one)");
    } else if (argument == "--data") {
      options.data = *value;
    } else if (argument == "--access-key-file") {
      options.access_key_file = fs::path(*value);
    } else {
      options.public_origin = *value;
    }
  }
  return options;
}

// How long the requests already being answered may take to finish at shutdown.
constexpr auto answers_bound = std::chrono::seconds(10);

// Ctrl-C stops the main listener from a watcher thread; the handler itself only writes
// one byte to a pipe, which is all a signal handler may safely do.
struct Interrupts {
  static inline int pipe_fds[2] = {-1, -1};
  std::atomic<bool> interrupted = false;
  std::atomic<http::Server*> server = nullptr;
  std::thread watcher;

  Interrupts() {
    if (::pipe(pipe_fds) != 0) throw Unavailable("The service could not watch for interrupts.");
    watcher = std::thread([this] {
      char byte = 0;
      while (::read(pipe_fds[0], &byte, 1) == 1) {
        if (byte == 'q') return;
        interrupted = true;
        if (auto* listener = server.load()) listener->request_stop();
      }
    });
    std::signal(SIGINT, [](int) { [[maybe_unused]] auto written = ::write(pipe_fds[1], "i", 1); });
  }
  // Ends the watcher and waits for it; later interrupts end the process at once.
  ~Interrupts() {
    std::signal(SIGINT, SIG_DFL);
    server = nullptr;
    [[maybe_unused]] auto written = ::write(pipe_fds[1], "q", 1);
    watcher.join();
  }
};

// Everything the guarded region builds, closed in the fixed shutdown order.
struct Service {
  std::unique_ptr<HiveAdapter> hive;
  std::unique_ptr<Store> store;
  std::unique_ptr<Runner> runner;
  std::unique_ptr<Access> access;
  std::unique_ptr<SessionStack> sessions;
  std::unique_ptr<http::Server> preview;
  std::unique_ptr<http::Server> main;

  // Each step ends every thread it owns before the next begins. A step that fails
  // leaves threads that may still use what this service built: then nothing is freed,
  // the error is reported, and the data-folder lock goes with the process.
  void shutdown() {
    try {
      if (main && !main->close(answers_bound))
        throw Unavailable("A request was still being answered 10 s after shutdown began.");
      if (preview && !preview->close(answers_bound))
        throw Unavailable("A preview request was still being answered 10 s after shutdown began.");
      if (runner) {
        if (sessions) sessions->road.close();
        runner->pool.shutdown();
      }
      if (hive) hive->close();
      // Before the data-folder lock is released: the session database's log is folded
      // back into its file as its last connection closes.
      if (sessions) sessions->hub.close_connections();
      if (store) store->close_connections();
    } catch (const std::exception& failure) {
      std::cerr << failure.what() << std::endl;
      std::_Exit(1);
    }
  }
};

std::optional<fs::path> key_file(const Options& options) {
  if (options.access_key_file && !options.access_key_file->empty()) return options.access_key_file;
  // A public deployment names its key file itself; a local one gets the data folder's own key.
  if (options.public_origin && !options.public_origin->empty()) return std::nullopt;
  return default_access_key(options.data);
}

void start(Service& service, const Options& options, const std::string& node, Interrupts& interrupts) {
  auto keys = key_file(options);
  service.access = std::make_unique<Access>(keys, options.public_origin);
  if (options.public_origin && !options.public_origin->empty() && !service.access->token())
    throw UserError("Public-origin deployments require an access key.");
  service.store = std::make_unique<Store>(options.data / "quorvel.sqlite3");
  service.store->recover();
  service.hive = std::make_unique<HiveAdapter>(node, options.data);
  service.runner = std::make_unique<Runner>(*service.store, options.data, node, PROJECT(), service.hive.get());
  auto& runner = *service.runner;
  runner.access = service.access.get();
  project::recover(runner);
  team::orchestrator::recover(runner, planning_services(nullptr));
  team::recover(runner);
  work::pause_all(runner);
  service.sessions = std::make_unique<SessionStack>(runner, options.port);
  runner.agent_sessions = &service.sessions->hub;
  if (project::configuration(runner)) work::remember(runner, *project::configuration(runner));
  vault::initialize_connected(runner, team::registry(runner, nullptr));
  shared::recover_applies(runner);
  service.preview = shared::start_preview_server(runner, PRODUCTION(), options.port + 1);

  auto handler = std::make_shared<Handler>(Handler{*service.store, runner, options.data, options.port, {}});
  handler->sessions = service.sessions.get();
  service.main = std::make_unique<http::Server>(
      "127.0.0.1", options.port, [handler](http::Request& request) { return handle(*handler, request); },
      server_options(handler));
  handler->stop_serving = [listener = service.main.get()] { listener->request_stop(); };
  interrupts.server = service.main.get();

  std::cout << "Quorvel local project runner: http://127.0.0.1:" << options.port << "/harnlow-r01/index.html"
            << std::endl;
  if (keys && !options.access_key_file) std::cout << "Sign in with the access key saved in " << keys->string() << std::endl;
}

}  // namespace

int main(const std::vector<std::string>& args) {
  // Request threads build and free answers of many small parts. By default a thread's
  // arena gives its free top back to the system, and has every processor drop its
  // address cache, once 128 KiB lie free there: after most answers of a polled view.
  // Up to 16 MiB is kept per arena, and blocks below 1 MiB come from the arenas.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  auto options = parse_options(args);
  options.data = entry::validate_data(options.data);
  entry::ServiceLock lock(options.data);
  auto node = platform::process::which("node");
  auto node_command = node ? node->string() : std::string("C:/Program Files/nodejs/node.exe");

  std::exception_ptr failure;
  bool interrupted = false;
  {
    Interrupts interrupts;
    Service service;
    try {
      start(service, options, node_command, interrupts);
      if (!interrupts.interrupted) service.main->serve();
    } catch (...) {
      failure = std::current_exception();
    }
    interrupts.server = nullptr;
    service.shutdown();
    interrupted = interrupts.interrupted;
  }
  // Every thread of the service has ended and everything it built is gone: only now
  // may another service take the data folder.
  lock.close();
  if (failure) std::rethrow_exception(failure);
  if (interrupted) {
    std::cerr << "Interrupted." << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace quorvel::app
