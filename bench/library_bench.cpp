// The project library: a ranked search over 20,000 keyword passages beside tokenizing
// the same passages in memory, and a 4 MiB text upload beside chunking and hashing the
// same bytes. Run with `make bench` (or build/bench/bench/library_bench after building).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include "platform/crypto.h"
#include "platform/sqlite.h"
#include "platform/uuid.h"
#include "vault/knowledge_library.h"
#include "vault/library_search.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;
namespace search = vault::library_search;

// Prose of `characters` made of a fixed vocabulary, the same for every run.
std::string prose(std::size_t characters, unsigned seed) {
  // Two entries hold a non-ASCII letter, so the text is not plain ASCII and its byte length can
  // exceed its letter count.
  static const char* words[] = {"cache",   "eviction", "policy", "entry",  "minutes", "server", "request",
                                "latency", "budget",   "report", "sheet",  "upload",  "vault",  "search",
                                "the",     "and",      "of",     "review", "agent",   "owner",  "Über",
                                "naïve",   "release",  "window", "passage", "score",  "title",  "index"};
  // The standard fixes this generator's output for a given seed, and taking remainders instead of
  // using a library distribution keeps the words the same across standard libraries.
  std::mt19937 random(seed);
  std::string text;
  // The size is in bytes and is checked before a word is added, so the result can run past the
  // request: at 104999 of 105000 bytes, "eviction" and its separator still go in, giving 105008.
  while (text.size() < characters) {
    text += words[random() % std::size(words)];
    text += random() % 12 == 0 ? "\n" : " ";
  }
  return text;
}

// The search reads the vault under the project folder, while the tokenizing floor walks the
// passages held in memory.
struct Library {
  fs::path project;
  std::vector<std::string> passages;
};

// 200 documents of 100 passages each, made once.
const Library& library() {
  // The first caller pays for the ingest. Both users call this ahead of their timing loop, so the
  // setup stays out of the measured time.
  static Library made = [] {
    Library library{fs::temp_directory_path() / ("quorvel-library-bench-" + std::to_string(std::random_device{}()))};
    fs::create_directories(library.project);
    // The index is both the file name and the seed, so the documents differ in text as well as in
    // name.
    for (unsigned i = 0; i < 200; ++i)
      vault::knowledge_library::ingest(library.project, {{"commandId", platform::uuid::v4()},
                                                         {"name", "doc" + std::to_string(i) + ".md"},
                                                         {"data", platform::crypto::base64(prose(105000, i))}});
    platform::sqlite::Connection connection(library.project / ".quorvel" / "vault" / "vault.sqlite3");
    // Reading the stored passages back gives the floor the text as the ingest cut it, with no
    // second chunking here.
    for (const auto& row : connection.query("SELECT body FROM library_keyword_chunks"))
      library.passages.push_back(row.text("body"));
    return library;
  }();
  return made;
}

void ranked_search(benchmark::State& state) {
  const auto& seeded = library();
  for (auto _ : state) benchmark::DoNotOptimize(search::search(seeded.project, "cache eviction policy"));
  state.counters["passages"] = static_cast<double>(seeded.passages.size());
}

void ranked_search_floor_tokens(benchmark::State& state) {
  const auto& seeded = library();
  // One iteration covers the whole set of passages, so its time compares directly with one search.
  for (auto _ : state)
    for (const auto& passage : seeded.passages) benchmark::DoNotOptimize(search::tokens(passage));
  state.counters["passages"] = static_cast<double>(seeded.passages.size());
}

const std::string& four_mib() {
  // The cut drops the overshoot and leaves exactly 4 * 1024 * 1024 bytes.
  static const std::string text = prose(4194304, 7).substr(0, 4194304);
  return text;
}

void text_ingest(benchmark::State& state) {
  const fs::path project = fs::temp_directory_path() / ("quorvel-ingest-bench-" + std::to_string(std::random_device{}()));
  fs::create_directories(project);
  // Encoding happens once, before the loop, so it is not timed.
  const std::string data = platform::crypto::base64(four_mib());
  // Each upload carries a fresh commandId, while the name, the bytes and the project folder stay
  // the same between iterations.
  for (auto _ : state)
    benchmark::DoNotOptimize(vault::knowledge_library::ingest(
        project, {{"commandId", platform::uuid::v4()}, {"name", "big.txt"}, {"data", data}}));
  fs::remove_all(project);
}

void text_ingest_floor_chunks_and_digest(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t count = 0;
    // The callback just counts, so the passages are neither copied nor stored.
    search::chunks(four_mib(), [&](std::string_view) { ++count; });
    benchmark::DoNotOptimize(count);
    benchmark::DoNotOptimize(platform::crypto::sha256_hex(four_mib()));
  }
}

BENCHMARK(ranked_search)->Unit(benchmark::kMillisecond);
BENCHMARK(ranked_search_floor_tokens)->Unit(benchmark::kMillisecond);
BENCHMARK(text_ingest)->Unit(benchmark::kMillisecond);
BENCHMARK(text_ingest_floor_chunks_and_digest)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
