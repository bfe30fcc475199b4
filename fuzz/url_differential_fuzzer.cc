// libFuzzer entry: the URL splitter and the scope path against the forms
// they replaced, which are kept here as the reference: the old splitter of
// the frontier (its own component walk) and the page pipeline's folder-scope
// path (uriparser, strict). Any difference aborts with both results.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <uriparser/Uri.h>

#include "backend/crawler/url/split.h"
#include "backend/crawler/url/url.h"

namespace {

using namespace brightwren;


int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Every '%' starts an escape of two hexadecimal digits.
bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) return false;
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
  return validEscapes(s);
}

// "" or ':' followed by digits only.
bool validOptionalPort(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  if (colonPort[0] != ':') return false;
  for (char c : colonPort.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}


const char* oldSplitURL(std::string_view url, url::URLParts& parts) {
  parts = url::URLParts{};
  if (url.empty()) return "empty URL";
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "invalid control character in URL";

  if (size_t hash = url.find('#'); hash != std::string_view::npos) {
    if (!validEscapes(url.substr(hash + 1))) return "invalid escape in fragment";
    url = url.substr(0, hash);
  }

  std::string_view rest = url;
  for (size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return "missing protocol scheme";
      parts.scheme = url.substr(0, i);
      rest = url.substr(i + 1);
    }
    break;
  }

  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    parts.hasQuery = true;
    parts.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!parts.scheme.empty()) {
      parts.opaque = rest;
      return nullptr;
    }
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos)
      return "first path segment in URL cannot contain colon";
  }

  if ((!parts.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::string_view hostPort = authority;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      parts.hasUserinfo = true;
      parts.userinfo = authority.substr(0, at);
      if (!validUserinfo(parts.userinfo)) return "invalid userinfo";
      hostPort = authority.substr(at + 1);
    }
    std::string_view colonPort;
    if (hostPort.starts_with('[')) {
      size_t close = hostPort.rfind(']');
      if (close == std::string_view::npos) return "missing ']' in host";
      colonPort = hostPort.substr(close + 1);
      parts.host = hostPort.substr(0, close + 1);
    } else if (size_t colon = hostPort.rfind(':'); colon != std::string_view::npos) {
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
    if (!validHost(parts.host)) return "invalid character in host name";
    parts.hasAuthority = true;
  }

  if (!validEscapes(rest)) return "invalid escape in path";
  parts.path = rest;
  return nullptr;
}


struct OldPath {
  bool ok = false;
  std::string path;
};

OldPath oldPathOf(const std::string& url) {
  UriUriA uri;
  const char* error = nullptr;
  if (url.empty() || uriParseSingleUriA(&uri, url.c_str(), &error) != URI_SUCCESS) return {};
  OldPath out{true, ""};
  if (uri.absolutePath || uri.hostText.first) out.path = "/";
  bool first = true;
  for (UriPathSegmentA* seg = uri.pathHead; seg; seg = seg->next) {
    if (!first) out.path += '/';
    out.path.append(seg->text.first, seg->text.afterLast);
    first = false;
  }
  uriFreeUriMembersA(&uri);
  return out;
}

std::string describe(const char* err, const brightwren::url::URLParts& p) {
  if (err) return std::string("error: ") + err;
  std::string s;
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

[[noreturn]] void differ(const char* what, std::string_view in, const std::string& oldForm, const std::string& newForm) {
  std::fprintf(stderr, "%s differs for \"%.*s\"\n  old: %s\n  new: %s\n", what, static_cast<int>(in.size()),
               in.data(), oldForm.c_str(), newForm.c_str());
  std::abort();
}

void checkSplit(std::string_view in) {
  brightwren::url::URLParts oldParts, newParts;
  const char* oldErr = oldSplitURL(in, oldParts);
  const char* newErr = brightwren::url::SplitURL(in, newParts);
  std::string o = describe(oldErr, oldParts), n = describe(newErr, newParts);
  if (o != n) differ("SplitURL", in, o, n);
}

// The pipeline compares the paths of normalised URLs: where the old walk
// found a path, the new one must find the same. (Where it found none, the
// new one still gives the path component; the old one then let the link
// pass the folder scope unchecked.)
void checkScopePath(std::string_view in) {
  const std::string normalized = brightwren::url::Normalize(in);
  // The old walk read a C string, so it stopped at a NUL byte; page text
  // never holds one (the parser turns it into U+FFFD).
  if (normalized.find('\0') != std::string::npos) return;
  OldPath old = oldPathOf(normalized);
  if (!old.ok) return;
  std::string_view now = brightwren::url::ScopePath(normalized);
  if (now != old.path) differ("ScopePath", normalized, old.path, std::string(now));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  checkSplit(in);
  checkScopePath(in);
  return 0;
}
