/*
 * Reads a response's header map into a ResponseHeaderInfo. Content-Type goes first through a
 * strict media-type parser (a token type with an optional "/subtype", then ";key=value" parameters
 * whose values may be quoted strings). When that parser fails, a loose fallback keeps the text
 * before the first ";". X-Robots-Tag values are joined and handed to ParseRobotsDirectives, and
 * Link values are scanned with a case-insensitive regex for the first canonical. The
 * anonymous-namespace helpers serve only the media-type parser.
 */
#include "backend/crawler/http/response_headers.h"

#include <re2/re2.h>

#include <cstring>
#include <map>
#include <optional>

#include "backend/text/text.h"

namespace brightwren::http {
namespace {

// Visible ASCII minus the separators. Because u is unsigned, bytes 0x80 and up fail too. The range
// test runs first, so '\0' never reaches strchr, which would otherwise match the separator
// string's terminator.
bool isTokenChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7F && std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

// Length of the leading run of token characters; 0 for an empty string or one that starts with a
// separator or space.
size_t tokenLength(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  return n;
}

std::string_view trimLeftSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// type holds the lower-cased "major" or "major/minor". params keys are lower-cased and values are
// kept as written, with any quoting removed.
struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;
};

// A quoted-string starting at s[0] == '"'; its unescaped content, with s
// advanced past the closing quote.
std::optional<std::string> consumeQuoted(std::string_view& s) {
  // The loop starts at 1 to skip the opening quote, and a backslash takes the next character
  // literally, so the quoted text a\"b yields a"b. Without a closing quote it returns nullopt and
  // leaves s where it was.
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (c == '\\' && i + 1 < s.size()) c = s[++i];
    out += c;
  }
  return std::nullopt;
}

// RFC 2045 media type with parameters; nullopt when any part is malformed
// or a parameter repeats.
std::optional<MediaType> parseMediaType(std::string_view text) {
  // The first ';' ends the type; everything from it on is parameters.
  size_t semi = text.find(';');
  std::string_view base = text::TrimSpace(text.substr(0, semi));
  // A bare token with no subtype is accepted (for example "text"). "text/" fails for the empty
  // minor, and "text / html" fails because the byte after the token is a space, not '/'.
  size_t major = tokenLength(base);
  if (major == 0) return std::nullopt;
  if (major < base.size()) {
    if (base[major] != '/') return std::nullopt;
    std::string_view minor = base.substr(major + 1);
    if (minor.empty() || tokenLength(minor) != minor.size()) return std::nullopt;
  }
  MediaType mt{text::ToLowerASCII(base), {}};
  // rest keeps its leading ';' so each loop pass can demand one.
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : text.substr(semi);
  for (;;) {
    rest = text::TrimSpace(rest);
    if (rest.empty()) break;
    if (rest == ";") break;  // A trailing semicolon is ignored.
    if (rest.front() != ';') return std::nullopt;
    rest = trimLeftSpace(rest.substr(1));
    size_t keyLen = tokenLength(rest);
    // For "Text/HTML; charset", the key parses but nothing follows it, so the '=' check fails. The
    // caller then uses its fallback.
    if (keyLen == 0) return std::nullopt;
    std::string key = text::ToLowerASCII(rest.substr(0, keyLen));
    rest = trimLeftSpace(rest.substr(keyLen));
    if (rest.empty() || rest.front() != '=') return std::nullopt;
    rest = trimLeftSpace(rest.substr(1));
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      auto quoted = consumeQuoted(rest);
      if (!quoted) return std::nullopt;
      value = std::move(*quoted);
    } else {
      size_t valLen = tokenLength(rest);
      if (valLen == 0) return std::nullopt;
      value = std::string(rest.substr(0, valLen));
      rest.remove_prefix(valLen);
    }
    // A repeated key fails the whole parse, so a doubled charset yields no charset at all.
    if (!mt.params.emplace(std::move(key), std::move(value)).second) return std::nullopt;
  }
  return mt;
}

// Upper-cases ASCII letters only; every other byte is kept.
std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

// A null map returns the all-empty info. Each field is filled independently, so a broken
// Content-Type still leaves robots, canonical and Location intact.
ResponseHeaderInfo ParseResponseHeaders(const HeaderMap* headers) {
  ResponseHeaderInfo info;
  if (!headers) return info;
  info.Location = std::string(HeaderValue(*headers, "Location"));
  info.ContentType = std::string(HeaderValue(*headers, "Content-Type"));
  if (!info.ContentType.empty()) {
    if (auto mt = parseMediaType(info.ContentType)) {
      info.MimeType = mt->type;
      if (auto it = mt->params.find("charset"); it != mt->params.end()) {
        info.Charset = upperASCII(text::TrimSpace(it->second));
      }
    } else {
      // Fallback with case kept: "Text/HTML; charset" gives "Text/HTML" and Charset stays empty.
      info.MimeType = std::string(text::TrimSpace(std::string_view(info.ContentType).substr(0, info.ContentType.find(';'))));
    }
  }
  // Joining with ", " lets directives from separate header lines parse as one list. {"NoIndex",
  // "NOFOLLOW"} becomes "NoIndex, NOFOLLOW" and sets both flags.
  if (auto it = headers->find("X-Robots-Tag"); it != headers->end() && !it->second.empty()) {
    for (size_t i = 0; i < it->second.size(); ++i) {
      if (i > 0) info.XRobotsTag += ", ";
      info.XRobotsTag += it->second[i];
    }
    RobotsDirectives d = ParseRobotsDirectives(info.XRobotsTag);
    info.NoIndex = d.NoIndex;
    info.NoFollow = d.NoFollow;
  }
  if (auto it = headers->find("Link"); it != headers->end()) {
    static const RE2 kCanonical(R"re((?i)<([^>]+)>;\s*rel=["']?canonical["']?)re");
    for (const std::string& v : it->second) {
      std::string url;
      if (RE2::PartialMatch(v, kCanonical, &url)) {
        info.Canonical = std::string(text::TrimSpace(url));
        break;
      }
    }
  }
  return info;
}

// Lower-cases once, then compares each comma-separated, trimmed piece for equality. "noindexer"
// and "googlebot: noindex" set nothing. An empty input is one empty piece and sets no flag.
RobotsDirectives ParseRobotsDirectives(std::string_view directives) {
  RobotsDirectives d;
  std::string lower = text::ToLowerASCII(directives);
  std::string_view rest = lower;
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view piece = text::TrimSpace(rest.substr(0, comma));
    if (piece == "noindex") d.NoIndex = true;
    if (piece == "nofollow") d.NoFollow = true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return d;
}

}  // namespace brightwren::http
