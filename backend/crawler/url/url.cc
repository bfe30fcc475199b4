/*
 * Resolves, normalises and matches URLs leniently, using uriparser, RE2 and libpsl. ParsedURL is
 * the shared entry point. It splits the text with SplitComponents and re-escapes bytes that
 * browsers tolerate but RFC 3986 rejects. Only the scheme, authority and path go to uriparser; the
 * query and fragment are carried over from Components. URLResolver keeps one parsed base. It
 * answers simple absolute http(s) references and root-relative references by plain string work,
 * and sends everything else through resolveParsed. DomainMatcher and SiteSet compare hosts
 * exactly, or by registrable domain from the public suffix list.
 */
#include "backend/crawler/url/url.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <libpsl.h>
#include <re2/re2.h>
#include <uriparser/Uri.h>

#include "backend/crawler/url/split.h"
#include "backend/text/text.h"

namespace brightwren::url {
namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// ParsedURL refuses text with any such byte, leaving ok() false.
bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

// Characters browsers accept in an authority or path that RFC 3986 does not.
bool needsEscape(unsigned char c) {
  return c >= 0x80 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
         c == '`' || c == '{' || c == '|' || c == '}';
}

void appendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHexUpper[c >> 4];
  out += kHexUpper[c & 15];
}

// '[' and ']' are left raw here so that IPv6 literals still parse as hosts.
void appendLenientAuthority(std::string& out, std::string_view s) {
  for (char c : s) {
    if (needsEscape(static_cast<unsigned char>(c))) appendEscaped(out, static_cast<unsigned char>(c));
    else out += c;
  }
}

void appendLenientPath(std::string& out, std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    // Worked example: "%zz" becomes "%25zz", and a trailing "%4" becomes "%254", so that uriparser
    // accepts the path.
    bool strayPercent = c == '%' && !(i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2]));
    if (needsEscape(c) || c == '[' || c == ']' || strayPercent) appendEscaped(out, c);
    else out += static_cast<char>(c);
  }
}

// uriparser leaves absent ranges null, and those map to an empty view.
std::string_view rangeText(const UriTextRangeA& r) {
  if (r.first == nullptr || r.afterLast == nullptr) return {};
  return std::string_view(r.first, static_cast<std::size_t>(r.afterLast - r.first));
}

// Tells an absent part from a present but empty one, which rangeText alone cannot do.
bool rangePresent(const UriTextRangeA& r) { return r.first != nullptr; }

// path.Clean-style lexical cleaning: repeated slashes collapse, "." segments
// go, ".." segments remove their parent (never above the root), a trailing
// slash goes, and an empty result is ".".
std::string cleanPath(std::string_view path) {
  // Worked example: "/a/./b/../c//" yields "/a/c". The "." is skipped, ".." trims "/a/b" back to
  // "/a", and repeated and trailing slashes vanish.
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  // dotdot marks how far ".." may back up: just past the root for a rooted path, or past any
  // leading ".." already kept in a relative one.
  std::size_t r = 0, dotdot = 0;
  if (rooted) {
    out += '/';
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A separator is added only when out already holds a segment, and not when it is just "/" or
      // empty.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      while (r < n && path[r] != '/') out += path[r++];
    }
  }
  if (out.empty()) return ".";
  return out;
}

void appendQueryEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    // Worked example: "a b&c" is written as "a+b%26c".
    if (isAlpha(c) || isDigit(c) || c == '-' || c == '_' || c == '.' || c == '~') out += c;
    else if (c == ' ') out += '+';
    else appendEscaped(out, static_cast<unsigned char>(c));
  }
}

// The query rebuilt with sorted keys and each key's values trimmed, unique
// and sorted; false when it does not decode cleanly or holds no key.
bool rebuildQuery(std::string_view raw, std::string& out) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string key, value;
  std::size_t pos = 0;
  // Using <= lets the last piece be read. A trailing '&' yields an empty piece that is skipped,
  // and the loop ends when pos reaches size + 1.
  while (pos <= raw.size()) {
    std::size_t amp = raw.find('&', pos);
    if (amp == std::string_view::npos) amp = raw.size();
    std::string_view piece = raw.substr(pos, amp - pos);
    pos = amp + 1;
    // A ';' anywhere means the query is not rebuilt, so Normalize keeps the raw query.
    if (piece.find(';') != std::string_view::npos) return false;
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    std::string_view k = piece.substr(0, eq);
    // A key without '=' gets an empty value. Since empty values are written without '=', "a=" and
    // "a" both become "a".
    std::string_view v = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    if (!PercentDecode(k, true, key) || !PercentDecode(v, true, value)) return false;
    // Only values are trimmed; keys keep surrounding spaces, which are later escaped as '+'.
    pairs.emplace_back(key, std::string(text::TrimSpace(value)));
  }
  if (pairs.empty()) return false;
  std::sort(pairs.begin(), pairs.end());
  // Sorting is by key, then value. unique then drops exact duplicate pairs, so "b=2&a=1&b=2"
  // becomes "a=1&b=2".
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  out.clear();
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    appendQueryEscaped(out, k);
    if (!v.empty()) {
      out += '=';
      appendQueryEscaped(out, v);
    }
  }
  return true;
}

