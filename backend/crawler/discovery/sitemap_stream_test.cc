/*
 * Tests SitemapStream through a helper that feeds a document in fixed-size pieces, stops when Feed
 * returns false, and renders the page URLs, child sitemaps, gzip error and cap as one string. One
 * table covers entry matching, trimming, cut-off and malformed XML, gzip by name, by magic bytes
 * and in several members, bad gzip, and entity handling. A second test checks that a gzip bomb is
 * inflated only up to the cap.
 */
#include "backend/crawler/discovery/sitemap_stream.h"

#include <gtest/gtest.h>

#include "tests/support/http_test_server.h"

namespace brightwren::discovery {
namespace {

using testing::Gzip;

// Feeds in pieces of `step` bytes, as a network would.
std::string read(std::string_view data, bool gzipName, size_t step = 7, int64_t maxBytes = kMaxSitemapBytes) {
  SitemapStream s(gzipName, maxBytes);
  for (size_t i = 0; i < data.size(); i += step) {
    if (!s.Feed(data.substr(i, step))) break;
  }
  s.Finish();
  std::string out;
  // All page URLs are listed before all child sitemaps, whatever their order in the document.
  for (const std::string& u : s.URLs()) out += "url:" + u + " ";
  for (const std::string& u : s.Sitemaps()) out += "sitemap:" + u + " ";
  if (s.GzipError()) out += "gzip error";
  if (s.Capped()) out += "capped";
  return out;
}

TEST(SitemapStreamTest, ReadsEntries) {
  const std::string kURLSet =
      "<?xml version=\"1.0\"?><urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">"
      "<url><loc>https://e.com/a</loc></url><url><loc>\n  https://e.com/b\n</loc><lastmod>2024</lastmod></url>"
      "</urlset>";
  struct Case {
    const char* name;
    std::string data;
    bool gzipName;
    std::string want;
  };
  // In the cut-off case, the cut lands five bytes into the second loc, so only the first entry
  // closes. The empty gzip case calls only Finish, whose missing header is the error. The corrupt
  // gzip case keeps the first twenty bytes, and its expected result has no gzip error. The entity
  // cases stop at the declaration, so their loc never counts.
  const Case kCases[] = {
      {"url set", kURLSet, false, "url:https://e.com/a url:https://e.com/b "},
      {"index", "<sitemapindex><sitemap><loc>https://e.com/s1.xml</loc></sitemap></sitemapindex>", false,
       "sitemap:https://e.com/s1.xml "},
      {"both kinds mixed, any case, prefixed",
       "<x:urlset xmlns:x=\"u\"><x:URL><x:loc>https://e.com/a</x:loc></x:URL>"
       "<Sitemap><loc>https://e.com/s.xml</loc></Sitemap></x:urlset>",
       false, "url:https://e.com/a sitemap:https://e.com/s.xml "},
      {"loc is case-sensitive", "<urlset><url><LOC>https://e.com/a</LOC></url></urlset>", false, ""},
      {"empty loc skipped, duplicates kept",
       "<urlset><url><loc> </loc></url><url><loc>https://e.com/a</loc></url><url><loc>https://e.com/a</loc></url>"
       "</urlset>",
       false, "url:https://e.com/a url:https://e.com/a "},
      {"cut off mid element", kURLSet.substr(0, kURLSet.find("https://e.com/b") + 5), false, "url:https://e.com/a "},
      {"syntax error ends reading", "<urlset><url><loc>https://e.com/a</loc></url><url><loc>x</lo></url></urlset>",
       false, "url:https://e.com/a "},
      {"nested loc text ignored", "<urlset><url><loc>https://e.com/a<b>zz</b></loc></url></urlset>", false,
       "url:https://e.com/a "},
      {"gzip by name", Gzip(kURLSet), true, "url:https://e.com/a url:https://e.com/b "},
      {"gzip by magic bytes", Gzip(kURLSet), false, "url:https://e.com/a url:https://e.com/b "},
      {"two gzip members", Gzip(kURLSet.substr(0, 60)) + Gzip(kURLSet.substr(60)), false,
       "url:https://e.com/a url:https://e.com/b "},
      {"gz name, not gzip", kURLSet, true, "gzip error"},
      {"gz name, empty", "", true, "gzip error"},
      {"corrupt gzip after its header", Gzip(kURLSet).substr(0, 20) + std::string(40, 'x'), false, ""},
      {"entity declarations stop the reading",
       "<!DOCTYPE urlset [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
       "<urlset><url><loc>https://e.com/&b;</loc></url></urlset>",
       false, ""},
      {"external entity never loaded",
       "<!DOCTYPE urlset [<!ENTITY x SYSTEM \"file:///etc/hostname\">]><urlset><url><loc>&x;</loc></url></urlset>",
       false, ""},
      {"external DTD not read", "<!DOCTYPE urlset SYSTEM \"file:///etc/hostname\"><urlset><url><loc>https://e.com/a</loc>"
       "</url></urlset>", false, "url:https://e.com/a "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case runs once in 7-byte pieces, which split loc text across callbacks, and once in a
    // single piece, and both must give the same result.
    EXPECT_EQ(read(c.data, c.gzipName), c.want);
    EXPECT_EQ(read(c.data, c.gzipName, 1 << 20), c.want) << "in one piece";
  }
}

TEST(SitemapStreamTest, GzipBombIsInflatedOnlyUpToTheCap) {
  // 16 MiB of white space between two entries compresses to about 16 KiB;
  // with a cap of 1 MiB only the first entry is read.
  std::string xml = "<urlset><url><loc>https://e.com/1</loc></url>" + std::string(16 << 20, ' ') +
                    "<url><loc>https://e.com/2</loc></url></urlset>";
  std::string bomb = Gzip(xml);
  ASSERT_LT(bomb.size(), 64u << 10);
  // The bomb stays under 64 KiB, so the raw count never reaches the 1 MiB cap; inflation stops
  // once 1 MiB of white space has been parsed, before the second entry.
  EXPECT_EQ(read(bomb, true, 16 << 10, 1 << 20), "url:https://e.com/1 capped");
  // The first 1 MiB piece fits the cap exactly and closes entry 1. The second raises the raw count
  // to 2 MiB, is cut to nothing and sets the cap, so entry 2 is never parsed.
  EXPECT_EQ(read(xml, false, 1 << 20, 1 << 20), "url:https://e.com/1 capped");
  // 50 * 1024 * 1024.
  EXPECT_EQ(kMaxSitemapBytes, 52428800);
}

}  // namespace
}  // namespace brightwren::discovery
