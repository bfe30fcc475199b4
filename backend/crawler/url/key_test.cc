/*
 * Tests the frontier keys with tables of cases. They check the strings NormalizeURL produces and
 * the inputs it refuses. They check that NormalizedHash over split parts equals text::FNV1a64 of
 * NormalizeURL's text, for both values of ignoreQuery. They also check that text::FNV1a64 matches
 * known values and that ExtractHost yields lower-cased host keys or "unknown". SCOPED_TRACE labels
 * each failure with its case.
 */
#include "backend/crawler/url/key.h"

#include <string>

#include <gtest/gtest.h>

#include "backend/text/text.h"

namespace brightwren::url {
namespace {

TEST(NormalizeURLTest, CanonicalForms) {
  struct Case {
    const char* name;
    std::string_view in;
    bool ignoreQuery;
    std::string_view want;
  };
  // Several cases pin edge rules. The default port is dropped only when it matches its scheme
  // ("port 80 stays on https"). A ':' with no digits still sets hasPort, so it is written back.
  // IPv6 brackets survive while ":80" goes. An opaque URL has only its scheme lower-cased.
  const Case kCases[] = {
      {"case, default http port, empty path", "HTTP://Example.COM:80", false, "http://example.com/"},
      {"default https port and fragment", "https://example.com:443/a?b=1#top", false, "https://example.com/a?b=1"},
      {"surrounding white space", " \thttp://example.com/x\n", false, "http://example.com/x"},
      {"path and query keep their case", "http://EXAMPLE.com/Path?Q=Value", false, "http://example.com/Path?Q=Value"},
      {"other ports stay", "http://example.com:8080/a", false, "http://example.com:8080/a"},
      {"port 80 stays on https", "https://example.com:80/a", false, "https://example.com:80/a"},
      {"trailing slash kept", "http://example.com/a/", false, "http://example.com/a/"},
      {"query order kept", "http://example.com/p?b=2&a=1", false, "http://example.com/p?b=2&a=1"},
      {"query dropped", "http://example.com/p?a=1#f", true, "http://example.com/p"},
      {"bare question mark kept", "http://example.com/p?", false, "http://example.com/p?"},
      {"bare question mark dropped", "http://example.com/p?", true, "http://example.com/p"},
      {"unsafe path bytes escaped", "http://example.com/a b/\xc3\xa9", false, "http://example.com/a%20b/%C3%A9"},
      {"existing escapes kept", "http://example.com/%7e%2F", false, "http://example.com/%7e%2F"},
      {"user information kept", "http://User:pw@Example.com/", false, "http://User:pw@example.com/"},
      {"IPv6 literal", "http://[::1]:80/x", false, "http://[::1]/x"},
      {"empty port kept", "http://example.com:/x", false, "http://example.com:/x"},
      {"opaque", "MAILTO:Someone@Example.com", false, "mailto:Someone@Example.com"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = NormalizeURL(c.in, c.ignoreQuery);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(NormalizeURLTest, UnparsableURLsFail) {
  // Each input trips a distinct SplitURL rule. Examples: "%41" escapes an ASCII byte in a host,
  // "8o" is not all digits, and "1http" cannot be a scheme because a scheme must start with a
  // letter. That leaves a colon in the first path segment.
  const char* kCases[] = {
      "",
      "   ",
      "http://exa mple.com/",
      "http://example.com:8o/",
      "http://example.com/%zz",
      "http://example.com/%4",
      "http://example.com/a#%zz",
      "http://example.com/\x01",
      "http://[::1/x",
      "http://us er@example.com/",
      "http://%41.com/",
      ":no-scheme",
      "1http://example.com/",
  };
  for (const char* in : kCases) {
    SCOPED_TRACE(in);
    Result<std::string> got = NormalizeURL(in, false);
    // Streaming *got only runs when the expectation fails, that is when got holds a value.
    EXPECT_FALSE(got.ok()) << *got;
  }
}

TEST(NormalizeURLTest, HashOfSplitURLEqualsHashOfNormalisedText) {
  // The list covers every writeNormalized branch: an authority with and without a scheme, an
  // opaque URL, a bare relative path with a query, and a fragment.
  const char* kURLs[] = {"HTTP://Example.COM:80", "https://a.example/p?q=1#x", "http://[::1]:8080/a b",
                         "mailto:x@y", "//host/path", "relative/path?x"};
  for (const char* url : kURLs) {
    for (bool ignoreQuery : {false, true}) {
      SCOPED_TRACE(std::string(url) + (ignoreQuery ? " ignoring the query" : ""));
      URLParts parts;
      // Trims first because NormalizeURL trims before splitting, so both sides serialise the same
      // parts.
      ASSERT_EQ(SplitURL(text::TrimSpace(url), parts), nullptr);
      EXPECT_EQ(NormalizedHash(parts, ignoreQuery), text::FNV1a64(*NormalizeURL(url, ignoreQuery)));
    }
  }
}

TEST(FNV1aTest, IsFNV1a64) {
  // The empty input must yield FNV-1a's starting value, since no byte has been mixed in.
  EXPECT_EQ(text::FNV1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(text::FNV1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(text::FNV1a64("foobar"), 0x85944171f73967e8ULL);
}

TEST(ExtractHostTest, HostKeys) {
  struct Case {
    std::string_view in, want;
  };
  // Ports are always dropped, even non-default ones. So are userinfo and IPv6 brackets. Hosts that
  // are empty, absent (opaque) or unparsable all collapse to "unknown".
  const Case kCases[] = {
      {"https://Example.COM:8080/x", "example.com"},
      {"http://example.com/", "example.com"},
      {"http://user@Sub.Example.com:80/", "sub.example.com"},
      {"http://[::1]:80/", "::1"},
      {"http:///no-host", "unknown"},
      {"mailto:a@b", "unknown"},
      {"http://exa mple.com/", "unknown"},
      {"", "unknown"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ExtractHost(c.in), c.want);
  }
}

}  // namespace
}  // namespace brightwren::url
