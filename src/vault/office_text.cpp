/*
 * Extracts the text of an Office document from the XML parts inside its ZIP archive. A Document
 * first bounds the archive, then hands one part at a time to a TreeBuilder, which turns expat's
 * callbacks into a tree of Elements. The trees of DOCX and PPTX parts go through paragraphs; those
 * of XLSX go through workbook_lines, which first loads the shared strings and sheet names that
 * cells and headings refer to. Any refusal leaves as an exception, so the lines gathered up to
 * then are dropped.
 */
#include "vault/office_text.h"

#include <expat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/zip.h"

namespace quorvel::vault {

namespace {

constexpr std::size_t MAX_ENTRIES = 1000;
// 20 * 1024 * 1024 bytes, shared by all entries together rather than allowed to each.
constexpr std::uint64_t MAX_DECLARED = 20971520;
// Real Office parts nest a few dozen levels; a deeper part is refused as malformed
// rather than walked.
constexpr std::size_t MAX_DEPTH = 1000;
// XML 1.0 forbids this character in a document, so it cannot occur inside a name or a namespace,
// and the last one found is the real boundary.
constexpr char SEPARATOR = '\x01';  // between a namespace and a local name, as expat reports them

constexpr const char* LIMITS = "This document archive exceeds the extraction limits or is encrypted.";
constexpr const char* UNSUPPORTED = "The file is not a supported Office document.";
constexpr const char* ENTITIES = "Document entities are not supported.";
constexpr const char* UNPARSED = "This Office document could not be parsed.";

// One element of a part: its local name, its attributes as expat names them (a
// namespace-qualified one as namespace, SEPARATOR, local name), the character data
// before its first child (`text`) and after its own end until the next sibling (`tail`).
struct Element {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string text;
  std::string tail;
  // Held by pointer so that an Element keeps its address while this vector grows; TreeBuilder
  // keeps plain pointers to the elements still open.
  std::vector<std::unique_ptr<Element>> children;

  // The plain (not namespace-qualified) attribute `key`; none when absent.
  std::optional<std::string> attribute(std::string_view key) const {
    for (const auto& [name, value] : attributes)
      if (name == key) return value;
    return std::nullopt;
  }
};

// Calls `each` for `element` and every element inside it, in document order.
template <class Each>
void walk(const Element& element, Each&& each) {
  // Recursion goes one call deeper for each level of the tree, which MAX_DEPTH bounds while the
  // tree is built.
  each(element);
  for (const auto& child : element.children) walk(*child, each);
}

// All character data inside `element` at any depth, in document order.
void full_text(const Element& element, std::string& out) {
  // For <a>x<b>y</b>z</a> this appends x from the text of a, y from b, then z from the tail of b.
  // The tail of the starting element is left out, since it belongs to the parent.
  out += element.text;
  for (const auto& child : element.children) {
    full_text(*child, out);
    out += child->tail;
  }
}

std::string full_text(const Element& element) {
  std::string out;
  full_text(element, out);
  return out;
}

// The part after the last SEPARATOR, or the whole name when the element has no namespace. Dropping
// the namespace lets the callers match names such as "p" or "row" whichever prefix or namespace
// URI the part uses.
std::string local(const char* name) {
  std::string_view text(name);
  const auto at = text.rfind(SEPARATOR);
  return std::string(at == std::string_view::npos ? text : text.substr(at + 1));
}

// The element tree of one part, built by expat; a document type declaration anywhere
// refuses the part.
class TreeBuilder {
 public:
  // Serves one part per builder: the result is moved out, while refused_ and open_ are not reset
  // for a second call.
  std::unique_ptr<Element> parse(const std::string& bytes) {
    std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreateNS(nullptr, SEPARATOR),
                                                                         XML_ParserFree);
    if (!parser) throw Unavailable("The XML parser could not be started.");
    XML_SetUserData(parser.get(), this);
    XML_SetElementHandler(parser.get(), start, end);
    XML_SetCharacterDataHandler(parser.get(), characters);
    XML_SetStartDoctypeDeclHandler(parser.get(), doctype);
    XML_SetEntityDeclHandler(parser.get(), entity);
    parser_ = parser.get();
    // expat takes the length as an int, so a larger part is refused here instead of being cast to
    // a wrong length.
    const bool parsed = bytes.size() <= static_cast<std::size_t>(INT32_MAX) &&
                        XML_Parse(parser.get(), bytes.data(), static_cast<int>(bytes.size()), XML_TRUE) == XML_STATUS_OK;
    // Tested before `parsed`, because stopping the parser on a declaration also makes XML_Parse
    // fail and the more exact sentence would be lost.
    if (refused_) throw UserError(ENTITIES);
    if (!parsed || !root_) throw UserError(UNPARSED);
    return std::move(root_);
  }

