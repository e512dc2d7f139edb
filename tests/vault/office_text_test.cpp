// Office text through archives made here, honest and lying ones.
#include "vault/office_text.h"

#include <gtest/gtest.h>

#include "support/library_documents.h"
#include "support/refusal.h"

namespace quorvel::vault {
namespace {

using testing::archive;
using testing::patched;
using testing::refusal;

// refusal's result is compared with these sentences in full, so changing a word or a full stop in
// what office_text reports breaks the tests below until it is changed here too.
constexpr const char* LIMITS = "This document archive exceeds the extraction limits or is encrypted.";
constexpr const char* UNPARSED = "This Office document could not be parsed.";
constexpr const char* ENTITIES = "Document entities are not supported.";
constexpr const char* UNSUPPORTED = "The file is not a supported Office document.";

TEST(OfficeText, TheBudgetWorkbookGivesItsThreeLines) {
  // Cells of one row are joined by tabs and rows by line feeds. C2 holds a formula, and its 24 is
  // the result stored in the workbook, which the tag tells the reader.
  EXPECT_EQ(office_text(testing::budget_workbook(), ".xlsx"),
            "[Sheet: Budget]\nA1: Item\tB1: Cost\nA2: Paper\tB2: 12\tC2: 24 [cached formula value]");
}

TEST(OfficeText, SlidesComeInTheOrderOfTheirNumbers) {
  // The slide number is compared as a number: sorted as text, 10 would come before 2.
  EXPECT_EQ(office_text(testing::presentation(), ".pptx"), "[Slide 1]\nOne\n[Slide 2]\nTwo\n[Slide 10]\nTen");
  // The label keeps the digits of the part name as written, so slide007 is headed 007 and not 7.
  EXPECT_EQ(office_text(archive({{"ppt/slides/slide007.xml", testing::slide("Seven")}}), ".pptx"),
            "[Slide 007]\nSeven");
}

TEST(OfficeText, ParagraphsKeepEmptyAndNestedLines) {
  // Runs within a paragraph join without a separator, and the empty paragraph still gives a line.
  // The outer paragraph collects all text below it, giving OuterInner, and the nested one is then
  // listed again on its own line.
  const std::string body =
      "<w:p><w:r><w:t>Hello </w:t></w:r><w:r><w:t>world</w:t></w:r></w:p><w:p/>"
      "<w:p><w:r><w:t>Outer</w:t></w:r><w:p><w:r><w:t>Inner</w:t></w:r></w:p></w:p>";
  EXPECT_EQ(office_text(testing::word_document(body), ".docx"), "Hello world\n\nOuterInner\nInner");
}

TEST(OfficeText, CellsWithoutSharedStringsFormulasOrReferences) {
  // This workbook has no shared strings, so index 7 points nowhere and x is no index at all; both
  // cells keep their reference with an empty value. The inline cell has no reference and gets a
  // question mark, and the last, empty row accounts for the closing line feed.
  const std::string sheet =
      "<worksheet><sheetData><row><c r=\"A1\" t=\"s\"><v>7</v></c><c r=\"B1\" t=\"s\"><v>x</v></c>"
      "<c t=\"inlineStr\"><is><t>In</t><t>line</t></is></c><c r=\"D1\"><f>1+1</f></c></row><row/></sheetData>"
      "</worksheet>";
  // The workbook calls the sheet Far, yet with these relationships the heading falls back to the
  // file name of the part.
  const auto workbook = archive(
      {{"xl/worksheets/sheet1.xml", sheet},
       {"xl/workbook.xml", "<workbook xmlns:r=\"urn:r\"><sheet name=\"Far\" r:id=\"rId1\"/></workbook>"},
       {"xl/_rels/workbook.xml.rels",
        "<Relationships><Relationship Id=\"rId1\" Target=\"/xl/worksheets/sheet1.xml\"/></Relationships>"}});
  EXPECT_EQ(office_text(workbook, ".xlsx"),
            "[Sheet: sheet1.xml]\nA1: \tB1: \t?: Inline\tD1: [formula has no cached value]\n");
}

TEST(OfficeText, ArchiveLimitsAreTestedBeforeAnyPart) {
  // The document and 999 folders make exactly 1000 entries, which is accepted. Folder entries
  // count although they hold no data, so one more is refused.
  std::vector<std::pair<std::string, std::string>> many = {{"word/document.xml", "<d><p><t>x</t></p></d>"}};
  for (int i = 1; i < 1000; ++i) many.emplace_back("folder" + std::to_string(i) + "/", "");
  EXPECT_EQ(office_text(archive(many), ".docx"), "x");
  many.emplace_back("one-too-many/", "");
  EXPECT_EQ(refusal([&] { office_text(archive(many), ".docx"); }), LIMITS);

  const std::string document = "<d><p><t>x</t></p></d>";
  // The limit of 20971520 bytes applies to the unpacked sizes added together, so the document's
  // own size is taken off here. One more byte is refused even though big.bin is no part of the
  // text.
  const std::string big(20971520 - document.size(), 'a');
  EXPECT_EQ(office_text(archive({{"word/document.xml", document}, {"big.bin", big}}), ".docx"), "x");
  EXPECT_EQ(refusal([&] { office_text(archive({{"word/document.xml", document}, {"big.bin", big + "a"}}), ".docx"); }),
            LIMITS);

  // An encrypted entry that would never be read refuses the document too.
  const auto locked = patched(archive({{"word/document.xml", document}, {"secret.bin", "s"}}), "secret.bin",
                              testing::FLAGS_LOCAL, testing::FLAGS_CENTRAL, 1, 2);
  EXPECT_EQ(refusal([&] { office_text(locked, ".docx"); }), LIMITS);
}

TEST(OfficeText, LyingArchivesAreDamaged) {
  const std::string document = "<d><p><t>" + std::string(200, 'x') + "</t></p></d>";
  const auto honest = archive({{"word/document.xml", document}});
  // The part is 221 bytes long (9 + 200 + 12), so 50 understates it and 5000 overstates it. Each
  // false value goes into both the local and the central header; the two agree, and only the
  // unpacked data can expose the lie.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // A stream that inflates past the size its directory declares.
      {"shorter size", patched(honest, "word/document.xml", testing::SIZE_LOCAL, testing::SIZE_CENTRAL, 50)},
      {"longer size", patched(honest, "word/document.xml", testing::SIZE_LOCAL, testing::SIZE_CENTRAL, 5000)},
      {"wrong CRC", patched(honest, "word/document.xml", testing::CRC_LOCAL, testing::CRC_CENTRAL, 0x12345678)},
      {"no archive", "PK but not really"},
      {"cut short", honest.substr(0, honest.size() / 2)},
  };
  for (const auto& [what, bytes] : cases) EXPECT_EQ(refusal([&] { office_text(bytes, ".docx"); }), UNPARSED) << what;
}

// `ascii` as UTF-16 with its byte-order mark.
std::string utf16(const std::string& ascii) {
  std::string wide = "\xFF\xFE";
  // The braces matter: they build a string of two characters, while parentheses would take c as a
  // repeat count. A zero high byte is right for ASCII only.
  for (char c : ascii) wide += std::string{c, '\0'};
  return wide;
}

TEST(OfficeText, PartsWithDeclarationsOrBadXmlAreRefused) {
  // The byte test ignores case and runs on the raw part, so even a declaration inside a comment is
  // refused. An undefined entity without a declaration is merely bad XML and gets the other
  // sentence.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<!-- <!doctype x> --><d/>", ENTITIES},
      {"<!DOCTYPE d [<!ENTITY e \"x\">]><d>&e;</d>", ENTITIES},
      {"<d><p><t>&undefined;</t></p></d>", UNPARSED},
      {"<d><p></d>", UNPARSED},
      {"", UNPARSED},
      // UTF-16 hides the marker from the byte test; the parser still refuses the declaration.
      {utf16("<!DOCTYPE d><d/>"), ENTITIES},
      {std::string(2000, '\0'), UNPARSED},
  };
  for (const auto& [part, sentence] : cases)
    EXPECT_EQ(refusal([&] { office_text(archive({{"word/document.xml", part}}), ".docx"); }), sentence) << part;
  std::string opened, closed;
  // Every element is closed properly, so it is the depth of 5000 levels that gets this part
  // refused.
  for (int i = 0; i < 5000; ++i) opened += "<p>", closed += "</p>";
  const std::string deep = opened + closed;
  EXPECT_EQ(refusal([&] { office_text(archive({{"word/document.xml", deep}}), ".docx"); }), UNPARSED);
}

TEST(OfficeText, ADocumentUnderAnotherTypeIsUnsupported) {
  // The archive itself is valid. It lacks the parts of the first two types, and .odt is no
  // supported type; all three end in the same sentence.
  const auto document = testing::word_document("<w:p/>");
  EXPECT_EQ(refusal([&] { office_text(document, ".xlsx"); }), UNSUPPORTED);
  EXPECT_EQ(refusal([&] { office_text(document, ".pptx"); }), UNSUPPORTED);
  EXPECT_EQ(refusal([&] { office_text(document, ".odt"); }), UNSUPPORTED);
}

}  // namespace
}  // namespace quorvel::vault