const RE2& sessionIdPattern() {
  // Removes a ";name=value" parameter, case-insensitively. The value runs up to the next '/', '?',
  // '#', ';' or '&', so "/a;JSESSIONID=x?y" becomes "/a?y".
  static const RE2 kPattern(R"((?i);(jsessionid|phpsessid|sid|aspsessionid|[a-z0-9_]+sessionid)=[^/?#;&]+)");
  return kPattern;
}

std::string stripTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// One URL parsed by uriparser. The URI's ranges point into prepared_, so the
// object is pinned: neither copied nor moved.
class ParsedURL {
 public:
  explicit ParsedURL(std::string_view text) : parts_(SplitComponents(text)) {
    // With a control byte, no parse is attempted and ok_ stays false, but parts() still holds the
    // split.
    if (hasControl(text)) return;
    prepared_.reserve(text.size() + 16);
    if (parts_.hasScheme) {
      prepared_ += parts_.scheme;
      prepared_ += ':';
    }
    if (parts_.hasAuthority) {
      prepared_ += "//";
      appendLenientAuthority(prepared_, parts_.authority);
    }
    // Records where the escaped path starts, so path() can return it without re-splitting.
    pathOffset_ = prepared_.size();
    appendLenientPath(prepared_, parts_.path);
    const char* errorPos = nullptr;
    // uriparser sees only the scheme, authority and path, so its query and fragment ranges are
    // never set.
    ok_ = uriParseSingleUriExA(&uri_, prepared_.data(), prepared_.data() + prepared_.size(),
                               &errorPos) == URI_SUCCESS;
  }
  ~ParsedURL() {
    // The members are freed only after a successful parse.
    if (ok_) uriFreeUriMembersA(&uri_);
  }
  ParsedURL(const ParsedURL&) = delete;
  ParsedURL& operator=(const ParsedURL&) = delete;

  bool ok() const { return ok_; }
  const Components& parts() const { return parts_; }
  const UriUriA& uri() const { return uri_; }
  std::string_view path() const { return std::string_view(prepared_).substr(pathOffset_); }

 private:
  Components parts_;  // Views into the caller's text, which outlives this object.
  std::string prepared_;
  std::size_t pathOffset_ = 0;
  UriUriA uri_{};
  bool ok_ = false;
};

// Scheme and host in lower case, as every URL is written (user
// information, path, query and fragment keep their case).
void lowerSchemeAndHost(std::string& s) {
  const Components c = SplitComponents(s);
  auto lower = [&s](std::string_view part) {
    if (part.empty()) return;
    // Offsets are derived from the views' pointers into s, so s must not be resized while lower
    // runs.
    const auto begin = static_cast<std::size_t>(part.data() - s.data());
    for (std::size_t i = begin; i < begin + part.size(); ++i)
      if (s[i] >= 'A' && s[i] <= 'Z') s[i] = static_cast<char>(s[i] - 'A' + 'a');
  };
  if (c.hasScheme) lower(c.scheme);
  if (c.hasAuthority) {
    std::size_t at = c.authority.rfind('@');
    // Skips userinfo; the port is lowered along with the host, which leaves its digits unchanged.
    lower(at == std::string_view::npos ? c.authority : c.authority.substr(at + 1));
  }
}

