/*
 * Turns the bytes of an uploaded document into plain searchable text, together with the name of
 * the method used and a notice for the reader. The suffix picks one path: images take the owner's
 * metadata, PDF files go through an external program in a sandbox, Office files are handed on, and
 * text files are checked as UTF-8. A PDF that gives no text falls back to the same metadata text
 * as an image. The paths then meet in one cut to the maximum length.
 */
#include "vault/library_text.h"

#include <array>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/sandbox.h"
#include "platform/text.h"
#include "vault/library_search.h"
#include "vault/office_text.h"

namespace quorvel::vault::library_text {

namespace {

namespace fs = std::filesystem;

// One byte more than 2,000,000, so that longer output can be told from output that just fits.
// UTF-8 takes at most 4 bytes per character, so 2,000,000 bytes hold at least 500,000 characters,
// as many as MAX_TEXT keeps.
constexpr std::size_t PDF_OUTPUT = 2000001;
constexpr auto PDF_TIME = std::chrono::seconds(20);

constexpr const char* EXTRACTED = "Extracted text; original bytes are retained.";
constexpr const char* IMAGE_NOTICE =
    "Image metadata and owner caption only. No OCR or visual interpretation was performed.";
constexpr const char* PDF_NOTICE =
    "PDF text extraction was unavailable or empty. Only metadata and owner caption are searchable; the original PDF "
    "is retained.";
constexpr const char* OFFICE_NOTICE =
    "Text and saved cell values only. Layout, images, formulas and embedded objects are not interpreted.";
// The number is written out, so it has to change together with MAX_TEXT.
constexpr const char* CUT = " Search text is limited to 500,000 characters.";

constexpr std::array<std::string_view, 44> TEXT = {
    ".txt",  ".text", ".md",   ".markdown", ".mdx", ".rst", ".log",  ".csv", ".tsv",  ".json", ".jsonl",
    ".yaml", ".yml",  ".toml", ".ini",      ".xml", ".html", ".htm", ".css", ".sql",  ".py",   ".js",
    ".mjs",  ".cjs",  ".jsx",  ".ts",       ".tsx", ".java", ".kt",  ".scala", ".swift", ".go", ".rs",
    ".c",    ".cc",   ".cpp",  ".h",        ".hpp", ".cs",   ".rb",  ".php", ".sh",   ".bash", ".zsh"};
constexpr std::array<std::string_view, 9> IMAGES = {".png", ".jpg", ".jpeg", ".gif", ".webp",
                                                    ".bmp", ".tif", ".tiff", ".svg"};

// The PDF's text through the system's `pdftotext`; none when there is none to be had.
std::optional<std::string> pdf(std::string_view raw) {
  const auto executable = platform::process::which("pdftotext");
  if (!executable) return std::nullopt;
  const platform::files::TemporaryFolder folder(fs::temp_directory_path(), "quorvel-document-");
  const fs::path source = folder.path() / "source.pdf";
  // The copy serves this one run only, so it is written without a sync.
  platform::files::atomic_write(source, raw, {.sync = false});
  try {
    return pdf_text(*executable, folder.path(), source);
  } catch (const Unavailable&) {
    return std::nullopt;  // no sandbox to be had, or the program ran past its time
  }
}

// Tags are joined by blanks, so "tax" and "2020" become the line "tax 2020". An empty field leaves
// an empty line.
std::string fallback(const std::string& name, const std::string& title, const std::string& caption,
                     const std::vector<std::string>& tags) {
  std::string joined;
  for (const auto& tag : tags) joined += (joined.empty() ? "" : " ") + tag;
  return title + "\n" + caption + "\n" + joined + "\n" + name;
}

std::string utf8_text(std::string_view raw) {
  // The byte order mark is dropped so that it does not become part of the text.
  if (raw.starts_with("\xEF\xBB\xBF")) raw.remove_prefix(3);
  if (!platform::files::valid_utf8(raw)) throw UserError("This text document must use UTF-8.");
  // U+0000 is valid UTF-8, so the check above lets it through and it needs one of its own.
  if (raw.find('\0') != std::string_view::npos) throw UserError("Binary content is not a supported text document.");
  return std::string(raw);
}

}  // namespace

std::optional<std::string> pdf_text(const fs::path& executable, const fs::path& folder, const fs::path& source) {
  platform::sandbox::Spec spec;
  // The final "-" makes pdftotext write to standard output, from where the text reaches
  // `result.out`.
  spec.argv = {executable.string(), "-q", source.string(), "-"};
  spec.copy = folder;
  spec.timeout = PDF_TIME;
  spec.output_limit = PDF_OUTPUT;
  spec.clip = true;
  const auto result = platform::sandbox::run(spec);
  const bool clipped = result.clipped || result.out.size() > PDF_OUTPUT - 1;
  // A run stopped for writing too much may end with a failure status, yet its output is kept; only
  // a failure with complete output counts as no text.
  if (result.status != 0 && !clipped) return std::nullopt;
  // Clipping can split a character at the end, so invalid bytes are replaced before the text is
  // used.
  return std::string(platform::text::trim(platform::files::utf8_replace_invalid(result.out)));
}

Json extract(std::string_view raw, const std::string& name, const std::string& title, const std::string& caption,
             const std::vector<std::string>& tags) {
  const std::string extension = library_search::suffix(name);
  std::string text, extractor, notice = EXTRACTED;
  if (platform::text::among(IMAGES, extension)) {
    text = fallback(name, title, caption, tags);
    extractor = "image-metadata";
    notice = IMAGE_NOTICE;
  } else if (extension == ".pdf") {
    const auto found = pdf(raw);
    // A PDF that yields only blanks, trimmed to nothing, is treated like one that could not be
    // read.
    extractor = found && !found->empty() ? "pdftotext" : "pdf-metadata";
    if (extractor == "pdftotext") {
      text = *found;
    } else {
      text = fallback(name, title, caption, tags);
      notice = PDF_NOTICE;
    }
  } else if (extension == ".docx" || extension == ".pptx" || extension == ".xlsx") {
    text = office_text(raw, extension);
    extractor = "office-xml";
    notice = OFFICE_NOTICE;
  } else if (platform::text::among(TEXT, extension)) {
    text = utf8_text(raw);
    extractor = "utf8";
  } else {
    // A name without a suffix, such as "README", ends here too.
    throw UserError("Use a text, image, PDF, DOCX, PPTX or XLSX document.");
  }
  // Measured in code points, so the cut never falls inside a character.
  const bool truncated = platform::text::code_points(text) > MAX_TEXT;
  if (truncated) text = std::string(platform::text::code_point_prefix(text, MAX_TEXT));
  return {{"text", text},
          {"extractor", extractor},
          {"truncated", truncated},
          {"detail", truncated ? notice + CUT : notice}};
}

}  // namespace quorvel::vault::library_text
