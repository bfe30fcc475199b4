/*
 * Splits URL text into string_view components without allocating, then checks them.
 * SplitComponents walks the text once in RFC 3986 appendix B order: scheme, authority after "//"
 * up to '/', '?' or '#', then path, query and fragment. It never fails. SplitURL clears the parts
 * and refuses empty text and control bytes. It then runs SplitComponents and applies its checks in
 * a fixed order, returning the first static reason that fails. Every view it stores points into
 * the caller's text.
 */
#include "backend/crawler/url/split.h"

#include "backend/text/text.h"

namespace brightwren::url {
namespace {

// Returns -1 for a non-hex character; every caller checks for a negative result before using the
// value.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Every '%' starts an escape of two hexadecimal digits.
bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // i + 2 >= size means the second digit would lie past the end. For example, a trailing "%4"
    // (i=0, size=2) is refused.
    if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) return false;
    // Skips both digits, so the '5' in "%25" is never read as text.
    i += 2;
  }
  return true;
}

// The characters a host may hold besides letters and digits; bytes from 0x80
// stand for non-ASCII names and are allowed as they are.
bool validHostByte(char c) {
  if (isAlnum(c) || static_cast<unsigned char>(c) >= 0x80) return true;
  switch (c) {
    case '-': case '_': case '.': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
    case '"':
      return true;
    default:
      return false;
  }
}

// An escape in a host may only stand for a non-ASCII byte, or be "%25" (the
// zone separator of an IPv6 literal).
bool validHost(std::string_view host) {
  for (size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (c == '%') {
      if (i + 2 >= host.size() || unhex(host[i + 1]) < 0 || unhex(host[i + 2]) < 0) return false;
      // A high digit below 8 means the escaped byte is ASCII. So "%41" is refused and "%C3" (high
      // digit 12) is accepted; only "%25" is allowed through as an exception.
      if (unhex(host[i + 1]) < 8 && host.substr(i, 3) != "%25") return false;
      i += 2;
    } else if (!validHostByte(c)) {
      return false;
    }
  }
  return true;
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'': case '(':
      case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  // Checking the character set alone would let a '%' pass; this call also rejects any '%' not
  // followed by two hex digits.
  return validEscapes(s);
}

