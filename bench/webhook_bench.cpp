// The signed webhook intake under load, through the service's own listener, gates and
// routes composed in this process: accepted posts (held for the owner's review, and
// routed at once into a signal trigger's delivery) and badly signed posts per second
// from 1 and 50 senders, beside the floor of a bare listener answering the same posts
// in the same run, with the commits and syncs behind each answer; and how late a due
// schedule is delivered while the senders flood the intake.
// Run with `make bench` (or build/bench/bench/webhook_bench after building).
#include <benchmark/benchmark.h>

#include <ctime>
#include <fstream>

#include "client_load.h"
#include "database_counts.h"
#include "e2e/in_process_service.h"
#include "platform/crypto.h"
#include "platform/uuid.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;
using namespace std::chrono_literals;
using testing::raw_exchange;

constexpr auto FLOOD = 3s;

// One service with a connected project, an enabled signal trigger and a schedule of
// the built-in agent, a review endpoint and an automatic one, kept for every benchmark
// and ended with the program. The agent's session is open and busy: deliveries queue
// their messages in it, and no agent program takes them.
struct Service {
  Service() {
    fs::create_directories(project);
    std::ofstream(project / "README.md") << "# Demo\n";
    port = testing::free_port_pair();
    service = std::make_unique<testing::InProcessService>(folder.path() / "data", port);
    path = project::connect(service->runner(), project.string())["path"];
    service->sessions().db([&](platform::sqlite::Connection& c) {
      c.run("INSERT INTO sessions(id,project,agent,workspace,provider_id,status,controls,created,updated,token) "
            "VALUES('busy',?,'quorvel-coding-ada',?,'claude','working','{}','t0','t0','token')",
            {path, (folder.path() / "workspace").string()});
    });
    trigger("signal");
    schedule = trigger("schedule");
    review = act({{"action", "create-webhook"}, {"name", "Review"}, {"signal", "held"}});
    automatic = act({{"action", "create-webhook"}, {"name", "Automatic"}, {"signal", "ticket"}, {"mode", "automatic"}});
  }

  Json act(const Json& body) { return service->automation().action(path, body); }
  std::string trigger(const std::string& kind) {
    const auto id = act({{"action", "create"}, {"commandId", platform::uuid::v4()}, {"agentId", "quorvel-coding-ada"},
                         {"name", "Triage"}, {"instruction", "Triage the ticket."}, {"kind", kind},
                         {"intervalSeconds", 3600}, {"signal", "ticket"}})["id"].get<std::string>();
    act({{"action", "enable"}, {"id", id}, {"version", 1}});
    return id;
  }

  // The request text of one post of a new event to `endpoint`, signed with `key`.
  std::string post(const Json& endpoint, const std::string& key) const {
    const auto raw = "{\"eventId\": \"" + platform::uuid::v4() + "\", \"title\": \"Checkout fails\"}";
    const auto timestamp = std::to_string(std::time(nullptr));
    return "POST " + endpoint["path"].get<std::string>() + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(raw.size()) +
           "\r\nX-Quorvel-Timestamp: " + timestamp +
           "\r\nX-Quorvel-Signature: " + platform::crypto::hmac_sha256_hex(key, timestamp + "." + raw) + "\r\n\r\n" + raw;
  }

  testing::TempFolder folder;
  fs::path project = fs::canonical(folder.path()) / "project";
  int port = 0;
  std::unique_ptr<testing::InProcessService> service;
  std::string path, schedule;
  Json review, automatic;
};

Service& shared() {
  static Service service;
  return service;
}

