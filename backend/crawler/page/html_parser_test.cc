/*
 * Tests ParseHTML by parsing small pages against one fixed page URL and rendering one slice of the
 * resulting HTMLDocument as a string, so each check is one exact string comparison. The table test
 * covers links, anchor text, base URLs, head metadata, hreflang, headings, images, JSON-LD and
 * visible-text statistics. Separate tests cover the body hash across different markup, the
 * anchor-text cap, text-ratio rounding, a fixture page, running time on 10 MiB inputs, and
 * repeated calls from several threads. The fixture and hostile-page tests reuse the same thread's
 * parser between calls, so they also exercise its per-thread state.
 */
#include "backend/crawler/page/html_parser.h"

#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace brightwren::page {
namespace {

constexpr std::string_view kPage = "https://example.com/dir/page";

// One line per link, as "type URL [anchor]", in document order, so one comparison checks the
// link's kind, its resolution and its text together; no links gives "".
std::string links(const HTMLDocument& d) {
  std::string out;
  for (const ExtractedLink& l : d.Links) out += l.LinkType + " " + l.URL + " [" + l.AnchorText + "]\n";
  return out;
}

// One line per unique image URL. An empty alt still prints "alt=", so a missing alt shows up in
// the expected string.
std::string images(const HTMLDocument& d) {
  std::string out;
  for (const ExtractedImage& i : d.Images) out += i.URL + " alt=" + i.AltText + "\n";
  return out;
}

// Language, then URL, one line per entry, repeats included.
std::string hreflangs(const HTMLDocument& d) {
  std::string out;
  for (const ExtractedHreflang& h : d.Hreflangs) out += h.Lang + " " + h.URL + "\n";
  return out;
}

// Each kept JSON-LD block on its own line; blank blocks never reach the list.
std::string jsonLD(const HTMLDocument& d) {
  std::string out;
  for (const std::string& s : d.StructuredData) out += s + "\n";
  return out;
}

// Prints the counts next to the kept texts, so a case can check h1s that were counted but whose
// text was not kept, such as an unclosed or blank one.
std::string headings(const HTMLDocument& d) {
  const Metadata& m = d.Metadata;
  return "h1=" + m.H1 + " (" + std::to_string(m.H1Count) + ") h2=" + m.H2 + " (" + std::to_string(m.H2Count) + ")";
}

// Head fields joined by "|". Robots prints "noindex" and "+nofollow" as separate parts, so
// "robots=+nofollow" would mean nofollow alone.
std::string head(const HTMLDocument& d) {
  const Metadata& m = d.Metadata;
  return "title=" + m.Title + "|desc=" + m.Description + "|canonical=" + m.Canonical + "|charset=" + m.Charset +
         "|robots=" + (m.NoIndex ? "noindex" : "") + (m.NoFollow ? "+nofollow" : "") + "|prev=" + m.RelPrev +
         "|next=" + m.RelNext;
}

std::string text(const HTMLDocument& d) {
  const Metadata& m = d.Metadata;
  return "words=" + std::to_string(m.WordCount) + " ratio=" + std::to_string(m.TextRatio).substr(0, 5) +
         " hash=" + m.BodyHash;
}

// One table row: a name for SCOPED_TRACE, the input, a view that picks the slice to compare, and
// the exact expected output. html is a string_view so that input with an embedded NUL can be given
// with an explicit length.
struct Case {
  const char* name;
  std::string_view html;
  std::string (*view)(const HTMLDocument&);
  std::string_view want;
};

TEST(ParseHTMLTest, Rules) {
  // Expected strings are exact, trailing newlines included. Some rows use a lambda that joins
  // several views, so one input checks that a base URL reaches links, images, hreflangs and the
  // canonical together.
  const Case kCases[] = {
      // Links.
      {"anchor kinds", R"(<a href="/a">A</a><a href="b" rel="Nofollow noopener">B</a><a>none</a><a href="">e</a>
         <a href="javascript:x">j</a><a href="mailto:a@b">m</a><a href="tel:1">t</a><a href="JavaScript:y">J</a>)",
       links,
       "link https://example.com/a [A]\nnofollow https://example.com/dir/b [B]\nlink javascript:y [J]\n"},
      {"last duplicate attribute wins", R"(<a href="/first" href="/second">x</a>)", links,
       "link https://example.com/second [x]\n"},
      {"entities decoded in href", R"(<a href="/s?a=1&amp;b=2">x</a>)", links,
       "link https://example.com/s?a=1&b=2 [x]\n"},
      {"unresolvable href stays raw", "<a href=\"http://[bad\">x</a>", links, "link http://[bad [x]\n"},
      {"iframes", R"(<iframe src="data:text/html,x"></iframe><iframe src="javascript:0"></iframe>
         <iframe src="https://v.example.org/e" src="/second"></iframe><iframe></iframe>)",
       links, "iframe https://v.example.org/e [[iframe]]\n"},
      {"white space around and inside attribute URLs", "<a href=\" /a \">1</a><a href=\"\t/b\n/c\r\n\">2</a>"
       "<a href=\"  javascript:x\">j</a><a href=\" \n \">blank</a><a href=\"HTTP://Example.COM/D\">3</a>"
       "<iframe src=\" /f \"></iframe>",
       links,
       "link https://example.com/a [1]\nlink https://example.com/b/c [2]\nlink http://example.com/D [3]\n"
       "iframe https://example.com/f [[iframe]]\n"},

