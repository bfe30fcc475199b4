/*
 * Builds the frontier's normalised URL text and its hash from one serialiser, writeNormalized. The
 * serialiser is templated on a sink, so the same sequence of put calls either fills a string
 * (StringSink) or feeds an FNV-1a hash (HashSink) without building the text. NormalizeURL trims
 * and splits the text with SplitURL before serialising, while NormalizedHash takes parts that are
 * already split. Because both sinks see identical bytes, the hash equals the hash of the
 * normalised string. HostKey and ExtractHost turn a split host into its lower-cased key, falling
 * back to "unknown".
 */
#include "backend/crawler/url/key.h"

#include <array>

#include "backend/text/text.h"

namespace brightwren::url {
namespace {

// Bytes kept raw in a serialised path: unreserved and sub-delimiter
// characters, ':', '@', '/', and '%' (every escape was validated).
constexpr std::array<bool, 256> kKeepInPath = [] {
  // Value-initialised to all false, so any byte not listed below is escaped, including controls,
  // space and every byte from 0x80.
  std::array<bool, 256> keep{};
  for (int c = 'a'; c <= 'z'; ++c) keep[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) keep[c] = true;
  for (int c = '0'; c <= '9'; ++c) keep[c] = true;
  // Iterating as unsigned char keeps each index within 0..255.
  for (unsigned char c : std::string_view("-_.~!$&'()*+,;=:@[]/%")) keep[c] = true;
  return keep;
}();

// Holds a reference only, so the target string must outlive the sink.
struct StringSink {
  std::string& out;
  void put(char c) { out.push_back(c); }
  void put(std::string_view s) { out.append(s); }
};

struct HashSink {
  text::FNV1a h;
  void put(char c) { h.Add(c); }
  void put(std::string_view s) { h.Add(s); }
};

bool isDefaultPort(const URLParts& p) {
  if (!p.hasPort) return false;
  if (p.port == "80") return text::EqualsIgnoreCaseASCII(p.scheme, "http");
  if (p.port == "443") return text::EqualsIgnoreCaseASCII(p.scheme, "https");
  return false;
}

template <typename Sink>
void writeNormalized(const URLParts& p, bool ignoreQuery, Sink& sink) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (!p.scheme.empty()) {
    for (char c : p.scheme) sink.put(text::LowerASCII(c));
    sink.put(':');
  }
  if (!p.opaque.empty()) {
    sink.put(p.opaque);
  } else {
    // The "//" is written whenever there is a scheme, a host or userinfo, so a scheme-relative
    // "//host/path" keeps its form.
    if (!p.scheme.empty() || !p.host.empty() || p.hasUserinfo) {
      sink.put(std::string_view("//"));
      if (p.hasUserinfo) {
        sink.put(p.userinfo);
        sink.put('@');
      }
      for (char c : p.host) sink.put(text::LowerASCII(c));
      if (p.hasPort && !isDefaultPort(p)) {
        sink.put(':');
        sink.put(p.port);
      }
    }
    if (p.path.empty()) {
      sink.put('/');
    } else {
      // Keeps the host and the path from running together when the path is not rooted.
      if (p.path.front() != '/' && !p.host.empty()) sink.put('/');
      for (char c : p.path) {
        if (kKeepInPath[static_cast<unsigned char>(c)]) {
          sink.put(c);
        } else {
          // Worked example: byte 0xC3 gives kHex[12] = 'C' and kHex[3] = '3', so it is written as
          // "%C3".
          auto b = static_cast<unsigned char>(c);
          sink.put('%');
          sink.put(kHex[b >> 4]);
          sink.put(kHex[b & 15]);
        }
      }
    }
  }
  // An empty query with hasQuery set is still written as a bare "?", unless ignoreQuery is set.
  if (p.hasQuery && !ignoreQuery) {
    sink.put('?');
    sink.put(p.query);
  }
}

}  // namespace

Result<std::string> NormalizeURL(std::string_view url, bool ignoreQuery) {
  std::string_view trimmed = text::TrimSpace(url);
  URLParts parts;
  if (const char* why = SplitURL(trimmed, parts)) return Errorf("failed parsing URL '{}': {}", trimmed, why);
  std::string out;
  // The extra byte covers the "/" added for an empty path; escapes may still grow the string.
  out.reserve(trimmed.size() + 1);
  StringSink sink{out};
  writeNormalized(parts, ignoreQuery, sink);
  return out;
}

uint64_t NormalizedHash(const URLParts& parts, bool ignoreQuery) {
  HashSink sink;
  writeNormalized(parts, ignoreQuery, sink);
  return sink.h.Value();
}

void HostKey(std::string_view host, std::string& out) {
  HostName(host, out);
  // An empty host, such as that of an opaque or host-less URL, maps to the shared key "unknown".
  if (out.empty()) out = "unknown";
}

void HostKey(const URLParts& parts, std::string& out) { HostKey(parts.host, out); }

std::string ExtractHost(std::string_view url) {
  URLParts parts;
  // A non-null reason from SplitURL means the URL did not parse, which also maps to "unknown".
  if (SplitURL(text::TrimSpace(url), parts)) return "unknown";
  std::string out;
  HostKey(parts, out);
  return out;
}

}  // namespace brightwren::url
