#pragma once

// A fast, allocation-free split of a URL reference into its components, as
// the frontier needs it for de-duplication keys, host keys and the admission
// rules. Parsing accepts what common HTTP stacks accept and refuses:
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

// Surrounding ASCII white space removed.
std::string_view TrimSpace(std::string_view s);

// Splits a trimmed URL. Returns nullptr on success, else the reason it does
// not parse (a static string).
const char* SplitURL(std::string_view url, URLParts& parts);

// A host as split (URLParts::host) without IPv6 brackets, ASCII
// lower-cased, into `out`.
void HostName(std::string_view host, std::string& out);

// Percent-decodes `in` into `out` (cleared first); with plusIsSpace, '+'
// becomes a space as in a form-encoded query. False on a malformed escape.
bool PercentDecode(std::string_view in, bool plusIsSpace, std::string& out);

// ASCII case-insensitive equality.
bool EqualFold(std::string_view a, std::string_view b);

inline char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace brightwren::url