      // Anchor text.
      {"anchor text collapsed and trimmed", "<a href=/a>\n  Read <b>the</b>\t\xC2\xA0guide &amp; more  </a>"
       "<a href=/b><div>One</div><div>Two</div></a><a href=/c> <script>skip()</script>x </a>", links,
       "link https://example.com/a [Read the guide & more]\nlink https://example.com/b [OneTwo]\n"
       "link https://example.com/c [x]\n"},
      {"image alt when no text", "<a href=/a><img src=/i.png alt=' Logo '><img alt=second></a>"
       "<a href=/b>Text <img alt=Ignored></a><a href=/c><img src=/j.png></a>", links,
       "link https://example.com/a [Logo]\nlink https://example.com/b [Text]\nlink https://example.com/c []\n"},
      {"a new anchor ends the open one", "<a href=/a>one<a href=/b>two</a> after", links,
       "link https://example.com/a [one]\nlink https://example.com/b [two]\n"},
      {"anchor without href ends the open one", "<a href=/a>one<a name=x>two</a>", links,
       "link https://example.com/a [one]\n"},

      // Base URL.
      {"base href resolves every URL", R"(<head><base href="https://cdn.example.org/base/x.html">
         <link rel="canonical" href="c"><link rel="alternate" hreflang="de" href="de/"></head>
         <a href="a">a</a><a href="/root">r</a><img src="i.png"><iframe src="f"></iframe>)",
       [](const HTMLDocument& d) { return links(d) + images(d) + hreflangs(d) + d.Metadata.Canonical; },
       "link https://cdn.example.org/base/a [a]\nlink https://cdn.example.org/root [r]\n"
       "iframe https://cdn.example.org/base/f [[iframe]]\nhttps://cdn.example.org/base/i.png alt=\n"
       "de https://cdn.example.org/base/de/\nhttps://cdn.example.org/base/c"},
      {"relative base, only the first with an href counts", R"(<base target="_top"><base href=" /other/ ">
         <base href="/third/"><a href="a">a</a>)",
       links, "link https://example.com/other/a [a]\n"},
      {"a late base also holds for earlier URLs", R"(<a href="a">a</a><img src="i.png" alt=x><base href="/b/">
         <a href="c">c</a>)",
       [](const HTMLDocument& d) { return links(d) + images(d); },
       "link https://example.com/b/a [a]\nlink https://example.com/b/c [c]\nhttps://example.com/b/i.png alt=x\n"},
      {"a base that is not http is ignored", R"x(<base href="javascript:void(0)"><a href="a">a</a>)x", links,
       "link https://example.com/dir/a [a]\n"},
      {"link elements are not links", R"(<link rel="stylesheet" href="/s.css">)", links, ""},

      // Head.
      {"head fields", R"(<head><meta charset=""><meta charset="UTF-8 "><meta charset="latin1">
         <meta property="og:description" content="og"><meta name="description" content="plain">
         <link rel="canonical" href=""><link rel="canonical" href="/a"><link rel="canonical" href="/b">
         <link rel="prev" href="/p1"><link rel="prev" href="/p2"><link rel="next" href="/n">
         <meta name="googlebot" content="noindex"><meta name="ROBOTS" content="NOINDEX, follow">)",
       head,
       "title=|desc=og|canonical=https://example.com/a|charset=UTF-8 |robots=noindex|prev=https://example.com/p2"
       "|next=https://example.com/n"},
      {"charset from the Content-Type form", R"(<meta http-equiv="Content-Type" content="text/html; charset=ISO-8859-1">
         <meta charset="utf-8">)",
       head, "title=|desc=|canonical=|charset=ISO-8859-1|robots=|prev=|next="},
      {"Content-Type charset forms", R"(<meta http-equiv="refresh" content="charset=no"><meta http-equiv="content-type"
         content="text/html;charsetx; CHARSET = 'windows-1252' ">)",
       head, "title=|desc=|canonical=|charset=windows-1252|robots=|prev=|next="},
      {"unclosed quote names no charset", R"(<meta http-equiv="Content-Type" content='text/html; charset="utf-8'>
         <meta http-equiv="Content-Type" content="text/html; charset=utf-8;x">)",
       head, "title=|desc=|canonical=|charset=utf-8|robots=|prev=|next="},
      {"empty description content lets a later one fill", R"(<meta name="description" content="">
         <meta name="Description" content=" kept as is ">)",
       head, "title=|desc= kept as is |canonical=|charset=|robots=|prev=|next="},
      {"robots directives accumulate", R"(<meta name="robots" content="nofollow"><meta name="robots" content="none">
         <meta name="robots" content="noindex,nofollow">)",
       head, "title=|desc=|canonical=|charset=|robots=noindex+nofollow|prev=|next="},
      {"canonical and pagination hrefs stripped", "<link rel=\"canonical\" href=\" /c\n \"><link rel=\"next\" href=\" /n\">",
       head, "title=|desc=|canonical=https://example.com/c|charset=|robots=|prev=|next=https://example.com/n"},
      {"several rel words match nothing", R"(<link rel="canonical stylesheet" href="/x"><link rel=" next" href="/y">)",
       head, "title=|desc=|canonical=|charset=|robots=|prev=|next="},
      {"NUL becomes U+FFFD", std::string_view("<title>a\0b</title>", 18), head,
       "title=a\xEF\xBF\xBD" "b|desc=|canonical=|charset=|robots=|prev=|next="},
      {"first non-blank title, markup inside is text", "<title>  </title><title> A &amp; <b>B</b> </title><title>C</title>",
       head, "title=A & <b>B</b>|desc=|canonical=|charset=|robots=|prev=|next="},

      // Hreflang.
      {"hreflang entries", R"(<link rel="alternate" hreflang=" en-GB " href="/en"><link rel="alternate" href="/x">
         <link rel="alternate" hreflang="de" href=""><link rel="ALTERNATE" hreflang="x-default" href="https://example.com/">
         <link rel="alternate" hreflang="en-GB" href="/en">)",
       hreflangs, "en-GB https://example.com/en\nx-default https://example.com/\nen-GB https://example.com/en\n"},

      // Headings.
      {"nested text joins", "<h1>Hello <b>World</b></h1><h1>Second</h1><h2>Sub</h2>", headings,
       "h1=Hello World (2) h2=Sub (1)"},
      {"blank first h1 skipped", "<h1> </h1><h1>Real</h1>", headings, "h1=Real (2) h2= (0)"},
      {"unclosed h1 counts only", "<h1>Never closed<h2>Inner</h2>", headings, "h1= (1) h2= (1)"},
      {"h1 buffer wins over h2", "<h2><h1>one</h1>two</h2>", headings, "h1=one (1) h2=two (1)"},

      // Images.
      {"lazy source replaces placeholder", R"(<img src="/img/Placeholder.gif" data-src=" /real.jpg " alt=" A ">)",
       images, "https://example.com/real.jpg alt=A\n"},
      {"lazy source does not replace a real src", R"(<img src="/a.jpg" data-src="/lazy.jpg">)", images,
       "https://example.com/a.jpg alt=\n"},
      {"first non-empty lazy attribute", R"(<img data-src="" data-lazy-src="/l.jpg" data-original="/o.jpg">)", images,
       "https://example.com/l.jpg alt=\n"},
      {"data src with lazy", R"(<img src="DATA:image/gif;base64,R0" data-original="/o.jpg">)", images,
       "https://example.com/o.jpg alt=\n"},
      {"srcset candidates", R"(<img src="a.jpg" srcset="a.jpg 1x,  b.jpg 2x , data:x 3x,, c.jpg">)", images,
       "https://example.com/dir/a.jpg alt=\nhttps://example.com/dir/b.jpg alt=\nhttps://example.com/dir/c.jpg alt=\n"},
      {"srcset: a comma inside a URL does not end it", R"(<img srcset="data:image/png;base64,iVBOR,AAAA 1x, /b,c.jpg 2x">)",
       images, "https://example.com/b,c.jpg alt=\n"},
      {"srcset: commas ending a URL, descriptors with parentheses", "<img srcset=\"/a.jpg,,, /b.jpg (x, y) 2x,\n"
       "\tDATA:image/gif,x 3x,/c.jpg\">",
       images, "https://example.com/a.jpg alt=\nhttps://example.com/b.jpg alt=\nhttps://example.com/c.jpg alt=\n"},
      {"data src in any case dropped", R"(<img src="Data:image/png;base64,AA">)", images, ""},
      {"white space in image URLs", "<img src=\" /a\n.jpg \"><img src=\"/p/blank.gif\" data-src=\"\t/l\t.jpg\">",
       images, "https://example.com/a.jpg alt=\nhttps://example.com/l.jpg alt=\n"},
      {"data src dropped", R"(<img src="data:image/png;base64,AA">)", images, ""},
      {"same image keeps first non-empty alt", R"(<img src="/x.png"><img src="/x.png" alt="one"><img src="/x.png" alt="two">)",
       images, "https://example.com/x.png alt=one\n"},

      // JSON-LD and skipped text.
      {"json-ld collected", R"(<body><script type=" Application/LD+JSON ">  {"@type":"Thing"}  </script>
         <script>var x = "<a href='/no'>";</script><script type="application/ld+json">  </script></body>)",
       jsonLD, "{\"@type\":\"Thing\"}\n"},
      {"unclosed json-ld contributes nothing", R"(<script type="application/ld+json">{"a":1})", jsonLD, ""},
      {"script, style and noscript are not visible", R"(<p>one</p><script>two</script><style>three</style>
         <noscript>four</noscript><script type="application/ld+json">{"five":5}</script><p>six</p>)",
       text, "words=2 ratio=4.700 hash=3b88687fd2299db3"},
      {"empty page", "", text, "words=0 ratio=0.000 hash="},
      {"only markup", "<div><br></div>", text, "words=0 ratio=0.000 hash="},
      {"CDATA outside foreign content is a comment", "<p>a<![CDATA[b]]>c</p>", text,
       "words=2 ratio=13.60 hash=e63f9a1904833a45"},
      {"unicode white space separates words", "<p>a\xC2\xA0" "b\xE3\x80\x80" "c</p>", text, "words=3 ratio=53.30 hash=729645dcd39d985a"},
  };
  // Every case gets its own ParseHTML call and a fresh document. SCOPED_TRACE tags a failure with
  // the case name, because all rows share one EXPECT.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.view(ParseHTML(kPage, c.html)), c.want);
  }
}