std::string resolveParsed(const ParsedURL& b, std::string_view ref) {
  ParsedURL r(ref);
  // An unparsable reference is returned unchanged.
  if (!r.ok()) return std::string(ref);
  // An absolute reference needs no base: against an unreadable or relative
  // one it resolves against itself, as it would against any other.
  if (!b.ok() || !b.parts().hasScheme) return r.parts().hasScheme ? resolveParsed(r, ref) : std::string(ref);

  UriUriA target{};
  if (uriAddBaseUriExA(&target, &r.uri(), &b.uri(), URI_RESOLVE_STRICTLY) != URI_SUCCESS) {
    // The target is freed even on failure, since uriparser may have filled part of it.
    uriFreeUriMembersA(&target);
    return std::string(ref);
  }
  // uriparser prints an IPv6 host from its binary form, all 32 digits; as
  // an IP-future host it prints the text it parsed.
  UriIp6Struct* ip6 = target.hostData.ip6;
  if (ip6 != nullptr) {
    target.hostData.ip6 = nullptr;
    // The host is presented as IP-future text for printing, then swapped back before
    // uriFreeUriMembersA, so the free sees the members as uriparser built them.
    target.hostData.ipFuture = target.hostText;
  }
  int chars = 0;
  std::string out;
  if (uriToStringCharsRequiredA(&target, &chars) == URI_SUCCESS) {
    // One byte more than required for the terminating NUL. After printing, the string is cut back
    // to the printed length.
    out.resize(static_cast<std::size_t>(chars) + 1);
    int written = 0;
    if (uriToStringA(out.data(), &target, chars + 1, &written) == URI_SUCCESS) {
      out.resize(std::strlen(out.c_str()));
    } else {
      out.clear();
    }
  }
  if (ip6 != nullptr) {
    target.hostData.ipFuture = UriTextRangeA{nullptr, nullptr};
    target.hostData.ip6 = ip6;
  }
  uriFreeUriMembersA(&target);
  // chars != 0 with empty output means printing failed, not that the URL is empty.
  if (out.empty() && chars != 0) return std::string(ref);

  // Queries and fragments never reach uriparser; the query comes from the
  // reference unless it is empty apart from a fragment (RFC 3986, 5.2.2).
  const Components& rp = r.parts();
  const Components& bp = b.parts();
  // Worked example: a reference of just "#f" takes the base's query, while "?x" or "p" takes the
  // reference's own query.
  const bool fromRef = rp.hasScheme || rp.hasAuthority || !rp.path.empty() || rp.hasQuery;
  const Components& q = fromRef ? rp : bp;
  if (q.hasQuery) {
    out += '?';
    out += q.query;
  }
  if (rp.hasFragment) {
    out += '#';
    out += rp.fragment;
  }
  // Lowering after the query and fragment are appended is harmless, since only scheme and host
  // spans are touched.
  lowerSchemeAndHost(out);
  return out;
}

// True when ref holds nothing the lenient parse would escape, no control
// character and no dot segment before its query, so parsing it changes
// nothing.
bool isPlainReference(std::string_view ref) {
  // Only the text before '?' or '#' is scanned for escapes and dots; control bytes are checked
  // across the whole reference.
  std::size_t end = ref.find_first_of("?#");
  if (end == std::string_view::npos) end = ref.size();
  if (hasControl(ref)) return false;
  for (std::size_t i = 0; i < end; ++i) {
    auto c = static_cast<unsigned char>(ref[i]);
    if (needsEscape(c) || c == '[' || c == ']') return false;
    if (c == '%' && !(i + 2 < end && isHex(ref[i + 1]) && isHex(ref[i + 2]))) return false;
    // Any segment starting with '.' is refused, including ".hidden", not only "." and "..".
    if (c == '.' && (i == 0 || ref[i - 1] == '/')) return false;
  }
  return true;
}

// An authority uriparser reads: at most one "@", and after the host
// nothing but a numeric port.
bool plainAuthority(std::string_view ref) {
  std::string_view hostPort = SplitComponents(ref).authority;
  if (std::size_t at = hostPort.find('@'); at != std::string_view::npos) {
    if (hostPort.find('@', at + 1) != std::string_view::npos) return false;
    hostPort.remove_prefix(at + 1);
  }
  // This uses the first ':'. For "[::1]" the "port" is ":1]", which is not all digits, so
  // bracketed hosts always take the parsed path.
  std::size_t colon = hostPort.find(':');
  if (colon == std::string_view::npos) return true;
  std::string_view port = hostPort.substr(colon + 1);
  return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool startsWithHTTP(std::string_view ref) {
  auto lowerPrefix = [&](std::string_view prefix) {
    return ref.size() >= prefix.size() && text::EqualsIgnoreCaseASCII(ref.substr(0, prefix.size()), prefix);
  };
  return lowerPrefix("http://") || lowerPrefix("https://");
}

}  // namespace

