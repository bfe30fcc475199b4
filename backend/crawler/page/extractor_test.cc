/*
 * Tests for the extraction engine. Most cases run one rule through a one-rule engine against a
 * shared page, so they see the same rule filtering and post-processing that Extract applies. The
 * parser tests instead flatten each parsed selector piece or XPath step list into a string. The
 * engine tests cover rule filtering, duplicate ids, CPU time on deeply nested 10 MiB pages, and
 * one fuzz corpus input.
 */
#include "backend/crawler/page/extractor.h"

#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace brightwren::page {
namespace {

// The quirks here feed specific cases: a double space in a class value, line breaks inside h2 and
// h1, a comment inside an li, a table with no tbody, script text in head, and a mixed-case
// data-Price attribute.
constexpr std::string_view kPage = R"(<!DOCTYPE html>
<html><head><title>Shop</title>
<meta property="og:title" content="The Title">
<script>var s = "in script";</script></head>
<body>
<div id="main" class="page  wide">
  <div class="product featured"><h2>  First
     product </h2><span class="price" data-Price=" 10 ">10 EUR</span></div>
  <div class="product"><h2>Second</h2></div>
  <ul class="item-list"><li>one</li><li>two <!-- hidden --><b>bold</b></li></ul>
  <a href="/first" title="x">First link</a> <a href="/second">Second</a>
  <div class="x"><p>p1</p></div>
  <div class="x"><p>p2</p><section><p>p3</p></section></div>
  <table><tr><td>cell</td></tr></table>
</div>
<h1>  Main
 heading </h1>
</body></html>)";

// A single table row. The target and attribute fields are the configuration's JSON words, and want
// is the expected map value for the rule.
struct Case {
  const char* name;
  std::string_view selector, target, attribute, want;
};

// A rule as the configuration's JSON words give it.
ExtractionRule rule(std::string id, std::string_view type, std::string_view selector, std::string_view target,
                    std::string_view attribute = "") {
  // The type and target words go through the configuration's parsers. An unrecognised type word,
  // as in the "CSS" rule below, leaves the rule without an entry.
  return {std::move(id), "name", project::ParseRuleType(type), std::string(selector), project::ParseExtractTarget(target),
          std::string(attribute)};
}

// The single rule always has the id "r". A missing entry returns "<no entry>", which no case
// expects, so a dropped rule fails visibly instead of passing as an empty match.
std::string runOne(std::string_view type, const Case& c, std::string_view html = kPage) {
  ExtractorEngine engine = NewExtractorEngine({rule("r", type, c.selector, c.target, c.attribute)});
  auto out = engine.Extract(html);
  auto it = out.find("r");
  return it == out.end() ? "<no entry>" : it->second;
}

TEST(ExtractCSSTest, Subset) {
  const Case kCases[] = {
      {"descendant text, white space collapsed", "div.product h2", "text", "", "First product"},
      {"attribute name ignores case", "a", "attribute", "HREF", "/first"},
      {"attribute without name", "a", "attribute", "", ""},
      {"attribute value trimmed", "span.price", "attribute", "data-price", "10"},
      {"id is exact", "#main", "attribute", "class", "page  wide"},
      {"id case differs", "#Main", "text", "", ""},
      {"child combinator unsupported", "ul > li", "text", "", ""},
      {"wildcard unsupported", "*", "text", "", ""},
      {"tag ignores case, classes all required", "DIV.product.featured span", "text", "", "10 EUR"},
      {"class subset only", "div.featured.missing", "text", "", ""},
      {"attribute selector with quoted value", "a[href='/second']", "text", "", "Second"},
      {"attribute presence", "[title]", "text", "", "First link"},
      {"attribute name and value ignore case", "a[TITLE=X]", "text", "", "First link"},
      {"white space splits pieces, even in brackets", "span[data-price=\" 10 \"]", "text", "", ""},
      {"html target serialises the element", "ul.item-list li", "html", "", "<li>one</li>"},
      {"text skips comments, spans children", "li b", "text", "", "bold"},
      {"text includes script", "head", "text", "", "Shop var s = \"in script\";"},
      {"parser inserted tbody", "table tbody td", "text", "", "cell"},
      {"any other target is text", "h1", "", "", "Main heading"},
      {"no match leaves an empty entry", "nav", "text", "", ""},
  };
  // SCOPED_TRACE attaches the case name to any failure inside the loop.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runOne("css", c), c.want);
  }
}