// Title text is not skipped, so it counts as visible text. Page a gives "T Hello world". In page
// b, " T " trims to "T" and the lone "\n" trims to nothing, so both pages hash the same text.
TEST(ParseHTMLTest, BodyHashIgnoresMarkupAndTitleCounts) {
  HTMLDocument a = ParseHTML(kPage, "<title>T</title><p>Hello <b>world</b></p>");
  HTMLDocument b = ParseHTML(kPage, "<html><head><title> T </title></head><body><div>Hello</div>\n<i>world</i>");
  EXPECT_EQ(a.Metadata.BodyHash, b.Metadata.BodyHash);
  // Three words: T, Hello and world.
  EXPECT_EQ(a.Metadata.WordCount, 3);
  HTMLDocument c = ParseHTML(kPage, "<p>Hello world!</p>");
  // "Hello world!" lacks the title word and adds "!", so its visible text, and therefore its hash,
  // differs.
  EXPECT_NE(a.Metadata.BodyHash, c.Metadata.BodyHash);
}

// The cap counts characters, meaning a UTF-8 lead byte with its continuation bytes, and a space is
// only written when a character still fits after it.
TEST(ParseHTMLTest, AnchorTextKeepsAtMost256Characters) {
  auto repeat = [](std::string_view unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
  };
  struct Cap {
    const char* name;
    std::string text, want;
  };
  // Row one keeps 256 two-byte characters, which is 512 bytes. In row two, at "y" the count is 255
  // and the owed space would take slot 256, so both are dropped. Row three, 254 x, a space and y,
  // fills exactly 256.
  const Cap kCaps[] = {
      {"characters, not bytes", repeat("\xC3\xA9", 300), repeat("\xC3\xA9", 256)},
      {"no space left at the end", repeat("x", 255) + " y", repeat("x", 255)},
      {"exactly 256", repeat("x", 254) + " y", repeat("x", 254) + " y"},
  };
  // Each row is wrapped in one anchor so its text is the whole anchor text.
  for (const Cap& c : kCaps) {
    SCOPED_TRACE(c.name);
    HTMLDocument d = ParseHTML(kPage, "<a href=/a>" + c.text + "</a>");
    ASSERT_EQ(d.Links.size(), 1u);
    EXPECT_EQ(d.Links[0].AnchorText, c.want);
  }
}

