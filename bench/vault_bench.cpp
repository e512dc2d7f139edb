// Journal writes and read-before blocks on vaults of 10,000 and 100,000 records, with
// the connections opened, commits and syncs behind each; fifty owners appending notes
// to one vault through the service for a minute; a retention snapshot of 20,000
// records and 5,000 derivations, a recall over 10,000 indexed chunks and an agent's
// knowledge search over 50,000 records, each beside a bare read of the same rows.
// Run with `make bench` (or build/bench/bench/vault_bench after building).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>

#include "client_load.h"
#include "database_counts.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/uuid.h"
#include "platform/sqlite.h"
#include "vault/project_vault.h"
#include "vault/semantic_memory.h"
#include "vault/vault_graph.h"
#include "vault/vault_lifecycle.h"
#include "vault/vault_retention.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;

// A project whose vault holds `records` rows of mixed kinds, statuses and scopes,
// made once per size and kept for every benchmark of that size.
std::map<std::int64_t, fs::path> projects;

const fs::path& seeded_project(std::int64_t records) {
  auto& project = projects[records];
  if (!project.empty()) return project;
  project = fs::temp_directory_path() / ("quorvel-vault-bench-" + std::to_string(records) + "-" +
                                         std::to_string(std::random_device{}()));
  fs::create_directories(project);
  vault::database(project, [&](platform::sqlite::Connection& connection) {
    static const char* kinds[] = {"operation", "result", "artifact", "conversation", "note", "plan", "decision"};
    static const char* statuses[] = {"recorded", "recorded", "proposed", "superseded"};
    static const char* scopes[] = {"project", "project", "project", "agent", "session"};
    platform::sqlite::Transaction seed(connection);
    platform::sqlite::Statement insert(
        connection,
        "INSERT INTO records(id,kind,agent,run_id,title,body,status,created,source,digest,scope,scope_key) "
        "VALUES(?,?,?,NULL,?,?,?,?,NULL,?,?,?)");
    std::string body(400, 'b');
    for (std::int64_t i = 0; i < records; ++i) {
      std::string scope = scopes[i % 5];
      insert.reset();
      insert.bind({"seed-" + std::to_string(i), kinds[i % 7], i % 3 ? "worker" : "harness",
                   "record " + std::to_string(i), body, statuses[i % 4], vault::now(),
                   platform::crypto::sha256_hex(body), scope,
                   scope == "project" ? "" : "key-" + std::to_string(i % 40)});
      insert.step();
    }
    seed.commit();
  });
  for (int i = 0; i < 5; ++i) {
    vault::AppendOptions active;
    active.status = "active";
    vault::append(project, "decision", "user", "Decision " + std::to_string(i), "Keep the interface small.", active);
  }
  return project;
}

void append(benchmark::State& state) {
  const auto& project = seeded_project(state.range(0));
  database_counts::Snapshot start;
  for (auto _ : state) vault::append(project, "result", "worker", "Step finished", "The step finished as planned.");
  database_counts::Tally tally;
  tally.add(start);
  tally.report(state, static_cast<double>(state.iterations()));
}

// A governing record, so the readable export is written as well, on a fresh vault that
// already governs with `range(0)` active notes.
void append_active(benchmark::State& state) {
  quorvel::testing::TempFolder folder;
  const fs::path project = fs::canonical(folder.path());
  vault::AppendOptions active;
  active.status = "active";
  for (std::int64_t i = 0; i < state.range(0); ++i)
    vault::append(project, "note", "user", "Owner note " + std::to_string(i), "Keep the interface small.", active);
  database_counts::Snapshot start;
  for (auto _ : state) vault::append(project, "note", "user", "Owner note", "Keep the interface small.", active);
  database_counts::Tally tally;
  tally.add(start);
  tally.report(state, static_cast<double>(state.iterations()));
}

void before(benchmark::State& state) {
  const auto& project = seeded_project(state.range(0));
  database_counts::Snapshot start;
  for (auto _ : state)
    benchmark::DoNotOptimize(vault::before(project, "worker", std::string("key-7"), "message-delivery"));
  database_counts::Tally tally;
  tally.add(start);
  tally.report(state, static_cast<double>(state.iterations()));
}