struct URLResolver::Base {
  // text is declared before parsed, so it is initialised first and parsed's views point into this
  // object's own copy.
  explicit Base(std::string_view base) : text(base), parsed(text) {
    std::string root = resolveParsed(parsed, "/");
    if (parsed.ok() && parsed.parts().hasScheme && parsed.parts().hasAuthority && root.size() > 1 && root.back() == '/') {
      root.pop_back();
      origin = std::move(root);
    }
  }
  std::string text;
  ParsedURL parsed;    // Views into text, declared after it.
  std::string origin;  // "scheme://authority" as resolution prints it; "" disables the shortcut.
};

URLResolver::URLResolver(std::string_view base) : base_(std::make_unique<const Base>(base)) {}

URLResolver::~URLResolver() = default;

std::string URLResolver::Resolve(std::string_view ref) const {
  // First shortcut: a simple absolute http(s) reference is returned as-is, with only its scheme
  // and host lower-cased.
  if (startsWithHTTP(ref) && isPlainReference(ref) && plainAuthority(ref)) {
    std::string out(ref);
    lowerSchemeAndHost(out);
    return out;
  }
  if (!base_->origin.empty() && !ref.empty() && ref[0] == '/' && (ref.size() == 1 || ref[1] != '/') &&
      isPlainReference(ref)) {
    std::string out;
    out.reserve(base_->origin.size() + ref.size());
    out += base_->origin;
    out += ref;
    return out;
  }
  return resolveParsed(base_->parsed, ref);
}

// Builds a resolver per call; callers resolving many references against one base can keep a
// URLResolver instead.
std::string ResolveAbsolute(std::string_view base, std::string_view ref) { return URLResolver(base).Resolve(ref); }

namespace internal {
std::string ResolveByParsing(std::string_view base, std::string_view ref) {
  // Always takes the parsing path, bypassing both of Resolve's shortcuts.
  ParsedURL b(base);
  return resolveParsed(b, ref);
}
}  // namespace internal

std::string Normalize(std::string_view url) {
  std::string_view trimmed = text::TrimSpace(url);
  if (trimmed.empty()) return "";
  std::string text(trimmed);
  // The regex only runs when the text holds a ';'.
  if (text.find(';') != std::string::npos) RE2::GlobalReplace(&text, sessionIdPattern(), "");

  ParsedURL parsed(text);
  // Unparsable text is returned with session parameters removed and trailing slashes stripped, but
  // with no other change.
  if (!parsed.ok()) return stripTrailingSlashes(text);
  const Components& p = parsed.parts();
  const UriUriA& u = parsed.uri();

  std::string out;
  out.reserve(text.size() + 8);
  std::string scheme = text::ToLowerASCII(p.scheme);
  if (p.hasScheme) {
    out += scheme;
    out += ':';
  }
  if (p.hasAuthority) {
    out += "//";
    if (rangePresent(u.userInfo)) {
      out += rangeText(u.userInfo);
      out += '@';
    }
    // When uriparser marks the host as IPv6 or IP-future, hostText is written inside brackets.
    const bool bracketed = u.hostData.ip6 != nullptr || rangePresent(u.hostData.ipFuture);
    if (bracketed) out += '[';
    std::size_t hostStart = out.size();
    out += rangeText(u.hostText);
    if (bracketed) out += ']';
    std::string_view port = rangeText(u.portText);
    const bool defaultPort = rangePresent(u.portText) &&
                             ((scheme == "http" && port == "80") || (scheme == "https" && port == "443"));
    if (rangePresent(u.portText) && !defaultPort) {
      out += ':';
      out += port;
    }
    // Lower-cases from the host onward (host, brackets and port), leaving userinfo as written.
    for (std::size_t i = hostStart; i < out.size(); ++i)
      if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }

  std::string_view path = parsed.path();
  // An opaque path such as "a@b" in "mailto:a@b" is copied without cleaning.
  const bool opaque = p.hasScheme && !p.hasAuthority && !path.empty() && path[0] != '/';
  if (path.empty() || opaque) {
    out += path;
  } else {
    // cleanPath drops a trailing slash, so it is put back here: "/a/b/" gives "/a/b" plus "/".
    const bool trailingSlash = path.size() > 1 && path.back() == '/';
    std::string cleaned = cleanPath(path);
    if (trailingSlash && cleaned.back() != '/') cleaned += '/';
    // A first segment holding ":" would read as a scheme once serialised.
    if (!p.hasScheme && !p.hasAuthority) {
      std::size_t colon = cleaned.find(':');
      // Worked example: "x/../a:b" cleans to "a:b", which is written as "./a:b".
      if (colon != std::string::npos && colon < cleaned.find('/')) out += "./";
    }
    out += cleaned;
  }

  if (p.hasQuery) {
    out += '?';
    std::string rebuilt;
    // An empty query, or one that cannot be rebuilt, is copied raw, so a bare "?" survives.
    if (!p.query.empty() && rebuildQuery(p.query, rebuilt)) out += rebuilt;
    else out += p.query;
  }
  return out;
}