// The ratio is visible bytes over HTML bytes, times 1000, rounded, then divided by 10. For
// example, 1/16 gives 62.5, which rounds to 63 and yields 6.3, and 20/30 gives 666.67, which
// rounds to 667 and yields 66.7.
TEST(ParseHTMLTest, TextRatioRoundsToOneDecimal) {
  struct Ratio {
    std::size_t visible, total;
    double want;
  };
  for (const Ratio& r : {Ratio{100, 1000, 10.0}, Ratio{1, 8, 12.5}, Ratio{1, 16, 6.3}, Ratio{5, 15, 33.3}, Ratio{20, 30, 66.7}}) {
    SCOPED_TRACE(std::to_string(r.visible) + "/" + std::to_string(r.total));
    std::string html = "<p>" + std::string(r.visible, 'x') + "</p>";
    // "<p></p>" takes 7 bytes, so the total must leave room for them: 1/8 is "<p>x</p>" with no
    // padding.
    ASSERT_LE(html.size(), r.total);
    // The trailing spaces form a text token that trims to nothing. They add to the HTML size but
    // not to the visible text.
    html += std::string(r.total - html.size(), ' ');
    EXPECT_DOUBLE_EQ(ParseHTML(kPage, html).Metadata.TextRatio, r.want);
  }
}