// "" or ':' followed by digits only.
bool validOptionalPort(std::string_view colonPort) {
  // An empty view means no ':' followed the host. A lone ":" passes with no digits, which SplitURL
  // records as hasPort with an empty port.
  if (colonPort.empty()) return true;
  if (colonPort[0] != ':') return false;
  for (char c : colonPort.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

Components SplitComponents(std::string_view s) {
  Components c;
  std::size_t i = 0;
  // A scheme must start with a letter, so "1http:" is never split off as a scheme.
  if (!s.empty() && isAlpha(s[0])) {
    std::size_t j = 1;
    while (j < s.size() && (isAlnum(s[j]) || s[j] == '+' || s[j] == '-' || s[j] == '.')) ++j;
    // Without a ':' right after the scheme characters, i stays 0 and the whole text becomes path.
    // For example, "a b:c" stops at the space.
    if (j < s.size() && s[j] == ':') {
      c.scheme = s.substr(0, j);
      c.hasScheme = true;
      i = j + 1;
    }
  }
  // substr clamps its count, so this is in range even with one character left.
  if (s.substr(i, 2) == "//") {
    std::size_t end = s.find_first_of("/?#", i + 2);
    if (end == std::string_view::npos) end = s.size();
    c.authority = s.substr(i + 2, end - i - 2);
    c.hasAuthority = true;
    i = end;
  }
  std::size_t end = s.find_first_of("?#", i);
  if (end == std::string_view::npos) end = s.size();
  c.path = s.substr(i, end - i);
  i = end;
  if (i < s.size() && s[i] == '?') {
    end = s.find('#', i);
    if (end == std::string_view::npos) end = s.size();
    c.query = s.substr(i + 1, end - i - 1);
    c.hasQuery = true;
    i = end;
  }
  if (i < s.size() && s[i] == '#') {
    c.fragment = s.substr(i + 1);
    c.hasFragment = true;
  }
  return c;
}

const char* SplitURL(std::string_view url, URLParts& parts) {
  // Clears the results of any earlier call. On failure, fields set before the failing check
  // (scheme, query, userinfo, host) keep their values.
  parts = URLParts{};
  if (url.empty()) return "empty URL";
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "invalid control character in URL";

  const Components c = SplitComponents(url);
  // The fragment is checked even though URLParts never stores it.
  if (c.hasFragment && !validEscapes(c.fragment)) return "invalid escape in fragment";
  // Checked after splitting: "://h" has no scheme because ':' is not a letter, so its whole text
  // lands in the path.
  if (url.front() == ':') return "missing protocol scheme";
  parts.scheme = c.scheme;
  parts.hasQuery = c.hasQuery;
  parts.query = c.query;

  // Opaque case: a scheme followed by a path that is not rooted, as in "mailto:a@b". It returns
  // before the authority and path checks, leaving path empty and hasAuthority false.
  if (!c.hasAuthority && !c.path.starts_with('/')) {
    if (c.hasScheme) {
      parts.opaque = c.path;
      return nullptr;
    }
    // For a relative reference, only the part before the first '/' is searched, so "1a:b" fails
    // while "a/b:c" passes.
    if (c.path.substr(0, c.path.find('/')).find(':') != std::string_view::npos)
      return "first path segment in URL cannot contain colon";
  }

  std::string_view path = c.path;
  // A relative "///x" is a path, not an empty authority: the authority
  // needs a scheme or a host.
  const bool authority = c.hasAuthority && (c.hasScheme || !c.authority.empty() || !c.path.starts_with('/'));
  // Worked example: for "///x" the authority is empty and the path is "/x". The view is widened
  // back over the two slashes that SplitComponents consumed, which sit directly before the path,
  // giving "///x".
  if (c.hasAuthority && !authority) path = std::string_view(c.path.data() - 2, c.path.size() + 2);
  if (authority) {
    std::string_view hostPort = c.authority;
    // Splitting at the last '@' lets userinfo hold '@' ("a@b@h" gives userinfo "a@b").
    if (std::size_t at = hostPort.rfind('@'); at != std::string_view::npos) {
      parts.hasUserinfo = true;
      parts.userinfo = hostPort.substr(0, at);
      if (!validUserinfo(parts.userinfo)) return "invalid userinfo";
      hostPort = hostPort.substr(at + 1);
    }
    std::string_view colonPort;
    // A bracketed IPv6 host is cut after its last ']', so the colons inside it are never taken as
    // a port separator.
    if (hostPort.starts_with('[')) {
      std::size_t close = hostPort.rfind(']');
      if (close == std::string_view::npos) return "missing ']' in host";
      colonPort = hostPort.substr(close + 1);
      parts.host = hostPort.substr(0, close + 1);
    } else if (std::size_t colon = hostPort.rfind(':'); colon != std::string_view::npos) {
      colonPort = hostPort.substr(colon);
      parts.host = hostPort.substr(0, colon);
    } else {
      parts.host = hostPort;
    }
    if (!validOptionalPort(colonPort)) return "invalid port after host";
    if (!colonPort.empty()) {
      parts.hasPort = true;
      parts.port = colonPort.substr(1);
    }
    // The host is checked only after the port has been cut off, so the port's ':' never reaches
    // validHost.
    if (!validHost(parts.host)) return "invalid character in host name";
    parts.hasAuthority = true;
  }

  // Both the authority form and the relative form end here, so every non-opaque path has its
  // escapes checked.
  if (!validEscapes(path)) return "invalid escape in path";
  parts.path = path;
  return nullptr;
}

std::string_view ScopePath(std::string_view url) {
  const Components c = SplitComponents(url);
  // ScopePath does no validation, so escapes such as "%zz" pass through unchanged.
  if (c.hasAuthority && c.path.empty()) return "/";
  return c.path;
}
void HostName(std::string_view host, std::string& out) {
  // Brackets are removed only when they sit at both ends.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  out.resize(host.size());
  for (size_t i = 0; i < host.size(); ++i) out[i] = text::LowerASCII(host[i]);
}

bool PercentDecode(std::string_view in, bool plusIsSpace, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = unhex(in[i + 1]), lo = unhex(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // Worked example: "%C3" gives 12*16+3 = 195. On a malformed escape the function returns
      // early, leaving out holding the bytes decoded so far.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

}  // namespace brightwren::url
