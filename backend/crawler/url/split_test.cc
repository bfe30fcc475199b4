/*
 * Tests SplitURL and ScopePath with tables. describe flattens a split into one string, so each
 * case is a single comparison: the views in brackets followed by the flag letters A (authority), U
 * (userinfo), P (port) and Q (query). When parsing fails, the string is "error: " plus the reason.
 */
#include "backend/crawler/url/split.h"

#include <string>

#include <gtest/gtest.h>

namespace brightwren::url {
namespace {

// The split as one line: each view in brackets, then the flags.
std::string describe(std::string_view in) {
  URLParts p;
  if (const char* err = SplitURL(in, p)) return std::string("error: ") + err;
  std::string s;
  // The order of the bracketed views is scheme, opaque, userinfo, host, port, path, query.
  // Fragments have no field, so they never appear.
  for (std::string_view v : {p.scheme, p.opaque, p.userinfo, p.host, p.port, p.path, p.query}) {
    s += '[';
    s += v;
    s += ']';
  }
  s += p.hasAuthority ? 'A' : '-';
  s += p.hasUserinfo ? 'U' : '-';
  s += p.hasPort ? 'P' : '-';
  s += p.hasQuery ? 'Q' : '-';
  return s;
}

TEST(SplitURLTest, SplitsAndRefusesAsDocumented) {
  struct Case {
    const char* in;
    const char* want;
  } const kCases[] = {
      {"http://u:p@Example.com:8080/a/b?x=1#f", "[http][][u:p][Example.com][8080][/a/b][x=1]AUPQ"},
      {"https://[::1]:443/", "[https][][][[::1]][443][/][]A-P-"},
      {"http://h", "[http][][][h][][][]A---"},
      {"http://h:/p", "[http][][][h][][/p][]A-P-"},
      {"mailto:a@b?subject=x", "[mailto][a@b][][][][][subject=x]---Q"},
      {"///x", "[][][][][][///x][]----"},
      {"//host/p", "[][][][host][][/p][]A---"},
      {"a/b?", "[][][][][][a/b][]---Q"},
      {"", "error: empty URL"},
      {"http://h/\x01", "error: invalid control character in URL"},
      {"http://h/#%zz", "error: invalid escape in fragment"},
      {"://h", "error: missing protocol scheme"},
      {"a:b/c", "[a][b/c][][][][][]----"},
      {"1a:b", "error: first path segment in URL cannot contain colon"},
      {"http://a b@h/", "error: invalid userinfo"},
      {"http://[::1/", "error: missing ']' in host"},
      {"http://h:8x/", "error: invalid port after host"},
      {"http://h{}/", "error: invalid character in host name"},
      {"http://h/%zz", "error: invalid escape in path"},
  };
  for (const Case& c : kCases) EXPECT_EQ(describe(c.in), c.want) << c.in;
}

TEST(ScopePathTest, IsThePathComponentWithRootForABareHost) {
  struct Case {
    const char* in;
    const char* want;
  } const kCases[] = {
      {"http://h", "/"},
      {"http://h?q", "/"},
      {"http://h/", "/"},
      {"http://h/shop/a?x=1", "/shop/a"},
      {"///x", "/x"},
      {"mailto:x", "x"},
      {"http://h/%zz", "/%zz"},
  };
  for (const Case& c : kCases) EXPECT_EQ(ScopePath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace brightwren::url
