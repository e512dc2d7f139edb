// Text extraction of PDF documents through the real `pdftotext` and through stand-ins
// that misbehave, first on the search path.
#include "vault/library_text.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/files.h"
#include "support/library_documents.h"
#include "support/refusal.h"
#include "support/scoped_variables.h"
#include "support/temp_folder.h"

namespace quorvel::vault::library_text {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::ScopedVariables;
using quorvel::testing::TempFolder;

// Runs `extract` on one small PDF while the `pdftotext` found on PATH is either the installed
// program or a shell script written for the test. A failed, empty or overlong run must fall back
// to the metadata with this notice, and a usable one must give its text. After each test the
// fixture looks for leftover temporary files and for processes still running from the script
// folder.
constexpr const char* PDF_NOTICE =
    "PDF text extraction was unavailable or empty. Only metadata and owner caption are searchable; the original PDF "
    "is retained.";

Json pdf(const std::string& bytes = quorvel::testing::pdf_document("Hello PDF world")) {
  return extract(bytes, "report.PDF", "Report", "", {"q3"});
}

// Temporary folders and processes that a PDF extraction left behind in `temporary`.
class PdfText : public ::testing::Test {
 protected:
  // Extraction is pointed at a temporary folder of its own, so whatever `TearDown` finds in it was
  // left by the extraction.
  PdfText() { variables.set("TMPDIR", temporary.path().string()); }
  void TearDown() override {
    for (const auto& entry : fs::directory_iterator(temporary.path()))
      ADD_FAILURE() << "left behind: " << entry.path();
    for (const auto& entry : fs::directory_iterator("/proc")) {
      // A process may end between the listing and the read, and some entries of /proc are no
      // processes, so a missing command line is passed over.
      const auto command = platform::files::read_file_if_exists(entry.path() / "cmdline");
      if (command && command->find(fakes.path().string()) != std::string::npos)
        ADD_FAILURE() << "still running: " << *command;
    }
  }
  // The script folder goes in front of the current PATH, which hides an installed `pdftotext` yet
  // leaves `head`, `tr` and `sleep` available to the scripts.
  void fake(const std::string& script) {
    quorvel::testing::fake_pdftotext(fakes.path(), script);
    variables.set("PATH", fakes.path().string() + ":" + std::getenv("PATH"));
  }
  // Members are destroyed in reverse order, so `variables` goes before the folders its values
  // point to.
  TempFolder temporary, fakes;
  ScopedVariables variables;
};

TEST_F(PdfText, TheRealPdftotextReadsAPdfMadeHere) {
  const Json extracted = pdf();
  EXPECT_EQ(extracted["extractor"], "pdftotext");
  EXPECT_EQ(extracted["text"], "Hello PDF world");
  EXPECT_EQ(extracted["detail"], "Extracted text; original bytes are retained.");
  // A damaged PDF gives no text, hence the metadata.
  EXPECT_EQ(pdf("%PDF-1.4 nothing else")["extractor"], "pdf-metadata");
}

TEST_F(PdfText, MisbehavingProgramsGiveTheMetadata) {
  // In turn: text followed by a failing exit code, blanks alone, and no output at all. The text
  // printed before the failure must be thrown away too.
  for (const std::string& script : {"echo some text; exit 1", "printf '   \\n\\n  '", "exit 0"}) {
    fake(script);
    const Json extracted = pdf();
    EXPECT_EQ(extracted["extractor"], "pdf-metadata") << script;
    EXPECT_EQ(extracted["text"], "Report\n\nq3\nreport.PDF");
    EXPECT_EQ(extracted["detail"], PDF_NOTICE);
    EXPECT_EQ(extracted["truncated"], false);
  }
  variables.set("PATH", fakes.path().string() + "/nowhere");
  EXPECT_EQ(pdf()["extractor"], "pdf-metadata");
}

TEST_F(PdfText, AProgramSeesOnlyItsFolderAndAMinimalEnvironment) {
  variables.set("QUORVEL_SECRET", "hunter2");
  fake("cat \"$2\" >/dev/null && printf '%s|' \"$QUORVEL_SECRET\" \"$(pwd)\" \"$1\"; cat /dev/stdin");
  const std::string text = pdf()["text"];
  // The fallback text would also lack the secret, so the second check is what proves that the
  // script ran and its output was used.
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_NE(text.find("quorvel-document-"), std::string::npos) << text;
}

TEST_F(PdfText, AFloodOfOutputIsClippedAndKept) {
  fake("head -c 3000000 /dev/zero | tr '\\0' 'a'");
  const Json extracted = pdf();
  EXPECT_EQ(extracted["extractor"], "pdftotext");
  EXPECT_EQ(extracted["truncated"], true);
  EXPECT_EQ(extracted["text"], std::string(500000, 'a'));
  EXPECT_EQ(extracted["detail"],
            "Extracted text; original bytes are retained. Search text is limited to 500,000 characters.");
  fake("yes aaaaaaaa");  // endless: stopped at the cap rather than drained
  EXPECT_EQ(pdf()["truncated"], true);
}

TEST_F(PdfText, AProgramPastTwentySecondsIsKilled) {
  fake("printf 'partial'; exec sleep 60");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(pdf()["extractor"], "pdf-metadata");
  // The bound lies under the script's 60 seconds, so merely waiting for it to finish fails the
  // test. The "partial" output it had already printed is not used.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(50));
}

}  // namespace
}  // namespace quorvel::vault::library_text
