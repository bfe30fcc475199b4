/*
 * Table-driven tests for Normalize, ResolveAbsolute and the domain helpers. Each row names a case,
 * gives an input and the exact text or answer expected. The loop runs the function on every row,
 * and SCOPED_TRACE labels any failure with the row's name. Every resolution row runs through both
 * ResolveAbsolute and internal::ResolveByParsing, so the shortcut path and the full parser must
 * give the same outputs. Normalize is also checked to return its own output unchanged.
 */
#include "backend/crawler/url/url.h"

#include <string>

#include <gtest/gtest.h>

namespace brightwren::url {
namespace {

// One test row: a label for the failure trace, an input and the expected text. The views point at
// string literals, so every row stays valid for the whole test.
struct Pair {
  const char* name;
  std::string_view in, want;
};

// Each row pins one rule. For example, the second row lower-cases scheme and host, drops port 80
// because the scheme is http, and reduces a/../b/ to /b/ with its slash kept. It then sorts the
// query keys so a comes before z, keeps one a=1 and drops the fragment #top. The rows with a
// malformed escape or a semicolon show that a query that does not decode is left in its original
// order.
TEST(NormalizeTest, CanonicalForms) {
  const Pair kCases[] = {
      {"blank", " \t\n ", ""},
      {"example from the rules", "HTTP://Example.COM:80/a/../b/?z=2&a=1&a=1#top", "http://example.com/b/?a=1&z=2"},
      {"session id", "https://example.com/p;jsessionid=AB12?x=1", "https://example.com/p?x=1"},
      {"no slash added to an empty path", "https://example.com", "https://example.com"},
      {"surrounding white space incl. nbsp", "\xC2\xA0 https://example.com/a \n", "https://example.com/a"},
      {"https default port", "https://example.com:443/", "https://example.com/"},
      {"other ports stay", "http://Example.com:8080/A", "http://example.com:8080/A"},
      {"port 443 stays on http", "http://example.com:443/", "http://example.com:443/"},
      {"user information kept", "http://User:Pw@Example.com/", "http://User:Pw@example.com/"},
      {"path case and query value case kept", "https://e.com/A/B?k=V", "https://e.com/A/B?k=V"},
      {"path cleaned", "https://e.com/a//b/./c/../d/", "https://e.com/a/b/d/"},
      {"dot-dot above root", "https://e.com/../../a", "https://e.com/a"},
      {"fragment dropped", "https://e.com/a#x?y", "https://e.com/a"},
      {"empty value loses =", "https://e.com/?b=1&a=", "https://e.com/?a&b=1"},
      {"decoded trailing space trimmed", "https://e.com/?q=hello+", "https://e.com/?q=hello"},
      {"values sorted and unique", "https://e.com/?k=b&k=a&k=b&k=+a", "https://e.com/?k=a&k=b"},
      {"escapes rewritten", "https://e.com/?q=a%2fb%20c&x=%7e", "https://e.com/?q=a%2Fb+c&x=~"},
      {"semicolon in query stays", "https://e.com/?b=1;a=2", "https://e.com/?b=1;a=2"},
      {"malformed escape stays", "https://e.com/?b=%zz&a=1", "https://e.com/?b=%zz&a=1"},
      {"only separators stay", "https://e.com/?&&", "https://e.com/?&&"},
      {"bare question mark kept", "https://e.com/a?", "https://e.com/a?"},
      {"query jsessionid stays", "https://e.com/a?jsessionid=1", "https://e.com/a?jsessionid=1"},
      {"semicolon sid inside query removed", "https://e.com/a?x=1;SID=zz&y=2", "https://e.com/a?x=1&y=2"},
      {"custom session name", "https://e.com/a;my_sessionid=1/b", "https://e.com/a/b"},
      {"control character does not parse", "http://e.com/a\x01//", "http://e.com/a\x01"},
      {"space in path escaped", "https://e.com/a b/", "https://e.com/a%20b/"},
      {"non-ASCII path escaped", "https://e.com/caf\xC3\xA9", "https://e.com/caf%C3%A9"},
      {"relative path cleaned", "a/./b/../c/", "a/c/"},
      {"ipv6 host", "http://[::1]:80/x", "http://[::1]/x"},
      {"opaque path untouched", "mailto:A@B.com", "mailto:A@B.com"},
  };
  // EXPECT_EQ does not stop the loop, so one run reports every failing row, each under its own
  // trace label.
  for (const Pair& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Normalize(c.in), c.want);
  }
}

// Feeding canonical output back in must change nothing. The inputs cover case, default port, dot
// segments, a space that gets escaped, a plus in a value, a percent-escaped byte, a semicolon
// query kept verbatim and a relative path.
TEST(NormalizeTest, IsIdempotent) {
  for (const char* url : {"HTTP://Example.COM:80/a/../b/?z=2&a=1&a=1#top", "https://e.com/a b/?q=x+y&p=%C3%A9",
                          "https://e.com/?b=1;a=2", "a/./b/../c/"}) {
    SCOPED_TRACE(url);
    std::string once = Normalize(url);
    EXPECT_EQ(Normalize(once), once);
  }
}

// One resolution row: the base, the reference resolved against it, and the expected text.
struct Resolve {
  const char* name;
  std::string_view base, ref, want;
};

// Unparsable or relative bases and unparsable references give the reference back unchanged. An
// absolute reference is still lower-cased and cleaned on an empty, unparsable or relative base. An
// absolute reference whose port is not a number, or a root-relative one with a control character,
// comes back verbatim.
TEST(ResolveAbsoluteTest, RFC3986Resolution) {
  const Resolve kCases[] = {
      {"parent segment", "https://example.com/a/b", "../c", "https://example.com/c"},
      {"fragment kept", "https://example.com/a", "#top", "https://example.com/a#top"},
      {"fragment keeps base query", "https://e.com/a?q=1#x", "#y", "https://e.com/a?q=1#y"},
      {"query replaces base query", "https://e.com/a/b?q=1", "?r=2", "https://e.com/a/b?r=2"},
      {"root relative", "https://e.com/a/b", "/x/./y", "https://e.com/x/y"},
      {"network path", "https://e.com/a", "//cdn.e.com/i.png", "https://cdn.e.com/i.png"},
      {"absolute ref", "https://e.com/a", "http://other.com/../z", "http://other.com/z"},
      {"empty path base", "https://e.com", "a", "https://e.com/a"},
      {"space escaped", "https://e.com/d/", "my file.pdf", "https://e.com/d/my%20file.pdf"},
      {"unparsable base", "http://e.com/\x01", "a/b", "a/b"},
      {"unparsable ref", "https://e.com/", "http://[bad/", "http://[bad/"},
      {"relative base", "/only/path", "x", "x"},
      {"absolute ref on an empty base", "", "http://Z", "http://z"},
      {"absolute ref on an unparsable base", "http://e.com/\x01", "HTTP://O.com/a/../b", "http://o.com/b"},
      {"absolute ref on a relative base", "/only/path", "https://O.com/x", "https://o.com/x"},
      {"absolute ref whose port is not a number", "https://e.com/", "HTTP://U@H:4=E/x", "HTTP://U@H:4=E/x"},
      {"untrimmed ref", "https://e.com/", " a", "https://e.com/%20a"},
      {"root relative keeps query and fragment", "https://U:P@E.com:8/x?old", "/y?q#f", "https://U:P@e.com:8/y?q#f"},
      {"root relative on an ipv6 base", "http://[::1]:8080/x", "/y", "http://[::1]:8080/y"},
      {"root relative with a control character", "https://e.com/a", "/x\x01y", "/x\x01y"},
      {"root relative on an unparsable base", "http://e.com/\x01", "/a", "/a"},
      {"root relative with a dot segment", "https://e.com/a/b", "/a/./b/../c", "https://e.com/a/c"},
      {"absolute ref: scheme and host lower-cased", "https://e.com/", "HTTPS://O.com/A?B#C", "https://o.com/A?B#C"},
      {"relative ref on an upper-case base", "HTTP://E.COM/A/", "b", "http://e.com/A/b"},
      {"upper-case scheme of another protocol", "https://e.com/", "FTP://U@O.COM/X", "ftp://U@o.com/X"},
      {"ipv6 host lower-cased", "https://e.com/", "http://[::ABCD]/x", "http://[::abcd]/x"},
      {"absolute ref escaped", "https://e.com/", "https://o.com/a b", "https://o.com/a%20b"},
      {"absolute ref with a stray percent", "https://e.com/", "http://o.com/100%", "http://o.com/100%25"},
  };
  for (const Resolve& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ResolveAbsolute(c.base, c.ref), c.want);
    // The parsing-only route must give the same text as the entry point, including on the rows the
    // shortcut handles.
    EXPECT_EQ(internal::ResolveByParsing(c.base, c.ref), c.want);
  }
}

