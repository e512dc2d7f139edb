// Semantic recall over the vault: incremental indexing in batches of 160 chunks,
// scoring, exact-text hits in front, private scopes, and a misbehaving encoder.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <future>
#include <thread>

#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/uuid.h"
#include "vault/semantic_memory.h"
#include "vault_fixture.h"

namespace quorvel::vault::testing {
namespace {

using namespace std::chrono_literals;
using semantic_memory::Encoder;
using semantic_memory::search;

// Polls `ready` until it holds or 20 s have passed; its last answer.
bool eventually(const std::function<bool()>& ready) {
  // The body runs before the first sleep, so a condition that already holds is answered without
  // waiting.
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms))
    if (ready()) return true;
  // One more ask after the deadline: a condition that came true during the last 20 ms sleep still
  // counts, and with a false answer the caller's ASSERT_TRUE fails the test.
  return ready();
}

// Puts records straight into the vault's tables, runs search() over them and compares three views:
// the returned JSON, the rows left in semantic_chunks, and the log of what the fake encoder was
// asked. Tests of ranking use the real encoder; tests of batching, failure and timing use the fake
// one.
class RecallTest : public VaultTest {
 protected:
  // The callback does nothing. The call is there to open the vault first, because put() and
  // stored() go to vault.sqlite3 by path and need its tables in place.
  void SetUp() override { database(project, [](sqlite::Connection&) { return 0; }); }

  // A record written straight into the journal; later ones are newer.
  std::string put(const std::string& title, const std::string& body, const std::string& status = "proposed",
                  const std::string& scope = "project", const std::string& key = "",
                  const std::string& kind = "note") const {
    std::string id = platform::uuid::v4();
    platform::sqlite::Connection connection(vault_folder() / "vault.sqlite3");
    // The agent is 'user' for each record, so a test makes a record private through scope and
    // scope_key alone. The digest covers the body and leaves out the title.
    connection.run(
        "INSERT INTO records(id,kind,agent,title,body,status,created,digest,scope,scope_key) "
        "VALUES(?,?,'user',?,?,?,?,?,?,?)",
        {id, kind, title, body, status, now(), platform::crypto::sha256_hex(body), scope, key});
    return id;
  }

  Encoder fake(const std::vector<std::string>& options = {}) const {
    // Each fake encoder of a test appends to the same log, so runs() also counts the runs of
    // earlier searches.
    Encoder encoder{{QUORVEL_FAKES_DIR "/fake_encoder", "--log", log.string()}};
    encoder.command.insert(encoder.command.end(), options.begin(), options.end());
    return encoder;
  }

  // The requests the fake encoder received, one per run.
  std::vector<Json> runs() const {
    std::vector<Json> seen;
    // If the encoder has not started there is no log; the stream then fails to open, the loop ends
    // at once and the list is empty. A test can therefore use an empty list as proof that nothing
    // ran.
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) seen.push_back(platform::parse_json(line)["texts"]);
    return seen;
  }

  std::int64_t stored(const std::string& condition = "1=1") const {
    platform::sqlite::Connection connection(vault_folder() / "vault.sqlite3");
    // The condition is pasted into the SQL as it stands, so pass only literals and ids made by the
    // test. COUNT without GROUP BY gives one row even for an empty table, which is why the result
    // is dereferenced unchecked.
    return connection.query_one("SELECT COUNT(*) AS n FROM semantic_chunks WHERE " + condition)->integer("n");
  }

  static std::vector<std::string> methods(const Json& result) {
    std::vector<std::string> found;
    for (const auto& entry : result["results"]) found.push_back(entry["method"]);
    return found;
  }

  Encoder real = semantic_memory::local_encoder("node");
  TempFolder scratch;
  // Must stay below scratch, since members are initialised in the order of their declaration. The
  // path is only named here; the file's later appearance tells the threaded tests that the encoder
  // is running.
  fs::path log = scratch.path() / "encoder.log";
};

TEST_F(RecallTest, QuestionsOutOfFormAreRefusedBeforeAnythingRuns) {
  const std::string sentence = "Ask a memory question up to 1,000 characters.";
  // Blank text, a number, 1001 characters and null get the same sentence, so a wrong type is
  // refused like a wrong length.
  for (const Json& query : {Json("   "), Json(5), Json(std::string(1001, 'q')), Json(nullptr)})
    EXPECT_EQ(refusal([&] { search(project, query, fake()); }), sentence) << query;
  EXPECT_TRUE(runs().empty());
  // 2 + 1000 + 1 = 1003 characters are accepted, so the limit is measured without the surrounding
  // spaces. The encoder still receives the question untrimmed.
  const std::string spaced = "  " + std::string(1000, 'q') + " ";
  search(project, spaced, fake());
  EXPECT_EQ(runs().back(), Json::array({spaced}));
}

