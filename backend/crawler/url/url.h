#pragma once

// URL canonical form and crawl scope. Every URL that is stored, compared or
// looked up goes through Normalize; links and headers are made absolute with
// ResolveAbsolute; IsDomainMatch decides whether a URL belongs to the crawled
// site. All are pure functions, safe to call from any number of threads.
//
// Parsing follows RFC 3986 (uriparser), made as lenient as browsers on the
// characters they accept in the wild: a space, a non-ASCII byte and any of
// " < > \ ^ ` { | } in the authority or path are percent-encoded before
// parsing, and so are [ ] and a "%" that starts no escape in the path. The
// query and the fragment are taken verbatim. Text holding a control
// character (below 0x20, or 0x7F) does not parse.

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace brightwren::url {

// ref made absolute against base by RFC 3986 reference resolution (dot
// segments removed, a fragment of ref kept), its scheme and host written in
// lower case. When base or ref does not
// parse, or base is itself relative, ref comes back unchanged. Neither input
// is trimmed.
std::string ResolveAbsolute(std::string_view base, std::string_view ref);

// ResolveAbsolute for many references against one base, which is parsed
// once. Common references (absolute http URLs and root-relative paths with
// nothing to escape and no dot segments) take a path that needs no parsing
// and gives the same text. Immutable after construction: may be shared
// between threads.
class URLResolver {
 public:
  explicit URLResolver(std::string_view base);
  ~URLResolver();
  URLResolver(const URLResolver&) = delete;
  URLResolver& operator=(const URLResolver&) = delete;

  std::string Resolve(std::string_view ref) const;

 private:
  struct Base;
  std::unique_ptr<const Base> base_;
};

namespace internal {
// ResolveAbsolute without the shortcuts of URLResolver; the two must agree
// (the URL fuzz target checks it).
std::string ResolveByParsing(std::string_view base, std::string_view ref);
}  // namespace internal

// The canonical form of url: trimmed, semicolon-attached session identifiers
// removed, scheme and host lower-cased, the scheme's default port dropped, no
// fragment, the path cleaned (a trailing slash kept), and a decodable query
// rebuilt with sorted keys and sorted, trimmed, unique values. "" for blank
// input; text that does not parse comes back trimmed without trailing "/".
std::string Normalize(std::string_view url);

// True when both URLs parse, the second is an http or https URL, and they
// have the same host name (port, http or https and case play no part) or,
// with allowSubdomains, the same non-empty getApexDomain.
bool IsDomainMatch(std::string_view a, std::string_view b, bool allowSubdomains);

// IsDomainMatch against one fixed URL, parsed once: for the many URLs of a
// page checked against the crawl's start URL.
class DomainMatcher {
 public:
  DomainMatcher(std::string_view site, bool allowSubdomains);
  bool operator()(std::string_view url) const;

 private:
  std::string host_;  // Lower-cased; empty when the site URL has none.
  std::string apex_;  // Set only when subdomains are allowed.
  bool allowSubdomains_;
};

// IsDomainMatch without subdomains.
bool IsSameDomain(std::string_view a, std::string_view b);

// The registrable domain of a host name by the Public Suffix List
// ("shop.example.co.uk" → "example.co.uk"); "" for an IP address (which has
// none), a public suffix itself, or a single-label name.
std::string getApexDomain(std::string_view host);

// True for an IPv4 address or a bracketed or bare IPv6 address.
bool IsIPLiteral(std::string_view host);

// The sites a crawl's credentials and custom headers belong to. A site is a
// scheme, a host and a port, so nothing goes to another port of the same
// host, and nothing from an https site to http. With subdomains allowed,
// every host of a site's registrable domain belongs too, under the same
// scheme and port. Immutable once built; safe to share between threads.
class SiteSet {
 public:
  SiteSet() = default;
  SiteSet(const std::vector<std::string>& siteURLs, bool allowSubdomains);
  // Adds the site of `siteURL` (a list read one URL at a time); only before
  // the set is shared.
  void Add(std::string_view siteURL);
  bool Contains(std::string_view url) const;
  bool empty() const { return origins_.empty(); }

 private:
  std::unordered_set<std::string> origins_;  // "https|example.com|443"
  std::unordered_set<std::string> domains_;  // The same with the registrable domain, when allowed.
  bool allowSubdomains_ = false;
};

}  // namespace brightwren::url
