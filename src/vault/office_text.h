#pragma once
// The text of a DOCX, PPTX or XLSX document, read straight from the XML parts of its ZIP
// container: paragraphs of the body and the slides, rows of the worksheets with their
// shared strings and sheet names. Nothing else is interpreted, no formula evaluated.
#include <string>
#include <string_view>

namespace quorvel::vault {

// The text of `raw` as the Office type `extension` (".docx", ".pptx" or ".xlsx"), its
// lines joined by line feeds. Before any part is read the archive is bounded: more than
// 1,000 entries, more than 20,971,520 declared bytes or an encrypted entry is refused
// with "This document archive exceeds the extraction limits or is encrypted.". Refuses
// a type without its text parts ("The file is not a supported Office document."), a
// part with a document type or entity declaration ("Document entities are not
// supported."), and an unreadable archive or malformed part ("This Office document
// could not be parsed."). All refusals are UserError; no partial text is returned.
std::string office_text(std::string_view raw, std::string_view extension);

}  // namespace quorvel::vault