TEST_F(RecallTest, AnEmptyVaultStillEncodesTheQuestion) {
  Json result = search(project, "anything", real);
  EXPECT_EQ(result["results"], Json::array());
  EXPECT_EQ(result["engine"], "Local feature-hashing recall (384 dimensions)");
  EXPECT_EQ(result["networkInference"], false);
  EXPECT_EQ(result["indexedChunks"], 0);
  EXPECT_EQ(result["totalChunks"], 0);
  EXPECT_EQ(result["indexComplete"], true);
  EXPECT_EQ(result["remainingChunks"], 0);
  EXPECT_EQ(result["coverage"],
            "0 of 0 chunks indexed across 0 visible records. Full record text is eligible; refresh continues "
            "indexing. Exact-text lookup covers unindexed records too.");
  EXPECT_EQ(result["policy"], "Retrieval does not adopt a proposal. Private scope is checked on each query.");
  search(project, "anything", fake());
  // One run, for the question: with no chunks waiting, no batch run is started. The first search
  // used the real encoder, which does not write to this log.
  EXPECT_EQ(runs().size(), 1u);
}

// One adopted record and 169 notes, each short enough for one chunk, make 170 chunks. The first
// call encodes 160 and leaves 10 for the second.
TEST_F(RecallTest, TheIndexGrowsBy160ChunksActiveAndNewestFirst) {
  std::string adopted = put("Adopted", "first of all", "active");
  std::vector<std::string> notes;
  for (int i = 0; i < 169; ++i) notes.push_back(put("Note " + std::to_string(i), "body " + std::to_string(i)));
  Json first = search(project, "body", fake());
  EXPECT_EQ(first["indexedChunks"], 160);
  EXPECT_EQ(first["totalChunks"], 170);
  EXPECT_EQ(first["remainingChunks"], 10);
  EXPECT_EQ(first["indexComplete"], false);
  // Counts the records taken into the refresh, not the vectors stored, so it is 170 although 160
  // chunks were encoded.
  EXPECT_EQ(first["indexedRecordsThisRefresh"], 170);
  Json batch = runs().front();
  ASSERT_EQ(batch.size(), 160u);
  // The adopted record is the oldest, yet it leads because active status ranks before age. Note
  // 168, the newest, follows.
  EXPECT_EQ(batch[0], "Adopted\nfirst of all");
  EXPECT_EQ(batch[1], "Note 168\nbody 168");
  Json second = search(project, "body", fake());
  EXPECT_EQ(second["remainingChunks"], 0);
  EXPECT_EQ(second["indexComplete"], true);
  // Each search here makes two runs, the batch and then the question. Runs 0 and 1 belong to the
  // first search, so run 2 is the second batch.
  EXPECT_EQ(runs()[2].size(), 10u);
  // 1536 bytes are 384 numbers of four bytes each.
  EXPECT_EQ(stored("typeof(vector)='blob' AND length(vector)=1536"), 170);
}

TEST_F(RecallTest, EachBatchTakesTheNextChunksInOrderOfALargeBacklog) {
  put("Adopted", "oldest but active", "active");
  for (int i = 0; i < 399; ++i) put("Note " + std::to_string(i), "body " + std::to_string(i));
  // Title, line break and body make 14 + 900 = 914 characters, so this record gives two chunks.
  // The second starts at 800 and holds the last 114 letters.
  put("Adopted later", std::string(900, 'a'), "active");
  search(project, "body", fake());
  search(project, "body", fake());
  const auto batches = runs();
  ASSERT_EQ(batches.size(), 4u);
  // Both active records take places 0 to 2, the newer one first with its two chunks side by side.
  // Places 3 to 159 hold 157 notes, from 398 down to 242.
  ASSERT_EQ(batches[0].size(), 160u);
  EXPECT_EQ(batches[0][0].get<std::string>().substr(0, 14), "Adopted later\n");
  EXPECT_EQ(batches[0][1], std::string(114, 'a'));
  EXPECT_EQ(batches[0][2], "Adopted\noldest but active");
  EXPECT_EQ(batches[0][3], "Note 398\nbody 398");
  EXPECT_EQ(batches[0][159], "Note 242\nbody 242");
  // The second search resumes right after note 242, with nothing repeated or left out: 160 notes
  // from 241 down to 82.
  EXPECT_EQ(batches[2][0], "Note 241\nbody 241");
  EXPECT_EQ(batches[2][159], "Note 82\nbody 82");
}