 private:
  static void start(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto& self = *static_cast<TreeBuilder*>(data);
    // The handlers are called from C code, so they stop the parser instead of throwing; parse
    // turns that into an exception once expat has returned.
    if (self.open_.size() >= MAX_DEPTH) return self.stop();
    auto element = std::make_unique<Element>();
    element->name = local(name);
    // expat passes names and values alternately in one array ended by a null pointer, hence the
    // step of two.
    for (std::size_t i = 0; attributes[i]; i += 2) element->attributes.emplace_back(attributes[i], attributes[i + 1]);
    Element* made = element.get();
    // With nothing open this is the root, which owns the whole tree; otherwise the innermost open
    // element takes ownership.
    if (self.open_.empty())
      self.root_ = std::move(element);
    else
      self.open_.back()->children.push_back(std::move(element));
    self.open_.push_back(made);
  }
  static void end(void* data, const XML_Char*) {
    auto& open = static_cast<TreeBuilder*>(data)->open_;
    if (!open.empty()) open.pop_back();
  }
  static void characters(void* data, const XML_Char* text, int length) {
    auto& self = *static_cast<TreeBuilder*>(data);
    if (self.open_.empty()) return;
    // Once a child exists, new text comes after the latest child and is therefore its tail. It is
    // appended, not assigned, because expat may deliver one run of text in several calls.
    Element& current = *self.open_.back();
    (current.children.empty() ? current.text : current.children.back()->tail).append(text, length);
  }
  static void doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto& self = *static_cast<TreeBuilder*>(data);
    self.refused_ = true;
    self.stop();
  }
  static void entity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                     const XML_Char*, const XML_Char*) {
    doctype(data, nullptr, nullptr, nullptr, 0);
  }
  // XML_FALSE makes the stop final, so XML_Parse reports an error instead of a suspended parse
  // that could be resumed.
  void stop() { XML_StopParser(parser_, XML_FALSE); }

  // Borrowed from the owning pointer inside parse, and used by the callbacks while that call runs.
  XML_Parser parser_ = nullptr;
  std::unique_ptr<Element> root_;
  // The path from the root to the innermost open element; its length is the current depth.
  std::vector<Element*> open_;
  bool refused_ = false;
};

// The open archive of one document, read part by part.
class Document {
 public:
  explicit Document(std::string_view raw) : archive_(open(raw)) {
    if (archive_->count() > MAX_ENTRIES) throw UserError(LIMITS);
    std::uint64_t declared = 0;
    for (const auto& entry : archive_->entries()) {
      // Compares with what is left, so the sum can neither pass the limit nor wrap around. With
      // 20,000,000 bytes declared so far, an entry of 971,520 still fits and one of 971,521 is
      // refused.
      if (entry.size > MAX_DECLARED - declared) throw UserError(LIMITS);
      declared += entry.size;
      names_.insert(entry.name);
    }
    // Bit 0 of a ZIP entry's general purpose flags marks it as encrypted. One such entry refuses
    // the document, even if its part would not be read.
    for (const auto& entry : archive_->entries())
      if (entry.flags & 1u) throw UserError(LIMITS);
  }

  bool has(const std::string& name) const { return names_.contains(name); }
  const std::set<std::string>& names() const { return names_; }