// Each row gives the expected answer without subdomains (exact) and with them (withSubdomains).
// Port, scheme and case are ignored in the first row. A relative, gopher or ftp second URL never
// matches. Two IPv4 addresses never match with subdomains, since an IP has no registrable domain.
// Two hosts directly under a shared public suffix do not match either.
TEST(DomainTest, MatchAndApex) {
  struct Case {
    const char* a;
    const char* b;
    bool exact, withSubdomains;
  };
  const Case kCases[] = {
      {"https://example.com/a", "http://EXAMPLE.com:8080/b", true, true},
      {"https://www.example.com", "https://blog.example.com", false, true},
      {"https://example.com", "/relative", false, false},
      {"https://a.example.co.uk", "https://b.example.co.uk", false, true},
      {"https://a.example.co.uk", "https://b.other.co.uk", false, false},
      {"http://[::1]:8080/", "http://[::1]/", true, true},
      {"https://example.com", "http://e.com/\x01", false, false},
      {"http://127.0.0.1/", "http://127.1.0.1/", false, false},
      {"https://example.com/", "gopher://example.com/x", false, false},
      {"https://example.com/", "ftp://www.example.com/x", false, false},
      {"https://a.github.io/", "https://b.github.io/", false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(IsSameDomain(c.a, c.b), c.exact);
    EXPECT_EQ(IsDomainMatch(c.a, c.b, true), c.withSubdomains);
  }

  // Reuses Pair with a host as input. IP literals, a bare public suffix and a single label all
  // give the empty string, and upper-case input comes back lower-cased.
  const Pair kApex[] = {
      {"www", "www.example.com", "example.com"},  {"co.uk", "shop.example.co.uk", "example.co.uk"},
      {"com.au", "a.b.com.au", "b.com.au"},       {"ac.uk", "www.example.ac.uk", "example.ac.uk"},
      {"two labels", "example.com", "example.com"}, {"ipv4: none", "192.168.1.20", ""},
      {"ipv6: none", "[::1]", ""},                 {"a public suffix: none", "co.uk", ""},
      {"one label: none", "localhost", ""},        {"case", "WWW.Example.COM", "example.com"},
  };
  for (const Pair& c : kApex) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(getApexDomain(c.in), c.want);
  }
}

}  // namespace
}  // namespace brightwren::url