TEST_F(RecallTest, RecordsAreCutEvery800CodePointsIntoPiecesOfUpTo1000) {
  const std::string e = "\u00e9";
  auto body = [&](int points) {
    std::string text;
    for (int i = 0; i < points; ++i) text += i % 2 ? e : "b";
    // The accented letter takes two bytes in UTF-8, so a cut that counted bytes would give other
    // totals than one that counts code points.
    return text;
  };
  // The title and line break add 2 points to each body. 800 points make one chunk, 801 make two,
  // and 1800 make three, starting at 0, 800 and 1600: 1 + 2 + 3 = 6.
  put("t", body(798));
  put("t", body(799));
  const std::string long_one = put("t", body(1798));
  Json result = search(project, "x", real);
  EXPECT_EQ(result["totalChunks"], 6);
  platform::sqlite::Connection connection(vault_folder() / "vault.sqlite3");
  std::vector<std::size_t> lengths;
  // A chunk id is the record id, one separator and a number. The substr skips the first two, and
  // the cast sorts by value, so that 10 would come after 9.
  for (const auto& row : connection.query("SELECT content FROM semantic_chunks WHERE record_id=? ORDER BY "
                                          "CAST(substr(id,length(record_id)+2) AS INTEGER)",
                                          {long_one}))
    lengths.push_back(platform::text::code_points(row.text("content")));
  EXPECT_EQ(lengths, (std::vector<std::size_t>{1000, 1000, 200}));
}

TEST_F(RecallTest, ExactTextComesFirstAndMatchesWildcardsLiterally) {
  const std::string usage = put("Monthly USAGE report", "quarterly totals rose");
  const std::string percent = put("Progress", "we are 100% done");
  put("Progress", "we are 100 done");
  const std::string underscore = put("Names", "call a_b first");
  put("Names", "call axb first");
  const std::string backslash = put("Paths", "under c:\\data today");
  Json result = search(project, "quarterly totals", real);
  EXPECT_EQ(result["totalChunks"], 5);  // the usage report is never indexed
  ASSERT_FALSE(result["results"].empty());
  // The exact lookup reads the records themselves, so it finds a report that has no chunk in the
  // index.
  EXPECT_EQ(result["results"][0]["entryId"], usage);
  EXPECT_EQ(result["results"][0]["method"], "exact-text");
  // An exact hit carries null instead of a score, so code that reads scores must look at the
  // method first.
  EXPECT_EQ(result["results"][0]["score"], nullptr);
  // Each query has a near twin in the vault. Taken as SQL wildcards, "100%" would also match "we
  // are 100 done" and "a_b" would match "axb"; exactly one exact hit shows that neither happens.
  for (const auto& [query, id] : {std::pair{"100%", percent}, {"a_b", underscore}, {"c:\\data", backslash}}) {
    Json found = search(project, query, real);
    EXPECT_EQ(found["results"][0]["entryId"], id) << query;
    const auto kinds = methods(found);
    EXPECT_EQ(kinds[0], "exact-text");
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "exact-text"), 1) << query;
  }
}

TEST_F(RecallTest, AnExactHitIsExcerptedAroundItsFirstPlace) {
  const std::string body = std::string(500, 'a') + "NEEDLE" + std::string(1500, 'z');
  put("Haystack", body);
  put("Needle in the title", "short body");
  Json result = search(project, "needle", real);
  ASSERT_GE(result["results"].size(), 2u);
  // The newer record comes first. Its match is in the title, so the excerpt is simply taken from
  // the start of the body.
  EXPECT_EQ(result["results"][0]["excerpt"], "short body");
  // NEEDLE stands at offset 500, found although the query is in lower case. The excerpt starts 100
  // characters before it, at 400, and runs for 1000.
  EXPECT_EQ(result["results"][1]["excerpt"], body.substr(400, 1000));
}

