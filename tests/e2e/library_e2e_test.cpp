// The project library through the running service: uploads of every type, refusals,
// listing and reading, ranked search, downloads, replacement, removal and a restart.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "e2e/service_fixture.h"
#include "platform/crypto.h"
#include "platform/sqlite.h"
#include "platform/text.h"
#include "platform/uuid.h"
#include "support/library_documents.h"

namespace quorvel::testing {
namespace {

// Drives the project library over HTTP against a real service process, then checks both the
// answers and the SQLite vault the service leaves inside the project. Each test gets its own
// temporary project, already signed in and connected when the test body begins. Writes go through
// act, which adds the project path and the action to a body; upload builds an ingest body on top
// of it, and get is the reading side that expects a 200. Where an HTTP answer is not proof enough,
// the tests open the vault file themselves, to count rows or to change one behind the service's
// back.
class LibraryService : public ::testing::Test {
 protected:
  // The members declared further down are initialised before this body runs, so the project folder
  // is already there to receive its file. path keeps what connect returns, and act sends it with
  // every request.
  LibraryService() {
    std::ofstream(project / "README.md") << "# Demo\n";
    service.sign_in();
    path = service.connect(project);
  }

  // Takes the body by value, so a caller can send the same Json again unchanged. The two keys are
  // written last and win over the same keys in the body.
  HttpAnswer act(const std::string& action, Json body) {
    body["projectPath"] = path;
    body["action"] = action;
    return service.post("/api/library", body);
  }
  // The default ID is evaluated at each call, so uploads that name none never share one. A test
  // passes its own ID when it wants to send the same command twice.
  HttpAnswer upload(const std::string& name, const std::string& bytes, Json extra = Json::object(),
                    const std::string& id = platform::uuid::v4()) {
    Json body = {{"commandId", id}, {"name", name}, {"data", platform::crypto::base64(bytes)}};
    // Extra fields go in after the basic ones, so they can replace name or data as well as add a
    // title or the replacement fields.
    for (const auto& [key, value] : extra.items()) body[key] = value;
    return act("ingest", body);
  }
  // Counts the rows in the vault file itself, whatever their status, so a row that a listing
  // leaves out would still be noticed.
  std::int64_t documents() const {
    platform::sqlite::Connection connection(project / ".quorvel" / "vault" / "vault.sqlite3");
    // Refusals that come before the vault is opened leave no table at all.
    if (!connection.query_one("SELECT 1 FROM sqlite_master WHERE name='knowledge_documents'")) return 0;
    return connection.query_one("SELECT COUNT(*) AS n FROM knowledge_documents")->integer("n");
  }
  // Uses EXPECT because gtest's ASSERT macros need a function that returns void. After a wrong
  // status the failure is recorded and the body is still parsed.
  Json get(const std::string& target) {
    auto answer = service.get(target);
    EXPECT_EQ(answer.status, 200) << target << ": " << answer.body;
    return answer.json();
  }