// Checks a realistic page end to end. The expected values show entities decoded in attribute
// content ("&"), non-ASCII title text kept, and a srcset candidate sharing its img's alt.
TEST(ParseHTMLTest, FixturePage) {
  std::string html = testing::ReadFile("tests/fixtures/crawler/page.html");
  ASSERT_FALSE(html.empty());
  HTMLDocument d = ParseHTML("https://shop.example.com/products/widget", html);
  const Metadata& m = d.Metadata;
  EXPECT_EQ(m.Title, "Blue Widget – Example Shop");
  EXPECT_EQ(m.Description, "A small blue widget & friends.");
  EXPECT_EQ(m.Canonical, "https://shop.example.com/products/widget");
  EXPECT_EQ(m.H1, "Blue Widget");
  EXPECT_EQ(m.H2Count, 2);
  // Link order is document order, with the iframe listed among the anchors where it occurs.
  EXPECT_EQ(links(d),
            "link https://shop.example.com/ [Home]\n"
            "link https://shop.example.com/products/ [Products]\n"
            "nofollow https://partner.example.net/?ref=shop [Our partner]\n"
            "iframe https://video.example.org/embed/42 [[iframe]]\n");
  EXPECT_EQ(images(d),
            "https://cdn.example.com/widget-blue.jpg alt=Blue widget\n"
            "https://cdn.example.com/widget-blue@2x.jpg alt=Blue widget\n"
            "https://shop.example.com/tracking.gif alt=\n"
            "https://shop.example.com/img/logo.svg alt=\n");
  EXPECT_EQ(hreflangs(d), "de https://shop.example.com/de/products/widget\n");
  ASSERT_EQ(d.StructuredData.size(), 1u);
  // Only the first character is checked: the kept block is trimmed, so it starts at the JSON
  // itself.
  EXPECT_EQ(d.StructuredData[0].substr(0, 1), "{");
}