BENCHMARK(append)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(append_active)->Arg(0)->Arg(2'700)->Unit(benchmark::kMillisecond);
BENCHMARK(before)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// Fifty owners adding project notes (each one governing, so each rewrites the export)
// to the connected project's vault through POST /api/vault, for sixty seconds.
void owner_notes_fifty_clients(benchmark::State& state) {
  quorvel::testing::ServiceProcess service;
  service.sign_in();
  quorvel::testing::TempFolder folder;
  platform::files::atomic_write(folder.path() / "README.md", "# Notes\n");
  auto connected = service.post("/api/project/connect", Json{{"path", fs::canonical(folder.path()).string()}});
  if (connected.status != 200) return state.SkipWithError(("the project did not connect: " + connected.body).c_str());
  const std::string path = connected.json()["path"];
  for (auto _ : state) {
    auto result = client_load::run(service, 50, std::chrono::seconds(60), [&](int client, long n) {
      auto answer = service.post("/api/vault", Json{{"projectPath", path},
                                                    {"action", "append"},
                                                    {"kind", "note"},
                                                    {"title", "Note " + std::to_string(n) + " of owner " +
                                                                  std::to_string(client)},
                                                    {"body", "Keep the interface small."},
                                                    {"commandId", platform::uuid::v4()},
                                                    {"revision", nullptr}});
      return answer.status == 200;
    });
    client_load::report(state, result);
  }
}
BENCHMARK(owner_notes_fifty_clients)->Iterations(1)->Unit(benchmark::kSecond);

// A vault of 20,000 notes, a quarter of them derived from an older one, under a rule
// that makes half of them old enough, and a semantic index of its first 10,000 notes
// with 384 numbers each, every chunk current, so that a recall has nothing to encode.
struct Memory {
  quorvel::testing::TempFolder folder;
  fs::path project = fs::canonical(folder.path());
  double stamp = platform::clock::wall_seconds();

  Memory() {
    vault::database(project, [&](platform::sqlite::Connection& connection) {
      vault::retention::setup(connection);
      platform::sqlite::Transaction seed(connection);
      connection.run("UPDATE retention_policy SET notes_days=30 WHERE id=1");
      connection.script("CREATE TABLE IF NOT EXISTS semantic_chunks(id TEXT PRIMARY KEY,record_id TEXT,digest TEXT,"
                        "content TEXT,vector BLOB)");
      platform::sqlite::Statement record(
          connection, "INSERT INTO records(id,kind,agent,title,body,status,created,digest) VALUES(?,?,?,?,?,?,?,?)");
      platform::sqlite::Statement derivation(connection, "INSERT INTO record_derivations VALUES(?,?)");
      platform::sqlite::Statement chunk(connection, "INSERT INTO semantic_chunks VALUES(?,?,?,?,?)");
      std::mt19937 random(7);
      std::uniform_real_distribution<float> number(-1, 1);
      for (int i = 0; i < 20'000; ++i) {
        const std::string id = "note-" + std::to_string(i);
        const std::string title = "Release note " + std::to_string(i);
        const std::string body = "The release train of week " + std::to_string(i % 52) + " carries fix " +
                                 std::to_string(i) + " and the notes of its reviewers. " + std::string(200, 'x');
        const auto created = std::chrono::system_clock::now() - std::chrono::hours(24 * (i % 60));
        record.reset();
        record.bind({id, "note", "worker", title, body, "proposed", platform::clock::text(created),
                     platform::crypto::sha256_hex(body)});
        record.step();
        if (i % 4 == 3) {
          derivation.reset();
          derivation.bind({id, "note-" + std::to_string(i - 3)});
          derivation.step();
        }
        if (i >= 10'000) continue;
        const std::string text = title + "\n" + body;
        const std::string digest = platform::crypto::sha256_hex(text);
        std::string vector(384 * 4, '\0');
        for (int d = 0; d < 384; ++d) {
          float value = number(random);
          std::memcpy(vector.data() + d * 4, &value, 4);
        }
        chunk.reset();
        chunk.bind({id + ":0:" + digest, id, digest, text, platform::sqlite::Param::blob(vector)});
        chunk.step();
      }
      seed.commit();
      return 0;
    });
  }
};

Memory& memory() {
  static Memory kept;
  return kept;
}

void retention_snapshot(benchmark::State& state) {
  auto& seeded = memory();
  auto connection = vault::open(seeded.project);
  std::size_t batch = 0;
  for (auto _ : state) {
    platform::sqlite::Transaction read(*connection);
    batch = vault::retention::snapshot(*connection, seeded.stamp)["deletedIds"].size();
    read.commit();
  }
  state.counters["deletedIds"] = static_cast<double>(batch);
}

// The floor: every row that a snapshot reads, read and nothing more.
void retention_bare_read(benchmark::State& state) {
  auto connection = vault::open(memory().project);
  for (auto _ : state) {
    platform::sqlite::Transaction read(*connection);
    benchmark::DoNotOptimize(
        connection->query("SELECT id,kind,status,agent,created,title,digest,scope,scope_key,source FROM records"));
    benchmark::DoNotOptimize(connection->query("SELECT derived,source FROM record_derivations"));
    read.commit();
  }
}

BENCHMARK(retention_snapshot)->Unit(benchmark::kMillisecond);
BENCHMARK(retention_bare_read)->Unit(benchmark::kMillisecond);

// A recall whose chunks are all indexed already: one read of the records for the
// coverage count, a scan of every chunk, the exact-text lookup and one run of the
// encoder helper for the question.
void recall_nothing_pending(benchmark::State& state) {
  auto& seeded = memory();
  const auto encoder = vault::semantic_memory::Encoder{{QUORVEL_INSTALL_DIR "/bin/quorvel-runtime", "--component",
                                                        "semantic-encoder"}};
  // The first call indexes the 10,000 notes that have no chunk yet, 160 at a time:
  // leave them out of what the owner sees, so that only the seeded index counts.
  vault::database(seeded.project, [](platform::sqlite::Connection& connection) {
    return connection.run("UPDATE records SET status='superseded' WHERE id NOT IN (SELECT record_id FROM "
                          "semantic_chunks)");
  });
  Json result;
  for (auto _ : state) result = vault::semantic_memory::search(seeded.project, "release train fixes", encoder);
  state.counters["chunks"] = result["indexedChunks"].get<double>();
  state.counters["remaining"] = result["remainingChunks"].get<double>();
}

// The floor: every chunk with its record, as the scoring scan reads them.
void recall_bare_chunk_read(benchmark::State& state) {
  auto connection = vault::open(memory().project);
  for (auto _ : state) {
    platform::sqlite::Transaction read(*connection);
    benchmark::DoNotOptimize(connection->query(
        "SELECT c.record_id,c.content,c.vector,r.title,r.kind,r.status,r.agent,r.scope FROM semantic_chunks c "
        "JOIN records r ON r.id=c.record_id"));
    read.commit();
  }
}

BENCHMARK(recall_nothing_pending)->Unit(benchmark::kMillisecond);
BENCHMARK(recall_bare_chunk_read)->Unit(benchmark::kMillisecond);

// An agent's `knowledge` text search for a text that no record holds, so that the
// whole vault of 50,000 records is read: visibility, kinds and both LIKE tests.
void knowledge_search(benchmark::State& state) {
  const auto& project = seeded_project(50'000);
  Json answer;
  for (auto _ : state)
    answer = vault::vault_graph::query(project, {{"query", "no record holds this"}}, "key-1", "key-2", "key-3");
  state.counters["nodes"] = static_cast<double>(answer["nodes"].size());
}

// The floor: a bare LIKE count over the same records.
void knowledge_bare_like_count(benchmark::State& state) {
  auto connection = vault::open(seeded_project(50'000));
  for (auto _ : state)
    benchmark::DoNotOptimize(connection->query_one("SELECT COUNT(*) FROM records WHERE title LIKE ? OR body LIKE ?",
                                                   {"%no record holds this%", "%no record holds this%"}));
}

BENCHMARK(knowledge_search)->Unit(benchmark::kMillisecond);
BENCHMARK(knowledge_bare_like_count)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  database_counts::run(argc, argv);
  for (const auto& [size, project] : projects) fs::remove_all(project);
  return 0;
}
