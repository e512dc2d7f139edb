// Speed of the read routes the owner's views poll: GET /api/state, /api/agent-sessions
// and /api/project, signed in with the session cookie, with 1 and 50 clients, with and
// without 50 open event streams, beside a bare listener's floor measured with the same
// clients in the same run. The service is composed in this process as its start-up
// composes it; the streams are of the trace stream's shape (a keep-alive each second
// until the listener closes), stepped like it, so that they hold no thread between steps.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <vector>

#include "client_load.h"
#include "e2e/in_process_service.h"
#include "e2e/service_fixture.h"
#include "platform/http.h"
#include "service/self_host_access.h"
#include "support/raw_http_client.h"
#include "support/temp_folder.h"

namespace {

namespace http = quorvel::platform::http;
namespace fs = std::filesystem;
using quorvel::testing::InProcessService;
using quorvel::testing::RawConnection;
using quorvel::testing::raw_exchange;

http::Response endless_stream(quorvel::hub::AgentSessions&, const std::string&, long long,
                              const std::optional<std::string>&, const std::optional<std::string>&) {
  http::Response answer;
  answer.headers.add("Content-Type", "text/event-stream");
  answer.step = [] { return http::Step{.text = ": connected\n\n", .next = std::chrono::seconds(1)}; };
  return answer;
}

struct Service {
  quorvel::testing::TempFolder folder;
  int port = quorvel::testing::free_port_pair();
  std::unique_ptr<quorvel::service::Access> access;
  std::unique_ptr<InProcessService> service;
  std::string cookie;
  std::vector<std::unique_ptr<RawConnection>> streams;

  Service() {
    const std::string key(40, 'k');
    const auto key_file = folder.path() / "access.key";
    std::ofstream(key_file) << key << "\n";
    fs::permissions(key_file, fs::perms::owner_read | fs::perms::owner_write);
    access = std::make_unique<quorvel::service::Access>(key_file, std::nullopt);
    fs::create_directories(folder.path() / "project" / "src");
    std::ofstream(folder.path() / "project" / "src" / "app.js") << "console.log('hello');\n";
    service = std::make_unique<InProcessService>(folder.path() / "data", port);
    service->runner().access = access.get();
    quorvel::project::connect(service->runner(), (folder.path() / "project").string());
    service->handler().trace_stream = endless_stream;
    sign_in(key);
  }
  ~Service() {
    streams.clear();
    service.reset();  // before the sign-in it uses
  }

  void sign_in(const std::string& key) {
    const std::string body = quorvel::platform::json_text(quorvel::Json{{"key", key}});
    const auto origin = "http://127.0.0.1:" + std::to_string(port);
    const auto answer = raw_exchange(port, "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                               "\r\nOrigin: " + origin +
                                               "\r\nContent-Type: application/json\r\nContent-Length: " +
                                               std::to_string(body.size()) + "\r\n\r\n" + body);
    const auto set = answer.header("Set-Cookie").value_or("");
    if (answer.status != 200 || set.empty()) throw std::runtime_error("sign-in failed: " + answer.body);
    cookie = set.substr(0, set.find(';'));
  }
  std::string head(const std::string& target) const {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nCookie: " + cookie +
           "\r\n\r\n";
  }
  void open_streams(std::size_t count) {
    while (streams.size() < count) {
      streams.push_back(std::make_unique<RawConnection>(port));
      streams.back()->send(head("/api/trace-stream"));
      if (streams.back()->read_until(": connected\n\n").find(": connected") == std::string::npos)
        throw std::runtime_error("a stream did not start");
    }
  }
};

Service& shared() {
  static Service service;
  return service;
}

// Answers per second of a bare listener (a handler that only answers "{}"), the same
// clients for three seconds, measured right after each route so that both meet the
// same load of the shared machine.
double floor_per_s(int clients) {
  http::Server listener("127.0.0.1", 0, [](http::Request&) {
    http::Response answer;
    answer.headers.add("Content-Type", "application/json");
    answer.body = "{}";
    return answer;
  });
  listener.start();
  const std::string request = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const auto result = client_load::drive(clients, std::chrono::seconds(3), [&](int, long) {
    return raw_exchange(listener.port(), request).status == 200;
  });
  return static_cast<double>(result.answers) / result.seconds;
}

// Args: route (0 state, 1 agent sessions, 2 project), clients, open streams.
void read_route(benchmark::State& state) {
  static const char* routes[] = {"/api/state", "/api/agent-sessions", "/api/project"};
  auto& service = shared();
  const int clients = static_cast<int>(state.range(1));
  service.open_streams(static_cast<std::size_t>(state.range(2)));
  const std::string request = service.head(routes[state.range(0)]);
  for (auto _ : state) {
    const auto result = client_load::drive(clients, std::chrono::seconds(3), [&](int, long) {
      return raw_exchange(service.port, request).status == 200;
    });
    client_load::report(state, result);
    const double floor = floor_per_s(clients);
    state.counters["floor_per_s"] = floor;
    state.counters["share_of_floor"] = static_cast<double>(result.answers) / result.seconds / floor;
  }
  state.SetLabel(std::string(routes[state.range(0)]) + (state.range(2) ? " with 50 streams" : ""));
}
BENCHMARK(read_route)
    ->ArgsProduct({{0, 1, 2}, {1, 50}, {0}})
    ->ArgsProduct({{0, 1, 2}, {1, 50}, {50}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
