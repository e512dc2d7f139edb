// SVG validation: a proposed SVG file must be static artwork that loads nothing from
// outside itself. The whole document is parsed before any rule is applied, so the first
// rule broken, in the fixed order of the rules, decides the message.
#include <expat.h>

#include <algorithm>
#include <memory>
#include <set>
#include <utility>

#include "platform/errors.h"
#include "platform/text.h"
#include "platform/unicode.h"
#include "workers/founder_delivery.h"

namespace quorvel::workers {

namespace {

using platform::unicode::Pattern;

// Expat joins a namespace and a local name with this character, which XML forbids in both.
constexpr char SEPARATOR = '\x01';
constexpr const char* SVG_NAMESPACE = "http://www.w3.org/2000/svg";

struct Name {
  std::string space;  // "" when the name has no namespace
  std::string local;  // as written
};

struct Element {
  Name name;
  std::vector<std::pair<Name, std::string>> attributes;  // in the order written
  std::string own_text;                                  // text standing directly in a style element
  std::string all_text;                                  // all text inside an outermost style element
};

struct Document {
  std::vector<Element> elements;  // every element, in document order
  std::vector<std::size_t> open;    // indexes of the elements not closed yet
  std::vector<std::size_t> styles;  // those of them that are style elements
  bool stylesheet = false;        // an xml-stylesheet processing instruction
};

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

Name split(const XML_Char* raw) {
  const std::string text(raw);
  const auto cut = text.rfind(SEPARATOR);
  if (cut == std::string::npos) return {"", text};
  return {text.substr(0, cut), text.substr(cut + 1)};
}

void XMLCALL start(void* data, const XML_Char* name, const XML_Char** attributes) {
  auto& document = *static_cast<Document*>(data);
  Element element{split(name), {}, {}, {}};
  for (const XML_Char** pair = attributes; *pair; pair += 2) element.attributes.emplace_back(split(pair[0]), pair[1]);
  if (lower(element.name.local) == "style") document.styles.push_back(document.elements.size());
  document.open.push_back(document.elements.size());
  document.elements.push_back(std::move(element));
}

void XMLCALL end(void* data, const XML_Char*) {
  auto& document = *static_cast<Document*>(data);
  if (!document.styles.empty() && document.styles.back() == document.open.back()) document.styles.pop_back();
  document.open.pop_back();
}

// Only style elements keep their text: nothing else of it is ever looked at. Each piece
// is kept at most twice, so that nested style elements cannot make the work quadratic.
void XMLCALL text(void* data, const XML_Char* content, int length) {
  auto& document = *static_cast<Document*>(data);
  if (document.styles.empty()) return;
  const std::string_view piece(content, static_cast<std::size_t>(length));
  document.elements[document.styles.front()].all_text += piece;
  if (document.styles.back() == document.open.back()) document.elements[document.open.back()].own_text += piece;
}

// A stylesheet processing instruction makes a viewer load the sheet it names.
void XMLCALL instruction(void* data, const XML_Char* target, const XML_Char*) {
  if (lower(target) == "xml-stylesheet") static_cast<Document*>(data)->stylesheet = true;
}

Document parse(const std::string& svg) {
  Document document;
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
      XML_ParserCreateNS("UTF-8", SEPARATOR), &XML_ParserFree);
  if (!parser) throw Unavailable("The XML parser could not be made.");
  XML_SetUserData(parser.get(), &document);
  XML_SetElementHandler(parser.get(), start, end);
  XML_SetCharacterDataHandler(parser.get(), text);
  XML_SetProcessingInstructionHandler(parser.get(), instruction);
  constexpr std::size_t chunk = 1 << 20;
  std::size_t offset = 0;
  do {
    const auto size = std::min(chunk, svg.size() - offset);
    const bool last = offset + size == svg.size();
    if (XML_Parse(parser.get(), svg.data() + offset, static_cast<int>(size), last) != XML_STATUS_OK) {
      throw UserError("SVG is not valid XML: " + std::string(XML_ErrorString(XML_GetErrorCode(parser.get()))) +
                      ": line " + std::to_string(XML_GetCurrentLineNumber(parser.get())) + ", column " +
                      std::to_string(XML_GetCurrentColumnNumber(parser.get())));
    }
    offset += size;
  } while (offset < svg.size());
  return document;
}

// A url(...) reference, or one left open at the end of the text, which a style reader
// still takes as a reference; the reference may span lines.
bool loads_outside(const std::string& value) {
  static const Pattern url("url\\((.*?)(?:\\)|\\z)", {.ignore_case = true, .dot_all = true});
  for (const auto& reference : url.find_all(value, 1)) {
    auto target = platform::text::trim(reference);
    while (!target.empty() && (target.front() == '"' || target.front() == '\'')) target.remove_prefix(1);
    while (!target.empty() && (target.back() == '"' || target.back() == '\'')) target.remove_suffix(1);
    if (!target.starts_with("#")) return true;
  }
  // A style escape can spell "url(" without those letters, and image-set() loads plain strings.
  return value.find('\\') != std::string::npos || lower(value).find("image-set(") != std::string::npos;
}

void refuse_if(bool broken, const char* sentence) {
  if (broken) throw UserError(sentence);
}

void check_element(const Element& element) {
  static const std::set<std::string> forbidden{"script",  "foreignobject",    "iframe",        "object", "embed",
                                               "animate", "animatetransform", "animatemotion", "set"};
  const auto local = lower(element.name.local);
  refuse_if(forbidden.contains(local), "SVG artwork must be static and self-contained.");
  for (const auto& [name, value] : element.attributes) {
    const auto attribute = lower(name.local);
    refuse_if(attribute.starts_with("on") || ((attribute == "href" || attribute == "src") && !value.starts_with("#")),
              "SVG cannot contain event handlers or external references.");
    refuse_if(loads_outside(value) || lower(value).find("javascript:") != std::string::npos,
              "SVG styles cannot load external content.");
  }
  if (local != "style") return;
  // A viewer reads the element's own text as the style sheet; all text inside it is
  // checked as well, in case one reads that too.
  for (const auto* sheet : {&element.own_text, &element.all_text})
    refuse_if(lower(*sheet).find("@import") != std::string::npos || loads_outside(*sheet),
              "SVG styles must be self-contained.");
}

}  // namespace

const std::string& validate_svg(const std::string& svg) {
  static const Pattern declaration("<!DOCTYPE|<!ENTITY", {.ignore_case = true});
  refuse_if(declaration.search(svg), "SVG must not contain document types or entities.");
  const Document document = parse(svg);
  const Name& root = document.elements.front().name;
  refuse_if(root.local != "svg" || (!root.space.empty() && root.space != SVG_NAMESPACE), "SVG needs an svg root element.");
  refuse_if(document.stylesheet, "SVG cannot contain event handlers or external references.");
  for (const auto& element : document.elements) check_element(element);
  return svg;
}

}  // namespace quorvel::workers