TEST_F(RecallTest, EightExactHitsAtMostAndLimitsBetweenOneAndFifty) {
  // Nine records hold the phrase, one more than the cap on exact hits. The fifty others share only
  // single words with the query, so they can come in by score alone.
  for (int i = 0; i < 9; ++i) put("Match " + std::to_string(i), "the release train leaves weekly");
  for (int i = 0; i < 50; ++i) put("Other " + std::to_string(i), "release planning notes " + std::to_string(i));
  Json plain = search(project, "release train", real);
  EXPECT_EQ(methods(plain), std::vector<std::string>(8, "exact-text"));
  EXPECT_EQ(plain["results"][0]["title"], "Match 8");
  Json wider = search(project, "release train", real, 12);
  ASSERT_EQ(wider["results"].size(), 12u);
  std::set<std::string> exact;
  // The first eight places are the exact hits. A record found that way must not appear again among
  // the four semantic ones.
  for (int i = 0; i < 8; ++i) exact.insert(wider["results"][i]["entryId"]);
  for (int i = 8; i < 12; ++i) {
    EXPECT_EQ(wider["results"][i]["method"], "semantic");
    EXPECT_FALSE(exact.contains(wider["results"][i]["entryId"]));
    // Place 8 has no scored neighbour: place 7 is an exact hit with a null score, and reading null
    // as a double would throw.
    if (i > 8) {
      EXPECT_LE(wider["results"][i]["score"].get<double>(), wider["results"][i - 1]["score"].get<double>());
    }
  }
  // A limit of 0 is raised to 1 and one of 100 lowered to 50. The vault holds 59 records, so it is
  // the limit that stops at 50, not a lack of results.
  EXPECT_EQ(search(project, "release train", real, 0)["results"].size(), 1u);
  EXPECT_EQ(search(project, "release train", real, 100)["results"].size(), 50u);
}

TEST_F(RecallTest, AnAgentNeitherIndexesNorSeesAnotherAgentsPrivateRecords) {
  const std::string mine = put("Mine", "deploy checklist for agent a", "proposed", "agent", "a");
  const std::string theirs = put("Theirs", "deploy checklist for agent b", "proposed", "agent", "b");
  const std::string shared = put("Shared", "deploy checklist for everyone");
  Json result = search(project, "deploy checklist", real, 8, "a", "engineering", false, "session-1");
  EXPECT_EQ(result["totalChunks"], 2);
  std::set<std::string> seen;
  for (const auto& entry : result["results"]) seen.insert(entry["entryId"]);
  EXPECT_EQ(seen, (std::set<std::string>{mine, shared}));
  // The other agent's record is not just hidden from the answer: the call by agent "a" leaves no
  // chunk of it in the index.
  EXPECT_EQ(stored("record_id='" + theirs + "'"), 0);
  // Without an agent the search runs as the owner and returns both private records and the shared
  // one.
  Json owner = search(project, "deploy checklist", real);
  EXPECT_EQ(owner["results"].size(), 3u);
}

TEST_F(RecallTest, SimilarTextScoresHigherThanUnrelatedText) {
  const std::string close = put("Database migrations", "run the schema migration before deploying the service");
  put("Lunch", "the cafeteria serves soup on tuesdays");
  // The question occurs word for word in neither record, so both results are semantic and have a
  // score to compare.
  Json result = search(project, "how do we migrate the database schema", real, 2);
  ASSERT_EQ(result["results"].size(), 2u);
  EXPECT_EQ(result["results"][0]["entryId"], close);
  EXPECT_GT(result["results"][0]["score"].get<double>(), result["results"][1]["score"].get<double>());
}

TEST_F(RecallTest, AFailingEncoderStoresNothingOfItsBatch) {
  // 160 notes fill exactly one batch, so a partly stored batch would show in the final count.
  for (int i = 0; i < 160; ++i) put("Note " + std::to_string(i), "text " + std::to_string(i));
  const std::string unavailable =
      "Local semantic memory is unavailable. Prepare the local model before using semantic search. ";
  // The refusal quotes 300 characters of what the encoder reported: 272 dashes and the 28 of the
  // closing sentence.
  EXPECT_EQ(refusal([&] { search(project, "text", fake({"--fail"})); }),
            unavailable + std::string(272, '-') + "The model files are missing.");
  EXPECT_EQ(refusal([&] { search(project, "text", fake({"--short"})); }),
            "The local index returned an incomplete embedding batch.");
  // The encoder sleeps 5 s against a limit of 300 ms. Running out of time surfaces as the process
  // layer's own exception, not as a refusal sentence.
  Encoder slow = fake({"--sleep-ms", "5000"});
  slow.run_limit = 300ms;
  EXPECT_THROW(search(project, "text", slow), platform::process::Timeout);
  // Three failed calls leave no chunk rows at all, and the next good call encodes all 160 from the
  // start.
  EXPECT_EQ(stored(), 0);
  EXPECT_EQ(search(project, "text", real)["indexedChunks"], 160);
}