TEST(ExtractCSSTest, ParsesPieces) {
  struct Piece {
    std::string_view in;
    // Classes are listed each followed by a comma, so "a,b," means two classes and an empty field
    // means none.
    std::string_view want;  // tag|id|classes|attr|value
  };
  // Only the first bracket pair is parsed as an attribute condition. In "p[a][b]" the unread "[b]"
  // stays in the tag, and unpaired brackets as in "x]y[z" leave the whole piece as the tag.
  const Piece kCases[] = {
      {"div#main.a.b", "div|main|a,b,||"},
      {"a[href=\"/x\"].c", "a||c,|href|/x"},
      {"[ data-x = '\"v\"' ]", "|||data-x|v"},
      {"p[a][b]", "p[b]|||a|"},
      {"#only", "|only|||"},
      {"x]y[z", "x]y[z||||"},
  };
  for (const Piece& c : kCases) {
    SCOPED_TRACE(c.in);
    SelectorPiece p = parseSelectorPiece(c.in);
    std::string classes;
    for (const std::string& cls : p.classes) classes += cls + ",";
    EXPECT_EQ(p.tag + "|" + p.id + "|" + classes + "|" + p.attrName + "|" + p.attrValue, c.want);
  }
}

// In the position case, the first div.x holds only p1 and the second holds p2 and p3 as
// descendants. Positions are therefore counted per context, and p[2] selects p3.
TEST(ExtractXPathTest, Subset) {
  const Case kCases[] = {
      {"attribute step", "//a/@href", "text", "", "/first"},
      {"text step", "//h1/text()", "html", "", "Main heading"},
      {"position counts per context", "//div[@class='x']//p[2]", "text", "", "p3"},
      {"position among children", "//ul/li[2]", "text", "", "two bold"},
      {"position beyond the count", "//ul/li[3]", "text", "", ""},
      {"contains predicate", "//ul[contains(@class,'item')]/li", "text", "", "one"},
      {"equality is exact", "//div[@class='product']/h2", "text", "", "Second"},
      {"relative path from the document", "div/p", "text", "", ""},
      {"absolute path", "/html/body/h1", "text", "", "Main heading"},
      {"wildcard", "//ul/*", "text", "", "one"},
      {"html target", "//span", "html", "", R"(<span class="price" data-price=" 10 ">10 EUR</span>)"},
      {"attribute target", "//a[2]", "attribute", "HREF", "/second"},
      {"attribute target without a name is text", "//a", "attribute", "", "First link"},
      {"missing attribute", "//a/@rel", "text", "", ""},
      {"predicate attribute ignores case", "//span[@DATA-PRICE=' 10 ']", "text", "", "10 EUR"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runOne("xpath", c), c.want);
  }
}

TEST(ExtractXPathTest, ParsesSteps) {
  // Each step renders as "/" or "//" plus the tag, then [attr=value] or [attr~value] for an
  // equality or contains predicate, then [index], "@name" and "text". An expected string that
  // looks odd shows exactly what the parser produced.
  auto render = [](std::string_view expr) {
    std::string out;
    for (const xpathStep& s : parseXPath(expr)) {
      out += (s.isDescendant ? "//" : "/") + s.tag;
      if (!s.predAttr.empty()) out += "[" + s.predAttr + (s.predContains ? "~" : "=") + s.predValue + "]";
      if (s.index) out += "[" + std::to_string(s.index) + "]";
      if (!s.extractAttr.empty()) out += "@" + s.extractAttr;
      if (s.extractText) out += "text";
    }
    return out;
  };
  EXPECT_EQ(render("//a/@href"), "//*/a/*@href");
  EXPECT_EQ(render(" /html/Body/ "), "//html/body");
  EXPECT_EQ(render("//DIV[contains(@class, \"a\")][@id='x'][3]//text()"), "//*/div[@id='x'][class~a][3]//*text");  // Equality is not read after contains.
  // Only the first position predicate is kept: the [2] after [1] is dropped.
  EXPECT_EQ(render("p[@id=\"q\"][1][2]"), "/p[id=q][1]");
  // A position too large for int64_t clamps to its maximum, 9223372036854775807, instead of
  // wrapping.
  EXPECT_EQ(render("a[99999999999999999999999]"), "/a[9223372036854775807]");
}