  // One part as an element tree; a declaration marker in any case refuses it.
  std::unique_ptr<Element> parse(const std::string& name) {
    std::string bytes = read(name);
    // The search runs on an upper-case copy, while the parser gets the original bytes. It finds
    // markers in encodings that keep ASCII as single bytes; in UTF-16 the letters are separated by
    // zero bytes, and there the declaration handlers of TreeBuilder do the refusing.
    std::string upper = bytes;
    for (char& c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (upper.find("<!DOCTYPE") != std::string::npos || upper.find("<!ENTITY") != std::string::npos)
      throw UserError(ENTITIES);
    return TreeBuilder().parse(bytes);
  }

 private:
  static std::unique_ptr<platform::zip::Archive> open(std::string_view raw) {
    // Replaces the archive's own refusal with the sentence office_text promises; exceptions of
    // other types pass through unchanged.
    try {
      return std::make_unique<platform::zip::Archive>(raw);
    } catch (const UserError&) {
      throw UserError(UNPARSED);
    }
  }
  std::string read(const std::string& name) {
    try {
      return archive_->read(name);
    } catch (const UserError&) {
      throw UserError(UNPARSED);
    }
  }

  std::unique_ptr<platform::zip::Archive> archive_;
  std::set<std::string> names_;
};

// The parts named `prefix`, decimal digits, ".xml", ordered by that number; with the digits.
std::vector<std::pair<std::string, std::string>> numbered(const std::set<std::string>& names, const std::string& prefix) {
  std::vector<std::pair<std::string, std::string>> parts;
  for (const auto& name : names) {
    if (!name.starts_with(prefix) || !name.ends_with(".xml")) continue;
    // The 4 is the length of ".xml". Both prefixes in use end in a letter, so prefix and suffix
    // cannot overlap and the length cannot fall below zero.
    const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    parts.emplace_back(name, digits);
  }
  // Compared as numbers of any length: without leading zeros, the shorter is smaller.
  const auto number = [](const std::string& digits) {
    const auto first = digits.find_first_not_of('0');
    return first == std::string::npos ? std::string() : digits.substr(first);
  };
  // By number, slide2 comes before slide10, which plain name order would reverse. "007" is
  // compared as "7"; names with equal numbers, such as slide01 and slide1, keep the name order of
  // the set.
  std::stable_sort(parts.begin(), parts.end(), [&](const auto& a, const auto& b) {
    const std::string x = number(a.second), y = number(b.second);
    return x.size() != y.size() ? x.size() < y.size() : x < y;
  });
  return parts;
}

// A POSIX path with repeated slashes, "." and each ".." with the component before it removed.
std::string normalized(const std::string& path) {
  std::vector<std::string> kept;
  std::size_t start = 0;
  // The bound includes path.size() so that the last component, which no slash follows, is handled
  // too; `start` then becomes size + 1 and ends the loop.
  while (start <= path.size()) {
    const auto slash = std::min(path.find('/', start), path.size());
    const std::string part = path.substr(start, slash - start);
    if (part == "..") {
      // "xl/../xl/worksheets/sheet2.xml" drops the first "xl" and becomes
      // "xl/worksheets/sheet2.xml". A ".." with nothing before it to remove is kept.
      if (!kept.empty() && kept.back() != "..")
        kept.pop_back();
      else
        kept.push_back(part);
    } else if (!part.empty() && part != ".") {
      kept.push_back(part);
    }
    start = slash + 1;
  }
  std::string joined;
  for (const auto& part : kept) joined += (joined.empty() ? "" : "/") + part;
  return joined.empty() ? "." : joined;
}

// One line for each "p" element, joined from the "t" elements inside it. A paragraph without text
// gives an empty line, so the spacing of the document survives.
std::vector<std::string> paragraphs(const Element& root) {
  std::vector<std::string> lines;
  walk(root, [&](const Element& element) {
    if (element.name != "p") return;
    std::string line;
    walk(element, [&](const Element& inner) {
      if (&inner != &element && inner.name == "t") line += inner.text;
    });
    lines.push_back(std::move(line));
  });
  return lines;
}

// The list's positions are the indexes that cells of type "s" hold, so an entry with no text must
// still take its place. A string split into several formatted runs is joined by full_text.
std::vector<std::string> shared_strings(Document& document) {
  std::vector<std::string> strings;
  if (!document.has("xl/sharedStrings.xml")) return strings;
  const auto root = document.parse("xl/sharedStrings.xml");
  for (const auto& child : root->children) strings.push_back(full_text(*child));
  return strings;
}

// The sheet name of each worksheet part that the workbook names.
std::map<std::string, std::string> sheet_names(Document& document, const std::set<std::string>& sheets) {
  std::map<std::string, std::string> names;
  // Without both parts no name can be resolved, and workbook_lines falls back to the file names of
  // the parts.
  if (!document.has("xl/workbook.xml") || !document.has("xl/_rels/workbook.xml.rels")) return names;
  std::map<std::optional<std::string>, std::string> targets;
  const auto relationships = document.parse("xl/_rels/workbook.xml.rels");
  for (const auto& relationship : relationships->children) {
    if (relationship->attribute("TargetMode") == "External") continue;
    // Targets are relative to the "xl" folder, where the workbook lies: "worksheets/sheet1.xml"
    // becomes "xl/worksheets/sheet1.xml", the form in which `sheets` holds the part names.
    targets[relationship->attribute("Id")] = normalized("xl/" + relationship->attribute("Target").value_or(""));
  }
  const auto workbook = document.parse("xl/workbook.xml");
  walk(*workbook, [&](const Element& sheet) {
    if (sheet.name != "sheet") return;
    std::optional<std::string> id;
    for (const auto& [name, value] : sheet.attributes) {
      const auto at = name.rfind(SEPARATOR);
      // Looks for the namespace-qualified id, which names the relationship. The test on the local
      // name alone accepts it under any namespace URI; a plain attribute has no SEPARATOR and is
      // passed over.
      if (at != std::string::npos && name.substr(at + 1) == "id") {
        id = value;
        break;
      }
    }
    const auto target = targets.find(id);
    if (target == targets.end() || !sheets.contains(target->second)) return;
    names[target->second] = sheet.attribute("name").value_or(target->second);
  });
  return names;
}

bool digits_only(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string cell_entry(const Element& cell, const std::vector<std::string>& strings) {
  std::string value;
  for (const auto& child : cell.children)
    if (child->name == "v") {
      value = child->text;
      break;
    }
  const auto type = cell.attribute("t");
  if (type == "s") {
    // A position past the list (or no number at all) names no shared string.
    const bool known = digits_only(value) && value.size() < 10 && std::stoul(value) < strings.size();
    value = known ? strings[std::stoul(value)] : "";
  } else if (type == "inlineStr") {
    value = full_text(cell);
  }
  const bool formula =
      std::any_of(cell.children.begin(), cell.children.end(), [](const auto& child) { return child->name == "f"; });
  // No formula is computed: a cell C1 with a stored result 12 reads "C1: 12 [cached formula
  // value]", and one without a result says so.
  if (formula) value = value.empty() ? "[formula has no cached value]" : value + " [cached formula value]";
  const auto reference = cell.attribute("r");
  return (reference && !reference->empty() ? *reference : "?") + ": " + value;
}

std::vector<std::string> workbook_lines(Document& document, const std::vector<std::pair<std::string, std::string>>& parts) {
  // Loaded once before the sheets, because cells of every sheet point into the same list.
  const auto strings = shared_strings(document);
  std::set<std::string> sheets;
  for (const auto& part : parts) sheets.insert(part.first);
  const auto names = sheet_names(document, sheets);
  std::vector<std::string> lines;
  for (const auto& [part, digits] : parts) {
    const auto named = names.find(part);
    lines.push_back("[Sheet: " + (named != names.end() ? named->second : part.substr(part.rfind('/') + 1)) + "]");
    const auto root = document.parse(part);
    walk(*root, [&](const Element& row) {
      if (row.name != "row") return;
      std::string line;
      // Cells the file leaves out get no empty column, so the reference in each entry, not the
      // number of tabs, tells the position. The first cell is recognised by its address, which
      // requires `cell` to be a reference.
      for (const auto& cell : row.children) line += (&cell == &row.children.front() ? "" : "\t") + cell_entry(*cell, strings);
      lines.push_back(std::move(line));
    });
  }
  return lines;
}

}  // namespace

std::string office_text(std::string_view raw, std::string_view extension) {
  Document document(raw);
  std::vector<std::pair<std::string, std::string>> parts;
  // The extension is matched exactly, in lower case and with its dot. An unknown one, or a DOCX
  // without its body part, leaves `parts` empty and is refused below.
  if (extension == ".docx" && document.has("word/document.xml"))
    parts.emplace_back("word/document.xml", "");
  else if (extension == ".pptx")
    parts = numbered(document.names(), "ppt/slides/slide");
  else if (extension == ".xlsx")
    parts = numbered(document.names(), "xl/worksheets/sheet");
  if (parts.empty()) throw UserError(UNSUPPORTED);

  std::vector<std::string> lines;
  if (extension == ".xlsx") {
    lines = workbook_lines(document, parts);
  } else {
    for (const auto& [part, digits] : parts) {
      // The number is taken from the part name as written, so the slides follow their part
      // numbers.
      if (extension == ".pptx") lines.push_back("[Slide " + digits + "]");
      const auto root = document.parse(part);
      for (auto& line : paragraphs(*root)) lines.push_back(std::move(line));
    }
  }
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  return text;
}

}  // namespace quorvel::vault