bool IsDomainMatch(std::string_view a, std::string_view b, bool allowSubdomains) {
  return DomainMatcher(a, allowSubdomains)(b);
}

DomainMatcher::DomainMatcher(std::string_view site, bool allowSubdomains) : allowSubdomains_(allowSubdomains) {
  ParsedURL parsed(site);
  if (!parsed.ok()) return;
  // An unparsable site leaves host_ empty, and operator() then returns false for every URL.
  host_ = text::ToLowerASCII(rangeText(parsed.uri().hostText));
  // The apex is looked up only when subdomains are allowed, since it is only consulted then.
  if (allowSubdomains_ && !host_.empty()) apex_ = getApexDomain(host_);
}

bool DomainMatcher::operator()(std::string_view url) const {
  if (host_.empty()) return false;
  ParsedURL parsed(url);
  if (!parsed.ok()) return false;
  // Another protocol on the same host (gopher:, ftp:) is not part of the site.
  std::string scheme = text::ToLowerASCII(rangeText(parsed.uri().scheme));
  if (scheme != "http" && scheme != "https") return false;
  std::string host = text::ToLowerASCII(rangeText(parsed.uri().hostText));
  if (host.empty()) return false;
  if (host == host_) return true;
  // With subdomains allowed, hosts match when their registrable domains agree, as "a.example.com"
  // and "b.example.com" share "example.com". An empty apex, as for an IP literal, never matches.
  return allowSubdomains_ && !apex_.empty() && apex_ == getApexDomain(host);
}

bool IsSameDomain(std::string_view a, std::string_view b) { return IsDomainMatch(a, b, false); }

bool IsIPLiteral(std::string_view host) {
  // Any bracketed host counts as an IP literal, without checking what is inside.
  if (host.starts_with('[')) return true;
  // inet_pton needs a NUL-terminated string, hence the copy.
  std::string text(host);
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

std::string getApexDomain(std::string_view host) {
  if (host.empty() || IsIPLiteral(host)) return "";
  // The system's list when installed, else the one built into the library.
  static const psl_ctx_t* const psl = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest ? latest : psl_builtin();
  }();
  if (!psl) return "";
  std::string lower = text::ToLowerASCII(host);
  const char* domain = psl_registrable_domain(psl, lower.c_str());
  // psl_registrable_domain returns null when the host has no registrable domain, such as a bare
  // public suffix; that becomes an empty string.
  return domain ? std::string(domain) : "";
}

namespace {

// "scheme|host|port" of an http or https URL with a host; "" otherwise.
std::string siteKey(const ParsedURL& parsed, bool registrable) {
  if (!parsed.ok()) return "";
  std::string scheme = text::ToLowerASCII(rangeText(parsed.uri().scheme));
  if (scheme != "http" && scheme != "https") return "";
  std::string host = text::ToLowerASCII(rangeText(parsed.uri().hostText));
  if (host.empty()) return "";
  if (registrable) {
    host = getApexDomain(host);
    if (host.empty()) return "";
  }
  std::string port(rangeText(parsed.uri().portText));
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  return scheme + "|" + host + "|" + port;
}

}  // namespace

SiteSet::SiteSet(const std::vector<std::string>& siteURLs, bool allowSubdomains) : allowSubdomains_(allowSubdomains) {
  for (const std::string& site : siteURLs) Add(site);
}

void SiteSet::Add(std::string_view siteURL) {
  ParsedURL parsed(siteURL);
  // The registrable-domain key keeps the scheme and port, so subdomain matching never crosses from
  // http to https.
  if (std::string key = siteKey(parsed, false); !key.empty()) origins_.insert(std::move(key));
  if (allowSubdomains_)
    if (std::string key = siteKey(parsed, true); !key.empty()) domains_.insert(std::move(key));
}

bool SiteSet::Contains(std::string_view url) const {
  if (origins_.empty()) return false;
  ParsedURL parsed(url);
  // siteKey returns "" for any URL it cannot key. Add never stores "", so that result finds no
  // match.
  if (origins_.contains(siteKey(parsed, false))) return true;
  if (!allowSubdomains_ || domains_.empty()) return false;
  std::string key = siteKey(parsed, true);
  return !key.empty() && domains_.contains(key);
}

}  // namespace brightwren::url
