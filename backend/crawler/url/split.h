#pragma once

// A fast, allocation-free split of a URL reference into its components: the
// one walk over a URL's text that the lenient parser (url.h), the frontier's
// keys and admission rules, and the crawl's folder scope all start from. Parsing accepts what common HTTP stacks accept and refuses:
//   - an empty text, or any control byte (below 0x20, or 0x7F);
//   - a scheme-like prefix that starts with ':' ("missing scheme");
//   - a relative reference whose first path segment holds a ':';
//   - a host with a character that may not appear in one (a space, '{', '|',
//     ...), a percent escape of an ASCII byte other than "%25", a '[' without
//     its ']', or a port that is not all digits;
//   - user information with a character outside RFC 3986's set;
//   - a '%' that does not start an escape of two hexadecimal digits, in the
//     path or the fragment.
// The query is taken verbatim.

#include <cstdint>
#include <string>
#include <string_view>

namespace brightwren::url {

// The five components of RFC 3986's appendix B, as views into the text
// that was split. Splitting never fails: a scheme is only taken when it is
// well formed, so "a b:c" is a path.
struct Components {
  std::string_view scheme, authority, path, query, fragment;
  bool hasScheme = false, hasAuthority = false, hasQuery = false, hasFragment = false;
};

Components SplitComponents(std::string_view text);

// Views into the text that was split; valid while it lives.
struct URLParts {
  std::string_view scheme;  // Without ':'; empty for a relative reference.
  std::string_view opaque;  // After "scheme:" when that does not start with '/' ("mailto:a@b").
  bool hasAuthority = false;
  bool hasUserinfo = false;
  std::string_view userinfo;  // Before the last '@' of the authority.
  std::string_view host;      // As written, brackets of an IPv6 literal kept, port not.
  bool hasPort = false;       // A ':' followed the host (the digits may be empty).
  std::string_view port;
  std::string_view path;  // As written, escapes not decoded.
  bool hasQuery = false;  // A '?' was present, even with nothing after it.
  std::string_view query;
};

// Splits a trimmed URL (text::TrimSpace). Returns nullptr on success, else the reason it does
// not parse (a static string).
const char* SplitURL(std::string_view url, URLParts& parts);

// The path a folder scope compares: the path component as written, "/" for
// a URL with an authority and no path. Never fails; the view points into url
// or at a static "/".
std::string_view ScopePath(std::string_view url);

// A host as split (URLParts::host) without IPv6 brackets, ASCII
// lower-cased, into `out`.
void HostName(std::string_view host, std::string& out);

// Percent-decodes `in` into `out` (cleared first); with plusIsSpace, '+'
// becomes a space as in a form-encoded query. False on a malformed escape.
bool PercentDecode(std::string_view in, bool plusIsSpace, std::string& out);


}  // namespace brightwren::url
