/*
 * Checks which SVG texts validate_svg lets through and, for the others, the exact sentence it
 * refuses them with. The tests pass a document to verdict(), which turns a thrown UserError into
 * its text, and compare that with a constant or a spelled-out parser message. Together the cases
 * also fix which rule wins when a text breaks several: declarations come before parser faults, and
 * parser faults before the rules on elements, attributes and styles. The tests share no changing
 * state, so a new case needs only its text and its sentence.
 */
#include <gtest/gtest.h>

#include "platform/errors.h"
#include "workers/founder_delivery.h"

namespace quorvel::workers {
namespace {

// The leading space lets it follow the tag name directly in svg().
const std::string NS = R"~( xmlns="http://www.w3.org/2000/svg")~";
const std::string XLINK = R"~( xmlns:xlink="http://www.w3.org/1999/xlink")~";

const char* DECLARATIONS = "SVG must not contain document types or entities.";
const char* ROOT = "SVG needs an svg root element.";
const char* STATIC = "SVG artwork must be static and self-contained.";
const char* REFERENCES = "SVG cannot contain event handlers or external references.";
// Answers a loading url() in an attribute, the style attribute included; SELF_CONTAINED answers
// the same url() in the text of a style element.
const char* EXTERNAL = "SVG styles cannot load external content.";
const char* SELF_CONTAINED = "SVG styles must be self-contained.";

std::string svg(const std::string& inner, const std::string& attributes = NS) {
  return "<svg" + attributes + ">" + inner + "</svg>";
}

// The refusal sentence, or "" when the text passes (and comes back as the same object).
std::string verdict(const std::string& text) {
  try {
    const std::string& returned = validate_svg(text);
    // Compares addresses, not text: a validator that returned a copy would bind a temporary here
    // and fail, even with equal content.
    EXPECT_EQ(&returned, &text);
    return "";
  } catch (const UserError& refusal) {
    return refusal.what();
  }
}

// Several cases are pairs that mark a border. Blanks around a quoted url() value pass, but a blank
// inside the quotes does not, because the value then no longer begins with #. A root without a
// namespace passes, one in a foreign namespace does not. Letter case matters for the root name but
// not for forbidden elements.
TEST(SvgValidation, Snippets) {
  // The checks must see decoded text: character reference 106 is j, and in CSS \72 is r and \75 is
  // u, the blank after the digits ending the escape, so u\72 l( reads url(. The title holding an
  // entity declaration is not even well-formed XML, yet expects the declaration sentence, so that
  // check cannot wait for the parser.
  struct Case {
    std::string text;
    std::string refusal;  // "" passes
  } cases[] = {
      // Static artwork passes.
      {svg(R"~(<defs><linearGradient id="g"><stop offset="0"/></linearGradient></defs><rect fill="url(#g)" width="1" height="1"/>)~"), ""},
      {"<svg><rect/></svg>", ""},
      {R"~(<s:svg xmlns:s="http://www.w3.org/2000/svg"><s:rect/></s:svg>)~", ""},
      {svg(R"~(<use href="#a"/><use xlink:href="#b"/>)~", NS + XLINK), ""},
      {svg(R"~(<rect style="fill: url( '#g' )"/>)~"), ""},
      {svg(R"~(<rect style="fill: url(' #g')"/>)~"), EXTERNAL},
      {svg("<style>rect { fill: url(#g) } /* url(#h) */</style>"), ""},
      {svg("<!-- a note --><?xpacket begin?><rect/>"), ""},
      // Declarations, wherever they stand.
      {"<!doctype svg><svg/>", DECLARATIONS},
      {svg("<!-- <!DOCTYPE x> -->"), DECLARATIONS},
      {svg("<style><![CDATA[ <!EnTiTy x> ]]></style>"), DECLARATIONS},
      {svg(R"~(<rect title="<!ENTITY"/>)~"), DECLARATIONS},
      // Root element.
      {"<SVG/>", ROOT},
      {R"~(<svg xmlns="http://example.com/other"/>)~", ROOT},
      {"<html/>", ROOT},
      // Forbidden elements, any letter case and any namespace.
      {svg("<Script>alert(1)</Script>"), STATIC},
      {svg(R"~(<h:script xmlns:h="http://www.w3.org/1999/xhtml"/>)~"), STATIC},
      {svg(R"~(<animate attributeName="x"/>)~"), STATIC},
      {svg(R"~(<set attributeName="x" to="1"/>)~"), STATIC},
      {svg("<foreignObject/>"), STATIC},
      {svg(R"~(<script onload="x()"/>)~"), STATIC},
      // Event handlers and references.
      {svg(R"~(<rect onload="x()"/>)~"), REFERENCES},
      {svg(R"~(<rect ONCLICK="x()"/>)~"), REFERENCES},
      {svg(R"~(<rect onanything="x"/>)~"), REFERENCES},
      {svg(R"~(<image href="cat.png"/>)~"), REFERENCES},
      {svg(R"~(<use href=""/>)~"), REFERENCES},
      {svg(R"~(<use href=" #a"/>)~"), REFERENCES},
      {svg(R"~(<use xlink:href="other.svg#a"/>)~", NS + XLINK), REFERENCES},
      {svg(R"~(<use q:href="other.svg#a" xmlns:q="http://www.w3.org/1999/xlink"/>)~"), REFERENCES},
      {svg(R"~(<audio src="a.mp3"/>)~"), REFERENCES},
      {R"(<?xml-stylesheet href="https://example.com/x.css"?>)" + svg("<rect/>"), REFERENCES},
      // Attribute values that load.
      {svg(R"~(<rect fill="url(cat.png)"/>)~"), EXTERNAL},
      {svg(R"~(<rect style="fill: URL()"/>)~"), EXTERNAL},
      {svg(R"~(<rect fill="Url(#a) url(http://example.com/x)"/>)~"), EXTERNAL},
      {svg(R"~(<rect title="JavaScript:alert(1)"/>)~"), EXTERNAL},
      {svg(R"~(<rect title="&#106;avascript:x"/>)~"), EXTERNAL},
      // Style elements.
      {svg("<style>@IMPORT 'x.css';</style>"), SELF_CONTAINED},
      {svg("<style>@font-face { src: url(font.woff) }</style>"), SELF_CONTAINED},
      // Text after a child element, or split by one, is still style text.
      {svg("<style><g/>rect { fill: url(https://example.com/x.png) }</style>"), SELF_CONTAINED},
      {svg("<style>rect { fill: u<g/>rl(https://example.com/x.png) }</style>"), SELF_CONTAINED},
      {svg("<style>rect { fill: u<g>zz</g>rl(https://example.com/x.png) }</style>"), SELF_CONTAINED},
      // Escapes spell url( in style text and attributes; a reference may span lines or stay open.
      {svg(R"~(<style>rect { fill: u\72 l(https://example.com/x.png) }</style>)~"), SELF_CONTAINED},
      {svg(R"~(<rect style="fill: u\72 l(https://example.com/x.png)"/>)~"), EXTERNAL},
      {svg(R"~(<rect fill="\75 rl(https://example.com/x.png)"/>)~"), EXTERNAL},
      {svg("<style>rect { fill: url(\nhttps://example.com/x.png) }</style>"), SELF_CONTAINED},
      {svg(R"~(<rect style="fill: url(https://example.com/x.png"/>)~"), EXTERNAL},
      {svg(R"~(<style>rect { background: image-set("https://example.com/x.png" 1x) }</style>)~"), SELF_CONTAINED},
  };
  for (const auto& item : cases) EXPECT_EQ(verdict(item.text), item.refusal) << item.text;
}

// Lines count from 1, columns from 0. The opening tag from svg() is 40 characters long, 4 + 35 for
// NS + 1, so the undefined entity is at column 40. A mismatched tag is reported at the name in the
// end tag: after the 6 characters of rect and the 2 signs that open the end tag, that is column 8.
TEST(SvgValidation, ParserFaultsNameKindLineAndColumn) {
  struct Case {
    std::string text, refusal;
  } cases[] = {
      {"", "SVG is not valid XML: no element found: line 1, column 0"},
      {"<svg>", "SVG is not valid XML: no element found: line 1, column 5"},
      {"<svg>\n<rect></svg>", "SVG is not valid XML: mismatched tag: line 2, column 8"},
      {svg("&nbsp;"), "SVG is not valid XML: undefined entity: line 1, column 40"},
      {"<svg><x:rect/></svg>", "SVG is not valid XML: unbound prefix: line 1, column 5"},
      {"<svg>\xff</svg>", "SVG is not valid XML: not well-formed (invalid token): line 1, column 5"},
  };
  for (const auto& item : cases) EXPECT_EQ(verdict(item.text), item.refusal) << item.text;
}

TEST(SvgValidation, AParseFaultAfterABrokenRuleStillWins) {
  // 40 for the opening tag, 9 for the script and 6 for the open rect put the end tag at 55 and its
  // name at 57. The script alone would give STATIC, so a broken rule may be reported only once the
  // whole text has parsed.
  EXPECT_EQ(verdict(svg("<script/><rect>")), "SVG is not valid XML: mismatched tag: line 1, column 57");
}

TEST(SvgValidation, DeepNestingIsNoProblem) {
  std::string deep;
  // One nested call per level would need 100,000 stack frames here, so the check has to work
  // without recursion.
  for (int level = 0; level < 100000; ++level) deep += "<g>";
  for (int level = 0; level < 100000; ++level) deep += "</g>";
  EXPECT_EQ(verdict(svg(deep)), "");
  EXPECT_EQ(verdict(svg(deep + "<script/>")), STATIC);
  std::string styles;
  // Copying each letter into every style open around it would add up to about 50 million
  // characters.
  for (int level = 0; level < 10000; ++level) styles += "<style>a";
  for (int level = 0; level < 10000; ++level) styles += "</style>";
  EXPECT_EQ(verdict(svg(styles)), "");
  // The url() sits in a g element, not directly in a style, and still counts as style text.
  EXPECT_EQ(verdict(svg("<style><style><g>url(https://example.com/x.png)</g></style></style>")), SELF_CONTAINED);
}

}  // namespace
}  // namespace quorvel::workers
