#pragma once
// The searchable text of one uploaded document, chosen by the suffix of its name alone:
// UTF-8 text files as they are, images by the owner's metadata, PDF files through the
// system's `pdftotext`, Office files through `office_text`.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace quorvel::vault::library_text {

// The longest extracted text stored, in code points.
inline constexpr std::size_t MAX_TEXT = 500000;

// {text, extractor, truncated, detail} for the bytes `raw` of the file `name`. The text
// is cut to MAX_TEXT code points. Refuses (UserError) a suffix of no supported type,
// text that is not UTF-8 or holds U+0000, and the Office refusals; a PDF whose text
// cannot be had yields the fallback text with extractor "pdf-metadata". A temporary
// folder that cannot be made or written is FolderUnavailable.
Json extract(std::string_view raw, const std::string& name, const std::string& title, const std::string& caption,
             const std::vector<std::string>& tags);

// The text `executable` writes for the PDF at `source` (the path inside the check
// sandbox's writable `folder`), decoded and trimmed; none when the program failed. Run
// confined, without network, killed after 20 s; only the first 2,000,001 bytes of its
// output are read, and a run that writes more is stopped and keeps them.
std::optional<std::string> pdf_text(const std::filesystem::path& executable, const std::filesystem::path& folder,
                                    const std::filesystem::path& source);

}  // namespace quorvel::vault::library_text