  ServiceProcess service;
  TempFolder folder;
  // Initialised from folder, so it has to stay declared below it. The canonical form resolves
  // symbolic links in the temporary path.
  fs::path project = fs::canonical(folder.path());
  std::string path;
};

// Sends each sample three times under one ID: the first is stored, the identical repeat is
// reported as a duplicate, and the altered one is refused. Fifteen uploads must therefore leave
// five rows.
TEST_F(LibraryService, EveryTypeIsStoredWithItsExtractorOnce) {
  struct Case {
    std::string name, bytes, extractor;
  };
  // The last sample only starts like a PNG. It is still accepted, and its text below is made of
  // the title and the file name.
  const std::vector<Case> cases = {
      {"notes.md", "# Notes\n", "utf8"},
      {"report.pdf", pdf_document("Quarterly figures"), "pdftotext"},
      {"budget.xlsx", budget_workbook(), "office-xml"},
      {"deck.pptx", presentation(), "office-xml"},
      {"logo.png", "\x89PNG not really", "image-metadata"},
  };
  std::map<std::string, std::string> ids;
  for (const auto& c : cases) {
    const std::string id = platform::uuid::v4();
    auto stored = upload(c.name, c.bytes, {{"title", "T " + c.name}}, id);
    ASSERT_EQ(stored.status, 200) << c.name << ": " << stored.body;
    EXPECT_EQ(stored.json()["metadata"]["extractor"], c.extractor) << c.name;
    EXPECT_EQ(stored.json()["duplicate"], false);
    auto again = upload(c.name, c.bytes, {{"title", "T " + c.name}}, id);
    EXPECT_EQ(again.json()["duplicate"], true) << again.body;
    // Only the bytes differ, by one added space; ID, name and title stay the same, so the 409 is
    // due to the content alone.
    auto other = upload(c.name, c.bytes + " ", {{"title", "T " + c.name}}, id);
    EXPECT_EQ(other.status, 409);
    EXPECT_EQ(other.json()["error"], "This document ID belongs to different input.");
    ids[c.name] = id;
  }
  // Drops the header that stands before the first blank line. Only that first one is cut at, so
  // blank lines within the text stay, as the logo's expected text shows.
  const auto text = [&](const std::string& name) {
    const std::string body = get("/api/library?id=" + ids[name])["text"];
    return body.substr(body.find("\n\n") + 2);
  };
  EXPECT_EQ(text("budget.xlsx"), "[Sheet: Budget]\nA1: Item\tB1: Cost\nA2: Paper\tB2: 12\tC2: 24 [cached formula value]");
  // Slides follow their number: sorted as text, slide 10 would come before slide 2.
  EXPECT_EQ(text("deck.pptx"), "[Slide 1]\nOne\n[Slide 2]\nTwo\n[Slide 10]\nTen");
  EXPECT_EQ(text("logo.png"), "T logo.png\n\n\nlogo.png");
  EXPECT_EQ(text("report.pdf"), "Quarterly figures");
  EXPECT_EQ(documents(), 5);

  // The original comes back as it was sent, under its encoded name.
  auto download = service.get("/api/library/original/" + ids["notes.md"]);
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.body, "# Notes\n");
  EXPECT_EQ(download.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(download.header("Content-Disposition"), "attachment; filename*=UTF-8''notes.md");
  // With nothing after the slash, the answer is the same sentence as for a malformed ID.
  EXPECT_EQ(service.get("/api/library/original/").json()["error"], platform::uuid::malformed);
}

// Each refused body differs from an acceptable one in a single respect, so the sentence that comes
// back belongs to that change. The row count is checked after all of them, and again after an
// upload that is accepted.
TEST_F(LibraryService, RefusalsStoreNothing) {
  const auto data = [](std::size_t bytes) { return platform::crypto::base64(std::string(bytes, 'x')); };
  // The limit is 4 × 1024 × 1024 = 4194304 bytes. Base64 turns every started group of three bytes
  // into four characters, so 4194304 and 4194305 bytes both encode to 5592408 characters, and the
  // excess shows only after decoding. 4194307 bytes need one group more, 5592412 characters, and
  // get the other sentence. The third case has a line break between two valid groups. The long
  // name is 178 + 3 = 181 characters, one too many.
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"data", data(4194305)}}, "Upload a non-empty document up to 4 MB."},
      {{{"data", data(4194307)}}, "Each source document must be at most 4 MB."},
      {{{"data", "eHh4\r\neHh4"}}, "The uploaded document is not valid base64."},
      {{{"name", std::string(178, 'n') + ".md"}}, "Use a plain source filename up to 180 characters."},
      {{{"scope", "session"}, {"scopeKey", "s"}}, "Choose a valid document visibility scope."},
  };
  for (const auto& [change, sentence] : cases) {
    // The starting body is valid by itself; the loop then overwrites or adds only what the case
    // names.
    Json body = {{"commandId", platform::uuid::v4()}, {"name", "big.txt"}, {"data", data(3)}};
    for (const auto& [key, value] : change.items()) body[key] = value;
    auto refused = act("ingest", body);
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.json()["error"], sentence);
  }
  EXPECT_EQ(documents(), 0);
  // Exactly 4194304 bytes are accepted, so the limit is inclusive. The stored row also shows that
  // the zero above was not caused by uploads failing for some other reason.
  auto stored = act("ingest", {{"commandId", platform::uuid::v4()}, {"name", "big.txt"}, {"data", data(4194304)}});
  // The failure message is cut to 200 characters to keep a long answer out of the test log.
  EXPECT_EQ(stored.status, 200) << stored.body.substr(0, 200);
  EXPECT_EQ(documents(), 1);
  // Action names are case-sensitive: "remove" is an action, "Remove" is not.
  EXPECT_EQ(act("Remove", {}).json()["error"], "Choose a supported library action.");
  EXPECT_EQ(act("replace-source", {{"replacesId", ""}}).json()["error"], "Choose the source being replaced.");
  // A missing id gives 404, whereas the refusals in the loop above give 409.
  EXPECT_EQ(act("preview-replacement", {}).status, 404);
}