// Each shape is a prefix followed by its unit repeated until one more unit would pass 10 MiB. Most
// shapes leave some construct unterminated or repeated without limit.
TEST(ParseHTMLTest, HostilePagesStayLinear) {
  // Each page is 10 MiB, the largest body a fetch delivers. A quadratic
  // path would take hours on these; linear ones take a second or two.
  struct Shape {
    const char* name;
    std::string prefix, unit;
  };
  const Shape kShapes[] = {
      {"deep nesting", "", "<div><span>"},
      {"unterminated attribute", "<a href=\"", "x"},
      {"many attributes", "<img ", "data-src=\"/a\" alt=x "},
      {"huge srcset", "<img srcset=\"", "/i.jpg 1x, "},
      {"unterminated comment", "<p>a<!--", "<a href=/x>"},
      {"unterminated script", "<script type=application/ld+json>", "{\"a\":1}"},
      {"open headings", "", "<h1><h2>word "},
      {"entities", "<p>", "&amp;&nbsp;&#x1F600;&bogus;"},
      {"NUL and invalid UTF-8", "<title>", std::string("\0\xff\xfe\xc3<b>\x80 ", 10)},
      {"links", "", "<a href=\"/p?q=1&amp;r=2\">x</a>"},
  };
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(s.name);
    std::string html = s.prefix;
    // Reserving the full size keeps the build loop from reallocating as the string grows.
    html.reserve(10 << 20);
    while (html.size() + s.unit.size() <= (10u << 20)) html += s.unit;
    // std::clock measures CPU time used by the process, not wall time, so the 60-second bound is
    // not affected by other load on the machine.
    std::clock_t start = std::clock();  // CPU time: immune to a busy machine.
    HTMLDocument d = ParseHTML(kPage, html);
    EXPECT_LT(static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC, 60.0);
    // Image URLs are deduplicated. The "huge srcset" and "many attributes" shapes repeat one image
    // URL many times, yet leave at most one entry; the other shapes add no images.
    EXPECT_LE(d.Images.size(), 1u);
  }
}

// Four threads each parse the fixture 50 times and compare the result with one earlier parse, so
// per-thread reuse of the tokenizer and scratch buffers must not leak state between calls.
TEST(ParseHTMLTest, ConcurrentCallsAgree) {
  std::string html = testing::ReadFile("tests/fixtures/crawler/page.html");
  HTMLDocument want = ParseHTML(kPage, html);
  std::vector<std::thread> threads;
  // Each thread increments only its own slot, so no lock is needed; join makes the counts visible
  // before the check.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        HTMLDocument got = ParseHTML(kPage, html);
        // The body hash covers all visible text, and the link count catches links that were lost
        // or duplicated.
        if (got.Metadata.BodyHash != want.Metadata.BodyHash || got.Links.size() != want.Links.size()) ++mismatches[t];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Comparing whole vectors shows, on failure, which thread disagreed and how often.
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace brightwren::page
