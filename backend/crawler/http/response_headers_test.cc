/*
 * Table tests for ParseResponseHeaders and ParseRobotsDirectives. Each header case is rendered
 * into one string of every field, so a single comparison also checks that fields the case does not
 * touch stay empty. A null map must equal a default-constructed ResponseHeaderInfo.
 */
#include "backend/crawler/http/response_headers.h"

#include <gtest/gtest.h>

namespace brightwren::http {
namespace {

// The noindex and nofollow words appear only when their flag is set, so most expectations omit
// them.
std::string render(const ResponseHeaderInfo& i) {
  return "type=" + i.ContentType + " mime=" + i.MimeType + " charset=" + i.Charset + " robots=" + i.XRobotsTag +
         (i.NoIndex ? " noindex" : "") + (i.NoFollow ? " nofollow" : "") + " canonical=" + i.Canonical +
         " location=" + i.Location;
}

TEST(ResponseHeadersTest, ReadsTheAuditHeaders) {
  struct Case {
    const char* name;
    HeaderMap headers;
    std::string want;
  };
  // Cases to note: a second Content-Type value is ignored; ContentType keeps the raw text while
  // mime and charset are normalised. "unparsable keeps case" takes the fallback path. In "link
  // canonical" the rel=preload value is skipped, and the second value's upper-case REL, quotes and
  // trailing space inside the brackets are all tolerated.
  const Case kCases[] = {
      {"none", {}, "type= mime= charset= robots= canonical= location="},
      {"charset quoted", {{"Content-Type", {"text/html; charset=\"utf-8\""}}},
       "type=text/html; charset=\"utf-8\" mime=text/html charset=UTF-8 robots= canonical= location="},
      {"case folded, first value",
       {{"Content-Type", {"Text/HTML;Charset=iso-8859-1", "application/json"}}},
       "type=Text/HTML;Charset=iso-8859-1 mime=text/html charset=ISO-8859-1 robots= canonical= location="},
      {"unparsable keeps case", {{"Content-Type", {"Text/HTML; charset"}}},
       "type=Text/HTML; charset mime=Text/HTML charset= robots= canonical= location="},
      {"trailing semicolon", {{"Content-Type", {"text/plain;"}}},
       "type=text/plain; mime=text/plain charset= robots= canonical= location="},
      {"robots joined", {{"X-Robots-Tag", {"NoIndex", "NOFOLLOW"}}},
       "type= mime= charset= robots=NoIndex, NOFOLLOW noindex nofollow canonical= location="},
      {"robots for another agent", {{"X-Robots-Tag", {"googlebot: noindex"}}},
       "type= mime= charset= robots=googlebot: noindex canonical= location="},
      {"link canonical", {{"Link", {"<https://e.com/a>; rel=preload", "<https://e.com/c >; REL=\"canonical\""}}},
       "type= mime= charset= robots= canonical=https://e.com/c location="},
      {"parameter before rel does not match", {{"Link", {"<https://e.com/c>; type=x; rel=canonical"}}},
       "type= mime= charset= robots= canonical= location="},
      {"location", {{"Location", {"/next", "/other"}}}, "type= mime= charset= robots= canonical= location=/next"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(ParseResponseHeaders(&c.headers)), c.want);
  }
  // A null map is allowed and equals no headers.
  EXPECT_EQ(ParseResponseHeaders(nullptr), ResponseHeaderInfo{});
}

TEST(ResponseHeadersTest, RobotsDirectivesArePiecesNotSubstrings) {
  struct Case {
    const char* in;
    bool noIndex, noFollow;
  };
  // "noindexer,nofollow" shows pieces are compared whole: only nofollow is set. " NOINDEX " shows
  // pieces are trimmed and case-folded.
  const Case kCases[] = {
      {"noindex, nofollow", true, true}, {" NOINDEX ", true, false}, {"none", false, false},
      {"noindexer,nofollow", false, true}, {"googlebot: noindex", false, false}, {"", false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    RobotsDirectives d = ParseRobotsDirectives(c.in);
    EXPECT_EQ(d.NoIndex, c.noIndex);
    EXPECT_EQ(d.NoFollow, c.noFollow);
  }
}

}  // namespace
}  // namespace brightwren::http
