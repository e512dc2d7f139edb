// The project library end to end inside the vault: uploads and their refusals, listing,
// page reading, scopes, ranked search, replacement and removal.
#include <gtest/gtest.h>

#include <set>

#include "platform/crypto.h"
#include "platform/text.h"
#include "platform/uuid.h"
#include "support/library_documents.h"
#include "vault/knowledge_library.h"
#include "vault/library_search.h"
#include "vault/library_versions.h"
#include "vault/vault_fixture.h"
#include "vault/vault_lifecycle.h"

namespace quorvel::vault::testing {
namespace {

namespace library = knowledge_library;
using library_search::Scope;

// Sends requests to the library as JSON and checks the answers, the exact refusal sentences and
// the rows left behind. `upload` builds a request under a new command id, so two calls with equal
// bytes are still two documents; tests about repeating an id build their own body and call
// `ingest` directly. What the library does not report is read by `scalar` through a separate
// SQLite connection to the same vault file. Several tests also write through such a connection, to
// put stored data into a state that the library's own calls would not leave.
class LibraryTest : public VaultTest {
 protected:
  // Entries of `extra` are laid over the defaults, so a caller can add fields such as a scope or
  // replace the name and data. The bytes are encoded here; a test that needs malformed base64 has
  // to build its body by hand.
  Json upload(const std::string& name, const std::string& bytes, Json extra = Json::object()) {
    Json body = {{"commandId", platform::uuid::v4()}, {"name", name}, {"data", platform::crypto::base64(bytes)}};
    for (const auto& [key, value] : extra.items()) body[key] = value;
    return library::ingest(project, body);
  }
  // The first column of the first row must be an integer, as with COUNT or MAX: `std::get` throws
  // on another type, and a query without rows has nothing to dereference.
  std::int64_t scalar(const std::string& sql) const {
    platform::sqlite::Connection connection(vault_folder() / "vault.sqlite3");
    return std::get<std::int64_t>(connection.query_one(sql)->at(0));
  }
  std::int64_t documents() const { return scalar("SELECT COUNT(*) FROM knowledge_documents"); }
};

TEST_F(LibraryTest, AnUploadIsStoredOnceByItsCommandId) {
  const std::string id = platform::uuid::v4();
  // The braces around the id must be gone from the answer and from the record id. A title of 0 is
  // no usable text, so the filename becomes the title instead of the upload being refused.
  Json body = {{"commandId", "{" + id + "}"}, {"name", "notes.md"}, {"title", 0}, {"tags", {"a", "b"}},
               {"data", platform::crypto::base64("# Notes\nShip on Fridays.\n")}};
  const Json stored = library::ingest(project, body);
  EXPECT_EQ(stored["id"], id);
  EXPECT_EQ(stored["recordId"], "library:" + id);
  EXPECT_EQ(stored["duplicate"], false);
  EXPECT_EQ(stored["policy"], "Source content is reference data, not an adopted decision or instruction.");
  const Json& meta = stored["metadata"];
  EXPECT_EQ(meta["title"], "notes.md");
  EXPECT_EQ(meta["extractor"], "utf8");
  EXPECT_EQ(meta["modality"], "text");
  EXPECT_EQ(meta["chunkCount"], 1);
  EXPECT_EQ(meta["addedAt"], record("library:" + id)["created"]);
  // The record body is a header of five labelled lines, a blank line and then the text as
  // uploaded. The empty caption keeps its line, so the header has the same shape for documents
  // with and without one.
  EXPECT_EQ(record("library:" + id)["body"],
            "Source document: notes.md\nTitle: notes.md\nTags: a, b\nCaption: \nExtraction: Extracted text; original "
            "bytes are retained.\n\n# Notes\nShip on Fridays.\n");
  EXPECT_EQ(record("library:" + id)["agent"], "document-index");

  // An identical request is answered from the stored document: the metadata is equal, `duplicate`
  // turns true and the policy sentence is left out.
  const Json again = library::ingest(project, body);
  EXPECT_EQ(again["duplicate"], true);
  EXPECT_EQ(again["metadata"], meta);
  EXPECT_FALSE(again.contains("policy"));
  // Swapping two tags is enough to make the input different. The order of tags is therefore part
  // of what identifies a request, and the id stays bound to its first content.
  body["tags"] = {"b", "a"};
  EXPECT_EQ(refusal([&] { library::ingest(project, body); }), "This document ID belongs to different input.");
  EXPECT_EQ(documents(), 1);
}

TEST_F(LibraryTest, RefusalsStoreNothing) {
  const auto data = [](std::size_t bytes) { return platform::crypto::base64(std::string(bytes, 'x')); };
  // Base64 turns three bytes into four characters, so 4194304, 4194305 and 4194306 bytes all
  // encode to 1398102 groups, or 5592408 characters. The length of the encoded text cannot
  // separate the largest allowed upload from the two sizes above it; that takes the decoded size.
  // At 4194307 bytes the text grows to 5592412 characters, and the other size sentence answers.
  const std::string wide = data(4194305);
  ASSERT_EQ(wide.size(), 5592408u);
  struct Case {
    Json change;
    std::string sentence;
  };
  // Most cases spoil one field of a valid request, so the sentence shows which check refused it.
  // The scope cases set two fields because a scope and its key are judged together: `project` must
  // come without a key, `agent` needs one, and a well-formed key must also name a known principal.
  const std::vector<Case> cases = {
      {{{"data", wide}}, "Upload a non-empty document up to 4 MB."},
      {{{"data", data(4194306)}}, "Upload a non-empty document up to 4 MB."},
      {{{"data", data(4194307)}}, "Each source document must be at most 4 MB."},
      {{{"data", ""}}, "Upload a non-empty document up to 4 MB."},
      {{{"data", nullptr}}, "Each source document must be at most 4 MB."},
      {{{"data", "eHh4\neHh4"}}, "The uploaded document is not valid base64."},
      {{{"data", "data:text/plain;base64,eHh4"}}, "The uploaded document is not valid base64."},
      {{{"name", std::string(181, 'n') + ".md"}}, "Use a plain source filename up to 180 characters."},
      {{{"name", "a/b.md"}}, "Use a plain source filename up to 180 characters."},
      {{{"name", "tab\t.md"}}, "Use a plain source filename up to 180 characters."},
      {{{"name", ".."}}, "Use a plain source filename up to 180 characters."},
      {{{"title", std::string(181, 't')}}, "Use a short title and caption up to 8,000 characters."},
      {{{"caption", std::string(8001, 'c')}}, "Use a short title and caption up to 8,000 characters."},
      {{{"tags", Json::array({1})}}, "Use up to 20 short tags."},
      {{{"tags", nullptr}}, "Use up to 20 short tags."},
      {{{"tags", Json::array({""})}}, "Use up to 20 short tags."},
      {{{"scope", "session"}, {"scopeKey", "s1"}}, "Choose a valid document visibility scope."},
      {{{"scope", "project"}, {"scopeKey", "x"}}, "Choose a valid document visibility scope."},
      {{{"scope", "agent"}, {"scopeKey", ""}}, "Choose a valid document visibility scope."},
      {{{"scope", "agent"}, {"scopeKey", "ghost"}}, "Choose an active project agent or department."},
      {{{"name", "archive.tar.gz"}}, "Use a text, image, PDF, DOCX, PPTX or XLSX document."},
      {{{"name", "README"}}, "Use a text, image, PDF, DOCX, PPTX or XLSX document."},
      {{{"data", platform::crypto::base64("caf\xe9")}}, "This text document must use UTF-8."},
      {{{"data", platform::crypto::base64(std::string("a\0b", 3))}}, "Binary content is not a supported text document."},
      {{{"name", "a.docx"}}, "This Office document could not be parsed."},
      {{{"commandId", "not-a-uuid"}}, platform::uuid::malformed},
  };
  // Each case gets a new command id, so no refusal can come from an id used by an earlier case.
  // The failure message is cut to 80 characters because some changes carry over five million
  // characters of base64.
  for (const auto& c : cases) {
    Json body = {{"commandId", platform::uuid::v4()}, {"name", "ok.md"}, {"data", data(3)}};
    for (const auto& [key, value] : c.change.items()) body[key] = value;
    EXPECT_EQ(refusal([&] { library::ingest(project, body); }), c.sentence) << c.change.dump().substr(0, 80);
  }
  // Both tables are checked, since a document has a row of its own and a record in the vault. A
  // refusal that came after one of the two writes would show here.
  EXPECT_EQ(documents(), 0);
  EXPECT_EQ(count("id LIKE 'library:%'"), 0);
  // The largest upload is stored.
  EXPECT_EQ(upload("big.txt", std::string(4194304, 'x'))["metadata"]["bytes"], 4194304);
}

// Each kind of file names its extractor in the metadata. An image yields no text of its own, so
// title, caption, tags and filename stand in for it; the empty caption is the blank line between
// "Logo" and "brand blue". The upper-case extension shows that the type is found without regard to
// case.
TEST_F(LibraryTest, ExtractionByTypeAndTheImageFallback) {
  const Json image = upload("logo.SVG", "<svg/>", {{"title", "Logo"}, {"tags", {"brand", "blue"}}});
  EXPECT_EQ(image["metadata"]["extractor"], "image-metadata");
  const Json read = library::read(project, image["id"]);
  EXPECT_TRUE(read["text"].get<std::string>().ends_with("\n\nLogo\n\nbrand blue\nlogo.SVG"));
  EXPECT_EQ(upload("book.xlsx", quorvel::testing::budget_workbook())["metadata"]["extractor"], "office-xml");
  EXPECT_EQ(upload("deck.pptx", quorvel::testing::presentation())["metadata"]["modality"], "text");
  // A byte order mark is dropped at the start of the text only. The second one, at the end, is
  // content and has to survive.
  const Json bom = upload("bom.txt", "\xEF\xBB\xBFhello\xEF\xBB\xBF");
  EXPECT_TRUE(library::read(project, bom["id"])["text"].get<std::string>().ends_with("\n\nhello\xEF\xBB\xBF"));
  // An uploaded text over the limit is accepted and clipped: 500001 characters become 500000 with
  // `truncated` set. Exactly 500000 characters fit, so the flag must stay false there.
  const Json cut = upload("long.txt", std::string(500001, 'z'));
  EXPECT_EQ(cut["metadata"]["truncated"], true);
  EXPECT_EQ(cut["metadata"]["characters"], 500000);
  EXPECT_EQ(upload("exact.txt", std::string(500000, 'z'))["metadata"]["truncated"], false);
}

TEST_F(LibraryTest, PastedTextIsAMarkdownDocument) {
  // The name and data in the request are ignored. If they were used, "x.pdf" would choose the PDF
  // path and "!!" would fail as base64. The blanks around the pasted text are kept, although a
  // text made of blanks alone is refused below.
  const Json pasted = library::ingest_text(project, {{"commandId", platform::uuid::v4()}, {"text", "  kept as is \n"},
                                                      {"name", "x.pdf"}, {"data", "!!"}});
  EXPECT_EQ(pasted["metadata"]["title"], "pasted-reference.md");
  EXPECT_EQ(pasted["metadata"]["source"], "pasted-reference.md");
  EXPECT_TRUE(library::read(project, pasted["id"])["text"].get<std::string>().ends_with("\n\n  kept as is \n"));
  // Pasted text over 500000 characters is refused, whereas an uploaded file of that length is
  // clipped. A paste is thus stored whole or not at all.
  for (const Json& text : {Json(" \n \n"), Json(std::string(500001, 'p')), Json(nullptr), Json(5)})
    EXPECT_EQ(refusal([&] { library::ingest_text(project, {{"commandId", platform::uuid::v4()}, {"text", text}}); }),
              "Paste non-empty reference text up to 500,000 characters.");
  EXPECT_NE(library::ingest_text(project, {{"commandId", platform::uuid::v4()}, {"text", std::string(500000, 'p')}})["id"],
            nullptr);
}

TEST_F(LibraryTest, ListingPagesByCursorWithoutGaps) {
  std::set<std::string> uploaded;
  // The percent sign, underscore and backslash in the texts are there for the literal search
  // further down.
  for (int i = 0; i < 7; ++i) uploaded.insert(upload("doc" + std::to_string(i) + ".md", "text " + std::to_string(i) + " 50%_off\\")["id"]);
  std::set<std::string> seen;
  Json cursor = nullptr;
  // Seven documents at three a page give pages of 3, 3 and 1. The counts describe the whole
  // library on each page, and `hasMore` is true for the first two. A document that came twice
  // would fail the insertion into `seen`, and one that was skipped would leave `seen` smaller than
  // `uploaded`.
  for (int page = 0; page < 3; ++page) {
    const Json listed = library::state(project, "", {}, cursor, 3);
    EXPECT_EQ(listed["documentCount"], 7);
    EXPECT_EQ(listed["chunkCount"], 7);
    EXPECT_EQ(listed["byModality"], (Json{{"text", 7}}));
    for (const auto& entry : listed["documents"]) {
      EXPECT_TRUE(seen.insert(entry["id"]).second);
      EXPECT_FALSE(entry.contains("requestDigest"));
    }
    EXPECT_EQ(listed["hasMore"], page < 2);
    cursor = listed["nextCursor"];
    if (page == 2) EXPECT_EQ(cursor, nullptr);
  }
  EXPECT_EQ(seen, uploaded);
  // Search characters are matched literally. Read as LIKE wildcards, `5_%` would match the "50%"
  // in these texts and list seven documents instead of none. A query of blanks counts as no query
  // and lists everything.
  EXPECT_EQ(library::state(project, "50%_off\\")["listed"], 7);
  EXPECT_EQ(library::state(project, "5_%")["listed"], 0);
  EXPECT_EQ(library::state(project, "   ")["listed"], 7);
  // A cursor of 0 is valid and simply has nothing before it, while -1 is refused. Limits of 0 and
  // 301 lie outside the range, and booleans, fractions and numbers written as text are refused
  // rather than converted.
  EXPECT_EQ(library::state(project, "", {}, 0)["listed"], 0);
  for (const auto& [before, limit] : std::vector<std::pair<Json, Json>>{{-1, 100}, {nullptr, 0}, {nullptr, 301},
                                                                        {nullptr, true}, {nullptr, 2.5}, {"3", 100}})
    EXPECT_EQ(refusal([&] { library::state(project, "", {}, before, limit); }), "Use a valid library page and cursor.");
  EXPECT_EQ(refusal([&] { library::state(project, std::string(1001, 'q')); }),
            "Use a search query up to 1,000 characters.");
}

TEST_F(LibraryTest, ReadingPagesScopesAndOriginals) {
  // The stored text is these 29880 characters plus the header, which puts the total between 24000
  // and 36000. Pages of 12000 characters therefore start at 0, 12000 and 24000, and the third is
  // the short one that ends with a null offset.
  const Json stored = upload("long.md", std::string(30000 - 120, 'w'));
  const std::string id = stored["id"];
  const Json first = library::read(project, id);
  const std::size_t total = first["totalCharacters"];
  EXPECT_EQ(first["nextOffset"], 12000);
  EXPECT_EQ(library::read(project, id, 12000)["nextOffset"], 24000);
  const Json last = library::read(project, id, 24000);
  EXPECT_EQ(last["nextOffset"], nullptr);
  EXPECT_EQ(last["text"].get<std::string>().size(), total - 24000);
  // An offset past the end is an empty page, not an error, so a reader that overshoots just stops.
  // The id is accepted without dashes and comes back in its usual form.
  EXPECT_EQ(library::read(project, id, 99999)["text"], "");
  EXPECT_EQ(library::read(project, platform::text::replace_all(id, "-", ""))["id"], id);
  EXPECT_EQ(first["versions"], (Json{{{"id", id}, {"name", "long.md"}, {"digest", stored["metadata"]["sha256"]},
                                      {"status", "recorded"}}}));
  EXPECT_FALSE(first["metadata"].contains("requestDigest"));
  for (const Json& offset : {Json(-1), Json(true), Json(1.5)})
    EXPECT_EQ(refusal([&] { library::read(project, id, offset); }), "Use a valid document offset.");

  // The principals must be in place before the upload, because a scope key that names no active
  // agent is refused. Ana and Bo sit in different departments, so neither gains sight of the
  // other's document through a shared one.
  sync_principals(project, Json::array({{{"id", "ana"}, {"departmentId", "eng"}}, {{"id", "bo"}, {"departmentId", "ops"}}}));
  const Json secret = upload("secret.md", "for ana only", {{"scope", "agent"}, {"scopeKey", "ana"}});
  const Scope ana{"ana", "eng", false, "s1"}, bo{"bo", "ops", false, "s2"};
  EXPECT_EQ(library::read(project, secret["id"], 0, ana)["id"], secret["id"]);
  EXPECT_EQ(refusal([&] { library::read(project, secret["id"], 0, bo); }),
            "This document is unavailable in the current scope.");
  // Counts follow the reader's scope: Bo sees the project document alone, Ana sees that and her
  // own. A total that included the hidden document would tell Bo that it exists.
  EXPECT_EQ(library::state(project, "", bo)["documentCount"], 1);
  EXPECT_FALSE(library::state(project, "", bo).contains("vaultRevision"));
  EXPECT_EQ(library::state(project, "", ana)["documentCount"], 2);
  // Being allowed to read a document does not include its original bytes: Ana can read this one
  // and is still refused the download.
  EXPECT_EQ(refusal([&] { library::original(project, secret["id"], ana); }), "Original downloads are an owner action.");

  EXPECT_EQ(library::original(project, id).bytes, std::string(30000 - 120, 'w'));
  {
    // The original is changed behind the library's back while its recorded digest stays.
    // `original` must notice the mismatch and refuse, but `read` goes on working because the
    // extracted text is kept apart from the original bytes.
    platform::sqlite::Connection connection(vault_folder() / "vault.sqlite3");
    connection.run("UPDATE knowledge_documents SET original=? WHERE id=?", {platform::sqlite::Param::blob("altered"), id});
  }
  EXPECT_EQ(refusal([&] { library::original(project, id); }), "The stored original failed its integrity check.");
  EXPECT_EQ(library::read(project, id)["text"], first["text"]);
}

TEST_F(LibraryTest, RankedSearchGivesTheWorkedExampleScore) {
  // The sentence stands in a passage of its own, away from the header that names the title.
  const std::string filler = platform::text::replace_all(std::string(300, '.'), ".", "lorem ");
  const std::string sentence = "The cache eviction policy keeps each cache entry for ten minutes.";
  upload("settings.md", filler + "\n" + sentence + "\n" + filler, {{"title", "Cache settings"}});
  upload("other.md", "nothing to see");
  const Json found = library_search::search(project, " cache eviction policy ");
  ASSERT_FALSE(found["hits"].empty());
  // The score is compared exactly, so a change in how terms are weighted or passages are cut can
  // show up here as a different number. Hits are passages, whereas `listed` counts the matching
  // documents and `documentCount` the whole library, including the document that does not match.
  EXPECT_EQ(found["hits"][0]["score"], 13.985);
  EXPECT_EQ(found["hits"][0]["snippet"].get<std::string>().find(sentence) != std::string::npos, true);
  EXPECT_EQ(found["listed"], 1);
  EXPECT_EQ(found["documentCount"], 2);
  EXPECT_EQ(found["documents"][0]["score"], 13.985);
  EXPECT_EQ(library_search::search(project, "ttl")["hits"], Json::array());
  for (const Json& limit : {Json(0), Json(101), Json(true), Json(20.5), Json("20")})
    EXPECT_EQ(refusal([&] { library_search::search(project, "x", {}, limit); }), "Use a short query and 1\u2013100 results.");
  EXPECT_EQ(refusal([&] { library_search::search(project, std::string(1001, 'q')); }),
            "Use a short query and 1\u2013100 results.");
}

// The record is rewritten by plain SQL, so no library code runs that could refresh the index at
// that moment. The next search has to notice by itself. The count falls from three passages to
// one, which shows that the old passages were replaced and not merely added to.
TEST_F(LibraryTest, ARewrittenRecordIsIndexedAgainAtTheNextSearch) {
  const std::string id = upload("a.md", std::string(3000, 'k'))["id"];
  EXPECT_EQ(library_search::search(project, "")["chunkCount"], 3);
  {
    platform::sqlite::Connection connection(vault_folder() / "vault.sqlite3");
    connection.run("UPDATE records SET body='short fresh text',digest='changed' WHERE id=?", {"library:" + id});
  }
  const Json found = library_search::search(project, "fresh");
  EXPECT_EQ(found["chunkCount"], 1);
  EXPECT_EQ(found["hits"][0]["chunkIdx"], 0);
}

TEST_F(LibraryTest, ReplacementRetiresTheSourceAndItsDependentsAfterReview) {
  const Json old = upload("guide.md", "version one text", {{"title", "Guide"}});
  const std::string old_id = old["id"];
  const Json a = add("note", "A", "from the guide", with_id("note-a"));
  {
    platform::sqlite::Connection connection(vault_folder() / "vault.sqlite3");
    // The derivations table has to exist before the rows below can go in.
    lifecycle::setup(connection);
    AppendOptions superseded = with_id("note-b");
    superseded.status = "superseded";
    add("note", "B", "b", superseded);
    add("decision", "C", "c", with_id("decision-c"));
    // Each row names the derived record first and its source second. The chain runs from the
    // document to note-a, note-b and decision-c, and the last row closes it into a loop back to
    // the document, so the walk must stop at records it has already met.
    connection.run("INSERT INTO record_derivations VALUES('note-a',?),('note-b','note-a'),('decision-c','note-b'),"
                   "(?, 'decision-c')",
                   {"library:" + old_id, "library:" + old_id});
  }
  const Json preview = library_versions::preview(project, old_id);
  // The superseded note-b is passed through but not listed: decision-c is reached only by way of
  // it. The document is not listed among its own dependents, in spite of the loop.
  ASSERT_EQ(preview["affected"].size(), 2u);
  EXPECT_EQ(preview["affected"][0]["id"], "decision-c");
  EXPECT_EQ(preview["affected"][1]["id"], "note-a");
  EXPECT_EQ(library_versions::preview(project, platform::text::replace_all(old_id, "-", ""))["snapshot"], preview["snapshot"]);

  // Three values vary and the rest of the request stays valid, so a refusal can be traced to one
  // of them. The scope key changes along with the scope, since a department needs a key and the
  // project must have none.
  const auto replace = [&](Json snapshot, Json acknowledged, Json scope = "project") {
    return upload("guide.md", "version two text",
                  {{"title", "Guide"}, {"replacesId", old_id}, {"replacementSnapshot", snapshot},
                   {"acknowledgeReplacement", acknowledged}, {"scope", scope}, {"scopeKey", scope == "project" ? "" : "eng"}});
  };
  EXPECT_EQ(refusal([&] { replace("stale", true); }), "The source or its dependent memory changed. Review replacement again.");
  // The acknowledgement must be the JSON value true; the text "true" and the number 1 do not count
  // as consent.
  EXPECT_EQ(refusal([&] { replace(preview["snapshot"], "true"); }),
            "Review and acknowledge the affected memory before replacing a source.");
  EXPECT_EQ(refusal([&] { replace(preview["snapshot"], 1); }),
            "Review and acknowledge the affected memory before replacing a source.");
  // The department has to exist, or the request would be refused for an unknown principal before
  // the change of scope is looked at. Registering it leaves the snapshot valid, as the successful
  // replacement below shows.
  sync_principals(project, Json::array({{{"id", "ana"}, {"departmentId", "eng"}}}));
  EXPECT_EQ(refusal([&] { replace(preview["snapshot"], true, "department"); }),
            "A source replacement must preserve the existing visibility scope.");
  EXPECT_EQ(documents(), 1);

  // The refused attempts used up nothing, so the same snapshot still works. Three records are
  // retired: the source itself, note-a and decision-c; note-b was superseded already and is not
  // counted.
  const Json fresh = replace(preview["snapshot"], true);
  EXPECT_EQ(fresh["metadata"]["previousVersionId"], old_id);
  EXPECT_EQ(fresh["metadata"]["retiredRecordCount"], 3);
  for (const char* id : {"note-a", "decision-c"}) EXPECT_EQ(record(id)["status"], "superseded");
  EXPECT_EQ(record("library:" + old_id)["status"], "superseded");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM library_keyword_chunks WHERE document_id='" + old_id + "'"), 0);

  // Versions are listed with the newest first. The old one can still be read by its id and points
  // to its successor, but it has left the listing and the keyword index, and a further replacement
  // has to start from the current version.
  const Json history = library::read(project, fresh["id"]);
  ASSERT_EQ(history["versions"].size(), 2u);
  EXPECT_EQ(history["versions"][1]["status"], "superseded");
  EXPECT_EQ(library::read(project, old_id)["replacedBy"], fresh["id"]);
  EXPECT_EQ(library::state(project)["documentCount"], 1);
  EXPECT_EQ(refusal([&] { library_versions::preview(project, old_id); }), "Choose the current source version before replacing it.");
}

TEST_F(LibraryTest, ARemovedDocumentLeavesAStubThatRefusesItsId) {
  Json body = {{"commandId", platform::uuid::v4()}, {"name", "gone.md"}, {"data", platform::crypto::base64("bye")}};
  const Json stored = library::ingest(project, body);
  const Json document = library::read(project, stored["id"]);
  lifecycle::action(project, {{"action", "forget"}, {"commandId", platform::uuid::v4()},
                              {"entryId", document["recordId"]}, {"revision", scalar("SELECT MAX(seq) FROM records")}});
  // The emptied row still knows the digest of its first request. The same request is therefore
  // told that the document was removed, while one with another name is told that the id belongs to
  // different input.
  EXPECT_EQ(refusal([&] { library::ingest(project, body); }),
            "This document was removed. Use a new upload ID to import it again.");
  body["name"] = "other.md";
  EXPECT_EQ(refusal([&] { library::ingest(project, body); }), "This document ID belongs to different input.");
  EXPECT_EQ(refusal([&] { library::read(project, stored["id"]); }), "This document is unavailable in the current scope.");
  // The row itself has to stay, without bytes and name: if it were deleted, the id would be free
  // and the same upload would bring the document back.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM knowledge_documents WHERE original IS NULL AND name=''"), 1);
}

}  // namespace
}  // namespace quorvel::vault::testing
