#include "backend/crawler/url/split.h"

namespace brightwren::url {
namespace {

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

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

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

const char* SplitURL(std::string_view url, URLParts& parts) {
  parts = URLParts{};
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

void HostName(std::string_view host, std::string& out) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  out.resize(host.size());
  for (size_t i = 0; i < host.size(); ++i) out[i] = LowerASCII(host[i]);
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

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  return true;
}

}  // namespace brightwren::url
