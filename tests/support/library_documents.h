#pragma once
// Source documents as tests of the library upload them, made here: Office archives
// (honest and lying ones), a one-page PDF, and stand-ins for `pdftotext`.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/zip.h"

namespace quorvel::testing {

inline std::string archive(const std::vector<std::pair<std::string, std::string>>& entries) {
  platform::zip::Writer writer;
  for (const auto& [name, data] : entries) writer.add(name, data);
  return writer.finish();
}

// The workbook of one sheet named Budget: Item and Cost, then Paper, 12 and a formula saved as 24.
inline std::string budget_workbook() {
  const std::string main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  const std::string relations = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  return archive(
      {{"[Content_Types].xml", "<Types/>"},
       {"xl/workbook.xml", "<workbook xmlns=\"" + main + "\" xmlns:r=\"" + relations +
                               "\"><sheets><sheet name=\"Budget\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
       {"xl/_rels/workbook.xml.rels",
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
        "Id=\"rId1\" Type=\"worksheet\" Target=\"worksheets/sheet1.xml\"/></Relationships>"},
       {"xl/sharedStrings.xml", "<sst xmlns=\"" + main +
                                    "\"><si><t>Item</t></si><si><t>Cost</t></si><si><t>Paper</t></si></sst>"},
       {"xl/worksheets/sheet1.xml",
        "<worksheet xmlns=\"" + main +
            "\"><sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c></row>"
            "<row r=\"2\"><c r=\"A2\" t=\"s\"><v>2</v></c><c r=\"B2\"><v>12</v></c><c r=\"C2\"><f>B2*2</f><v>24</v>"
            "</c></row></sheetData></worksheet>"}});
}

inline std::string slide(const std::string& text) {
  return "<p:sld xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\" "
         "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"><p:cSld><p:spTree><p:sp><p:txBody>"
         "<a:p><a:r><a:t>" +
         text + "</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
}

// Slides written in the archive as 10, 1, 2, with a notes slide and relationships beside them.
inline std::string presentation() {
  return archive({{"ppt/slides/slide10.xml", slide("Ten")},
                  {"ppt/slides/slide1.xml", slide("One")},
                  {"ppt/slides/_rels/slide1.xml.rels", "<Relationships/>"},
                  {"ppt/notesSlides/notesSlide1.xml", slide("Notes")},
                  {"ppt/slides/slide2.xml", slide("Two")}});
}

inline std::string word_document(const std::string& body) {
  return archive({{"word/document.xml",
                   "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
                       body + "</w:body></w:document>"}});
}

// Overwrites a little-endian field of the entry `name` in both its local header and its
// directory record: `local` and `central` are the field's offsets in each.
inline std::string patched(std::string bytes, const std::string& name, std::size_t local, std::size_t central,
                           std::uint32_t value, std::size_t width = 4) {
  const auto put = [&](std::size_t at) {
    for (std::size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  for (const auto& [signature, offset, name_at] :
       {std::tuple{std::string("PK\x03\x04", 4), local, std::size_t{30}}, std::tuple{std::string("PK\x01\x02", 4), central, std::size_t{46}}})
    for (auto at = bytes.find(signature); at != std::string::npos; at = bytes.find(signature, at + 1))
      if (bytes.compare(at + name_at, name.size(), name) == 0) put(at + offset);
  return bytes;
}
// Offsets of the fields in the local header and the directory record.
inline constexpr std::size_t FLAGS_LOCAL = 6, FLAGS_CENTRAL = 8;
inline constexpr std::size_t CRC_LOCAL = 14, CRC_CENTRAL = 16;
inline constexpr std::size_t SIZE_LOCAL = 22, SIZE_CENTRAL = 24;

// A one-page PDF whose page shows `text` in Helvetica.
inline std::string pdf_document(const std::string& text) {
  const std::string content = "BT /F1 24 Tf 72 700 Td (" + text + ") Tj ET";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> "
      ">>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (auto offset : offsets) {
    std::string number = std::to_string(offset);
    pdf += std::string(10 - number.size(), '0') + number + " 00000 n \n";
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// Writes an executable `pdftotext` stand-in into `folder` that runs the shell `script`.
inline void fake_pdftotext(const std::filesystem::path& folder, const std::string& script) {
  const auto path = folder / "pdftotext";
  std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
  ::chmod(path.c_str(), 0755);
}

}  // namespace quorvel::testing