TEST_F(RecallTest, VectorsOfAnotherLengthAreSkippedWithoutError) {
  put("Indexed", "vectors of the real encoder");
  search(project, "vectors", real);
  // The stored vector has 384 dimensions and the question now gets 8, so the two cannot be
  // compared. The record is still found because its body contains "real encoder".
  Json result = search(project, "real encoder", fake({"--dimensions", "8"}));
  EXPECT_EQ(methods(result), (std::vector<std::string>{"exact-text"}));
  EXPECT_EQ(result["engine"], "Fake encoder");
  EXPECT_EQ(stored(), 1);
}

TEST_F(RecallTest, ARecordRetiredWhileItsChunksAreEncodedGetsNone) {
  const std::string gone = put("Going", "soon rejected");
  const std::string kept = put("Staying", "kept");
  const fs::path go = scratch.path() / "go";
  auto call = std::async(std::launch::async, [&] { return search(project, "kept", fake({"--wait-for", go.string()})); });
  // The log exists once the encoder has started, so the chunks are already cut and handed over.
  // Changing the status before this point would test the ordinary filter instead.
  ASSERT_TRUE(eventually([&] { return fs::exists(log); }));
  set_status(gone, "rejected");
  // Creating the file releases the waiting encoder, so this must come after the status change.
  write(go, "");
  Json result = call.get();
  EXPECT_EQ(stored("record_id='" + gone + "'"), 0);
  EXPECT_EQ(stored("record_id='" + kept + "'"), 1);
  EXPECT_EQ(result["totalChunks"], 1);
}

TEST_F(RecallTest, ChunksOfARetiredRecordLeaveTheIndexOnTheNextCall) {
  const std::string gone = put("Going", "rejected later");
  const std::string kept = put("Staying", "kept");
  search(project, "kept", real);
  ASSERT_EQ(stored(), 2);
  set_status(gone, "rejected");
  {
    platform::sqlite::Connection connection(vault_folder() / "vault.sqlite3");
    // One extra row for each record, with ids unlike those the indexer makes. The values go in by
    // position and must follow the table's column order.
    for (const auto& [id, record] : {std::pair{"loose", gone}, {"hand-made", kept}})
      connection.run("INSERT INTO semantic_chunks VALUES(?,?,'d','text',NULL)", {id, record});
  }
  Json result = search(project, "kept", real);
  EXPECT_EQ(stored("record_id='" + gone + "'"), 0);
  // Chunks of a retired record go by record id, whatever their own id. The extra row of the live
  // record stays in the table but is not counted, so the totals below are 1.
  EXPECT_EQ(stored("record_id='" + kept + "'"), 2);
  EXPECT_EQ(result["totalChunks"], 1);
  EXPECT_EQ(result["indexedChunks"], 1);
}

TEST_F(RecallTest, ARecordWrittenWhileTheQuestionIsEncodedIsCounted) {
  put("First", "indexed before");
  // With the first record already indexed, the next call has no batch to encode, and the run it
  // waits on is the question's.
  search(project, "indexed", real);
  const fs::path go = scratch.path() / "go";
  auto call =
      std::async(std::launch::async, [&] { return search(project, "indexed", fake({"--wait-for", go.string()})); });
  ASSERT_TRUE(eventually([&] { return fs::exists(log); }));
  put("Second", "written meanwhile");
  write(go, "");
  Json result = call.get();
  // This figure is fixed before the encoding and misses the second record. The totals are counted
  // afterwards and see it, so 2 chunks are known and 1 remains.
  EXPECT_EQ(result["indexedRecordsThisRefresh"], 1);
  EXPECT_EQ(result["totalChunks"], 2);
  EXPECT_EQ(result["remainingChunks"], 1);
  EXPECT_EQ(stored(), 1);
}

TEST_F(RecallTest, AWaitingCallIsAnsweredBusyInsteadOfHoldingItsThread) {
  put("Note", "text");
  const fs::path go = scratch.path() / "go";
  // This call holds the recall lock for as long as its encoder waits for the file.
  auto holder = std::async(std::launch::async, [&] { return search(project, "text", fake({"--wait-for", go.string()})); });
  ASSERT_TRUE(eventually([&] { return fs::exists(log); }));
  Encoder impatient = real;
  impatient.lock_wait = 200ms;
  EXPECT_EQ(refusal([&] { search(project, "text", impatient); }), "Semantic recall is busy. Try again shortly.");
  write(go, "");
  EXPECT_EQ(holder.get()["indexedChunks"], 1);
  // The same short wait is enough once the holder has finished, so the refusal leaves nothing
  // behind that blocks later calls.
  EXPECT_EQ(search(project, "text", impatient)["indexedChunks"], 1);
}

}  // namespace
}  // namespace quorvel::vault::testing