// Pastes 101 references, one more than a listing page holds, so that paging has to take place.
// Later steps use a long document, a ranked query and an original altered in the database.
TEST_F(LibraryService, ListingReadingSearchAndTheAlteredOriginal) {
  std::set<std::string> pasted;
  for (int i = 0; i < 101; ++i) {
    auto answer = act("paste", {{"commandId", platform::uuid::v4()}, {"text", "reference " + std::to_string(i)}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    pasted.insert(answer.json()["id"]);
  }
  std::set<std::string> listed;
  Json first = get("/api/library");
  EXPECT_EQ(first["listed"], 100);
  EXPECT_EQ(first["hasMore"], true);
  EXPECT_EQ(first["documentCount"], 101);
  for (const auto& entry : first["documents"]) listed.insert(entry["id"]);
  // The cursor of the first page is handed back as "before". The last page answers with a null
  // cursor, which is how a client knows to stop.
  Json second = get("/api/library?before=" + std::to_string(first["nextCursor"].get<std::int64_t>()));
  EXPECT_EQ(second["listed"], 1);
  EXPECT_EQ(second["nextCursor"], nullptr);
  for (const auto& entry : second["documents"]) listed.insert(entry["id"]);
  // Pages of 100 and 1 entries can equal the 101 pasted IDs only if no entry is repeated or
  // skipped between them.
  EXPECT_EQ(listed, pasted);
  EXPECT_EQ(get("/api/library?q=reference%2042")["listed"], 1);
  EXPECT_EQ(service.get("/api/library?before=-1").json()["error"], "Use a valid library page and cursor.");

  // A long document in three pages.
  auto long_one = upload("long.txt", std::string(30000, 'w'));
  const std::string id = long_one.json()["id"];
  // Pages advance by 12000 characters. From 24000 the next step would be 36000, past the end, so
  // nextOffset is null.
  for (const auto& [offset, next] : std::vector<std::pair<int, Json>>{{0, 12000}, {12000, 24000}, {24000, nullptr}}) {
    const Json page = get("/api/library?id=" + id + "&offset=" + std::to_string(offset));
    EXPECT_EQ(page["nextOffset"], next);
    EXPECT_EQ(page["offset"], offset);
    // The total exceeds the 30000 characters uploaded because the header in front of the text is
    // counted too.
    EXPECT_GT(page["totalCharacters"].get<int>(), 30000);
  }
  EXPECT_EQ(service.get("/api/library?id=" + id + "&offset=-1").json()["error"], "Use a valid document offset.");

  // The worked example's passage, away from the header that names its title.
  const std::string filler = platform::text::replace_all(std::string(300, '.'), ".", "lorem ");
  upload("settings.md", filler + "\nThe cache eviction policy keeps each cache entry for ten minutes.\n" + filler,
         {{"title", "Cache settings"}});
  // The query is sent with a space at both ends, which must not disturb the ranking.
  const Json ranked = get("/api/library?ranked=1&q=%20cache%20eviction%20policy%20");
  ASSERT_FALSE(ranked["hits"].empty()) << ranked;
  // Compared exactly, so a change to the ranking, the filler, the passage or the title can move
  // this figure.
  EXPECT_EQ(ranked["hits"][0]["score"], 13.985);
  EXPECT_EQ(ranked["searchMode"], "ranked");
  EXPECT_EQ(service.get("/api/library?ranked=1&limit=101").json()["error"], "Use a short query and 1\u2013100 results.");

  {
    // The inner block closes this connection before the service is asked again. One byte takes the
    // place of the 30000 stored ones.
    platform::sqlite::Connection connection(project / ".quorvel" / "vault" / "vault.sqlite3");
    connection.run("UPDATE knowledge_documents SET original=? WHERE id=?", {platform::sqlite::Param::blob("x"), id});
  }
  auto altered = service.get("/api/library/original/" + id);
  EXPECT_EQ(altered.status, 409);
  EXPECT_EQ(altered.json()["error"], "The stored original failed its integrity check.");
  // Only the download is refused; the document's extracted text can still be read.
  EXPECT_EQ(get("/api/library?id=" + id)["id"], id);
}

// Replaces one document and removes another, then restarts the service and checks that both
// outcomes were kept. The replacement is tried first with an outdated snapshot and then with a
// current one.
TEST_F(LibraryService, ReplacementAndRemovalSurviveARestart) {
  const std::string old_id = upload("guide.md", "first version").json()["id"];
  auto preview = act("preview-replacement", {{"id", old_id}});
  ASSERT_EQ(preview.status, 200) << preview.body;
  const Json snapshot = preview.json()["snapshot"];
  // The owner's reviewed snapshot goes stale when the document's record changes.
  {
    platform::sqlite::Connection connection(project / ".quorvel" / "vault" / "vault.sqlite3");
    connection.run("UPDATE records SET status='proposed' WHERE id=?", {"library:" + old_id});
  }
  const Json replacement = {{"replacesId", old_id}, {"acknowledgeReplacement", true}};
  Json stale = replacement;
  stale["replacementSnapshot"] = snapshot;
  // The outdated snapshot goes through the plain ingest action, the current one through
  // replace-source, so both ways in are covered.
  auto refused = upload("guide.md", "second version", stale);
  EXPECT_EQ(refused.json()["error"], "The source or its dependent memory changed. Review replacement again.");
  Json fresh = replacement;
  // Taken after the status change above, so it matches the record as it now stands.
  fresh["replacementSnapshot"] = act("preview-replacement", {{"id", old_id}}).json()["snapshot"];
  fresh["commandId"] = platform::uuid::v4();
  fresh["name"] = "guide.md";
  fresh["data"] = platform::crypto::base64("second version");
  auto replaced = act("replace-source", fresh);
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  const std::string new_id = replaced.json()["id"];
  EXPECT_EQ(replaced.json()["metadata"]["retiredRecordCount"], 1);

  // Kept so that the very same upload can be sent again after the restart.
  const std::string removed_command = platform::uuid::v4();
  Json removed_upload = {{"commandId", removed_command}, {"name", "gone.md"}, {"data", platform::crypto::base64("bye")}};
  const std::string gone = act("ingest", removed_upload).json()["id"];
  // Removal names the vault revision the owner has seen, so it is read after the last upload and
  // directly before the removal.
  const std::int64_t revision = get("/api/library")["vaultRevision"];
  auto removal = act("remove", {{"id", gone}, {"commandId", platform::uuid::v4()}, {"revision", revision}});
  ASSERT_EQ(removal.status, 200) << removal.body;
  EXPECT_EQ(removal.json()["deletedIds"], Json::array({"library:" + gone}));

  ASSERT_EQ(service.post("/api/service/shutdown", Json::object()).status, 200);
  // An exit code of 0 is awaited before starting again, so the old process is gone when the new
  // one opens the vault.
  ASSERT_EQ(service.wait(), 0);
  service.start();
  service.sign_in();
  const Json history = get("/api/library?id=" + new_id)["versions"];
  ASSERT_EQ(history.size(), 2u);
  // Versions are listed newest first, which puts the replaced document at index 1.
  EXPECT_EQ(history[1]["id"], old_id);
  EXPECT_EQ(history[1]["status"], "superseded");
  EXPECT_EQ(get("/api/library?id=" + old_id)["replacedBy"], new_id);
  // Neither the superseded nor the removed document is counted; the replacement alone remains.
  EXPECT_EQ(get("/api/library")["documentCount"], 1);
  // A repeated upload is normally answered as a duplicate. After a removal the same command ID is
  // refused instead, so a late retry cannot bring the document back.
  auto again = act("ingest", removed_upload);
  EXPECT_EQ(again.json()["error"], "This document was removed. Use a new upload ID to import it again.");
  // The command ID is new but the revision is the one from before the first removal; the answer is
  // about the missing document.
  auto twice = act("remove", {{"id", gone}, {"commandId", platform::uuid::v4()}, {"revision", revision}});
  EXPECT_EQ(twice.json()["error"], "This document is unavailable in the current scope.");
}

}  // namespace
}  // namespace quorvel::testing