TEST(ExtractRegexTest, FirstMatch) {
  struct Regex {
    const char* name;
    std::string_view pattern, want;
  };
  // RE2 supports neither backreferences nor lookaround, so those patterns fail to compile and
  // yield "". A group that took no part gives "" instead of falling back to the whole match.
  const Regex kCases[] = {
      {"first group", R"re(<meta property="og:title" content="([^"]*)")re", "The Title"},
      {"whole match without groups", R"(<h2>\s+\w+)", "<h2>  First"},
      {"group that took no part", R"(<title>(x)?Shop)", ""},
      {"case-sensitive", "<TITLE>", ""},
      {"not trimmed", R"(<h2>(\s+First))", "  First"},
      {"invalid pattern", "(unclosed", ""},
      {"backreference refused", R"((\w)\1)", ""},
      {"lookahead refused", "Shop(?=<)", ""},
      {"lookbehind refused", "(?<=<title>)Shop", ""},
      {"no match", "nothing here", ""},
  };
  for (const Regex& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExtractRegex(kPage, c.pattern), c.want);
    // Each pattern is checked both directly and through a regex rule in the engine, against the
    // same expected value.
    EXPECT_EQ(runOne("regex", {c.name, c.pattern, "text", "", ""}), c.want);
  }
}

TEST(ExtractorEngineTest, RuleHandling) {
  // Only "dup" and "re" survive. The later "dup" rule overwrites the earlier one, so the entry
  // holds the XPath result for //h2 rather than the CSS result for h1.
  ExtractorEngine engine = NewExtractorEngine({
      rule("", "css", "h1", "text"),       // No id.
      rule("blank", "css", " \t", "text"),  // Blank selector.
      rule("kind", "CSS", "h1", "text"),   // Unknown type.
      rule("dup", "css", "h1", "text"),
      rule("dup", "xpath", "//h2", "text"),  // The second wins.
      rule("re", "regex", "<title>(\\w+)", "text"),
  });
  auto out = engine.Extract(kPage);
  EXPECT_EQ(out, (std::map<std::string, std::string>{{"dup", "First product"}, {"re", "Shop"}}));
  // The expectation is that a page of only white space yields no entries at all.
  EXPECT_TRUE(engine.Extract(" \n\t").empty());
  EXPECT_TRUE(NewExtractorEngine({}).Extract(kPage).empty());
}

TEST(ExtractorEngineTest, HostileNestingStaysFast) {
  // 10 MiB pages. Tree construction is quadratic in nesting depth and in
  // NUL bytes; the depth cap and the NUL replacement keep these to seconds
  // rather than hours.
  const std::string kShapes[] = {"<div>", "<b>", "<a><p>", "<table><tr><td>", "<span class=\"x\">",
                                 "<svg><g>", "<p>x</p>", std::string("<title>\0\0<", 10)};
  ExtractorEngine engine = NewExtractorEngine({
      rule("css", "css", "div span div span b", "text"),
      rule("xpath", "xpath", "//div//span//div//p[3]", "html"),
      rule("html", "css", "td", "html"),
  });
  for (const std::string& shape : kShapes) {
    SCOPED_TRACE(shape.substr(0, 7));
    std::string html;
    while (html.size() < (10 << 20)) html += shape;
    std::clock_t start = std::clock();  // CPU time: immune to a busy machine.
    auto out = engine.Extract(html);
    // All three rules must still leave an entry on these pages, even when nothing matches.
    EXPECT_EQ(out.size(), 3u);
    EXPECT_LT(static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC, 60.0);
  }
}

// Inputs in the extractor fuzz target's format (a rule byte, a selector
// line, the page) that once made the tree builder copy overlapping memory;
// the test build's AddressSanitizer reports any such copy.
TEST(ExtractorEngineTest, FuzzFindingsParseSafely) {
  // Corpus file names to replay. Each must exist, because an empty read fails the assertion below.
  for (const char* name : {"table-text-overlap"}) {
    SCOPED_TRACE(name);
    std::string input = testing::ReadFile(std::string("fuzz/corpus/extract/") + name);
    ASSERT_FALSE(input.empty());
    // In the fuzz format the rule byte and selector take the first line. Only the page after the
    // first newline is used here, under fixed rules that exercise both text and markup output on
    // tables.
    std::size_t nl = input.find('\n');
    ASSERT_NE(nl, std::string::npos);
    std::string page = input.substr(nl + 1);
    ASSERT_NE(HTMLTree::Parse(page), nullptr);
    // The result is discarded. The test fails only through the assertions above or a sanitizer
    // report during parsing and extraction.
    NewExtractorEngine({rule("text", "css", "td", "text"), rule("html", "xpath", "//table", "html")}).Extract(page);
  }
}

}  // namespace
}  // namespace brightwren::page