// The schedule falls due as the flood starts; the time until its delivery is queued,
// watched from beside the senders. -1 when it was not queued within the flood.
class ScheduleWatch {
 public:
  explicit ScheduleWatch(Service& service) : service_(service) {
    due_ = service_.service->sessions().wall();
    service_.service->sessions().db([&](platform::sqlite::Connection& c) {
      c.run("UPDATE triggers SET next_at=? WHERE id=?", {due_, service_.schedule});
    });
    thread_ = std::thread([this] {
      const auto until = std::chrono::steady_clock::now() + FLOOD;
      while (std::chrono::steady_clock::now() < until && delay_ms_ < 0) {
        if (queued()) delay_ms_ = (service_.service->sessions().wall() - due_) * 1000;
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  double delay_ms() {
    thread_.join();
    return delay_ms_;
  }

 private:
  bool queued() {
    return service_.service->sessions().db([&](platform::sqlite::Connection& c) {
      return c.query_one("SELECT 1 FROM trigger_deliveries d JOIN delivery_attempts a ON a.id=d.id "
                         "WHERE d.trigger_id=? AND a.due=? AND d.status='queued'",
                         {service_.schedule, due_})
          .has_value();
    });
  }
  Service& service_;
  double due_ = 0;
  double delay_ms_ = -1;
  std::thread thread_;
};

void report(benchmark::State& state, const client_load::Result& result, const database_counts::Tally& tally) {
  client_load::report(state, result);
  state.counters.erase("cpu_ms_per_answer");
  tally.report(state, static_cast<double>(std::max(1L, result.answers)));
}

// Posts of new events, each accepted (202): held for review, or (`routed`) routed at
// once into a delivery of the agent.
void accepted(benchmark::State& state, bool routed) {
  auto& service = shared();
  const Json& endpoint = routed ? service.automatic : service.review;
  const std::string key = endpoint["secret"];
  const int senders = static_cast<int>(state.range(0));
  for (auto _ : state) {
    ScheduleWatch watch(service);
    database_counts::Snapshot start;
    const auto result = client_load::drive(senders, FLOOD, [&](int, long) {
      return raw_exchange(service.port, service.post(endpoint, key)).status == 202;
    });
    database_counts::Tally tally;
    tally.add(start);
    report(state, result, tally);
    state.counters["schedule_delay_ms"] = watch.delay_ms();
  }
}
void accepted_for_review(benchmark::State& state) { accepted(state, false); }
BENCHMARK(accepted_for_review)->Arg(1)->Arg(50)->Iterations(1)->Unit(benchmark::kSecond);

// Routed posts queue one message each; the agent's queue takes 100, so the run is
// kept short enough to stay below that.
void accepted_and_routed(benchmark::State& state) {
  auto& service = shared();
  const std::string key = service.automatic["secret"];
  long answers = 0;
  database_counts::Snapshot start;
  const auto began = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (raw_exchange(service.port, service.post(service.automatic, key)).status != 202)
      state.SkipWithError("a routed post was refused");
    ++answers;
  }
  database_counts::Tally tally;
  tally.add(start);
  tally.report(state, static_cast<double>(answers));
  state.counters["answers_per_s"] =
      static_cast<double>(answers) / std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}
BENCHMARK(accepted_and_routed)->Iterations(60)->Unit(benchmark::kMillisecond);

// Posts whose signature is made with another key: refused (403) before anything is read
// or written but the endpoint.
void badly_signed(benchmark::State& state) {
  auto& service = shared();
  const std::string wrong(43, 'w');
  const int senders = static_cast<int>(state.range(0));
  for (auto _ : state) {
    ScheduleWatch watch(service);
    database_counts::Snapshot start;
    const auto result = client_load::drive(senders, FLOOD, [&](int, long) {
      return raw_exchange(service.port, service.post(service.review, wrong)).status == 403;
    });
    database_counts::Tally tally;
    tally.add(start);
    report(state, result, tally);
    state.counters["schedule_delay_ms"] = watch.delay_ms();
  }
}
BENCHMARK(badly_signed)->Arg(1)->Arg(50)->Iterations(1)->Unit(benchmark::kSecond);

// The floor: the same posts from the same clients to a listener that only answers 202.
void bare_listener_floor(benchmark::State& state) {
  auto& service = shared();
  static platform::http::Server listener("127.0.0.1", 0, [](platform::http::Request& request) {
    request.read_body(65'536);
    platform::http::Response answer;
    answer.status = 202;
    answer.headers.add("Content-Type", "application/json");
    answer.body = "{}";
    return answer;
  });
  listener.start();
  const int senders = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const auto result = client_load::drive(senders, FLOOD, [&](int, long) {
      return raw_exchange(listener.port(), service.post(service.review, "")).status == 202;
    });
    report(state, result, {});
  }
}
BENCHMARK(bare_listener_floor)->Arg(1)->Arg(50)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  database_counts::run(argc, argv);
  return 0;
}
