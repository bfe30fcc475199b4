/*
 * Parses robots.txt bodies into per-site rule sets and answers whether a crawl URL may be fetched.
 * IsAllowed checks the configuration, splits the URL and asks GetRobots, which builds the site
 * key, looks it up in the process-wide Cache and, on a miss, fetches key + "/robots.txt", parses
 * it with ParseRobots for ctx's user agent and caches the result. ParseRobots first collects raw
 * groups line by line, then keeps the rules of groups naming the product token, falling back to
 * the "*" groups. Each Rule carries the RE2 made by compileRulePattern, or none, in which case
 * matchRule compares bytes.
 */
#include "backend/crawler/robots/robots.h"

#include <re2/re2.h>

#include <cstring>
#include <mutex>
#include <optional>

#include "backend/text/text.h"

namespace brightwren::robots {
namespace {

// Lines longer than this are skipped; no real directive comes close.
constexpr size_t kMaxLineBytes = 16 * 1024;

// A group as read, before selection; agents are lower-cased, and hadRuleLine tells ParseRobots
// that the next user-agent line opens a new group instead of joining this one.
struct rawAgentGroup {
  std::vector<std::string> agents;
  std::vector<Rule> rules;
  bool hadRuleLine = false;  // An allow, disallow or crawl-delay line closed the agent list.
};

struct URLParts {
  std::string scheme;
  std::string host;        // With any port, without user information.
  std::string requestURI;  // Path and query, "/" when both are empty.
};

// A plain split of an absolute URL; nullopt when it has no "scheme://".
std::optional<URLParts> splitURL(std::string_view url) {
  // sep == 0 rejects a URL that starts with "://"; "//host/x" has no "://" at all and is rejected
  // too.
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string_view scheme = url.substr(0, sep);
  for (char c : scheme) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
              c == '.';
    if (!ok) return std::nullopt;
  }
  std::string_view rest = url.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // rfind cuts at the last "@", so user information that itself contains "@" is removed whole.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  tail = tail.substr(0, tail.find('#'));
  // Only the scheme is lower-cased; the host keeps its case as written.
  URLParts parts{text::ToLowerASCII(scheme), std::string(authority), std::string(tail)};
  if (parts.requestURI.empty() || parts.requestURI.front() == '?') parts.requestURI.insert(0, "/");
  return parts;
}

// One empty rule set, made on first use and returned for every host-less URL and every unusable
// fetch.
std::shared_ptr<const RobotsData> emptyRobots() {
  static const auto kEmpty = std::make_shared<const RobotsData>();
  return kEmpty;
}

}  // namespace

bool RobotsData::IsAllowed(std::string_view path) const {
  if (path.empty()) path = "/";
  if (path == "/robots.txt") return true;
  const Rule* best = nullptr;
  for (const Rule& r : Rules) {
    if (!matchRule(r, path)) continue;
    // Only a strictly longer match replaces best, so among equal lengths the first in file order
    // stays unless a later allow replaces a disallow. Length counts "*" and "$" bytes too.
    if (!best || r.Length > best->Length || (r.Length == best->Length && r.Allow && !best->Allow)) best = &r;
  }
  return best ? best->Allow : true;
}

RobotsData ParseRobots(std::string_view body, std::string_view userAgent) {
  // A UTF-8 byte order mark before the first line is dropped.
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  RobotsData out;
  std::vector<rawAgentGroup> groups;
  size_t pos = 0;
  // pos <= size lets a last line without a newline be read; after it pos becomes size + 1 and the
  // loop ends. An empty body runs once, on an empty line.
  while (pos <= body.size()) {
    size_t nl = body.find('\n', pos);
    std::string_view line = body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? body.size() + 1 : nl + 1;
    // Overlong lines are dropped before parsing, so they neither open nor close a group.
    if (line.size() > kMaxLineBytes) continue;
    // A "#" anywhere, even inside a value, ends the line's content.
    line = text::TrimSpace(line.substr(0, line.find('#')));
    size_t colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) continue;
    std::string key = text::ToLowerASCII(text::TrimSpace(line.substr(0, colon)));
    std::string_view value = text::TrimSpace(line.substr(colon + 1));

    if (key == "user-agent") {
      if (value.empty()) continue;
      // A new group starts only after a rule line: "User-agent: a", "User-agent: b", "Disallow:
      // /s" gives one group with agents a and b.
      if (groups.empty() || groups.back().hadRuleLine) groups.emplace_back();
      groups.back().agents.push_back(text::ToLowerASCII(value));
    } else if (key == "allow" || key == "disallow") {
      // Rules before any user-agent line are dropped. An empty Disallow adds no rule but still
      // closes the agent list, leaving that group allowing everything.
      if (groups.empty()) continue;
      if (!value.empty()) {
        groups.back().rules.push_back(
            {std::string(value), key == "allow", static_cast<int64_t>(value.size()), compileRulePattern(value)});
      }
      groups.back().hadRuleLine = true;
    } else if (key == "crawl-delay") {
      // The crawl-delay value itself is not kept; the line only closes the agent list.
      if (!groups.empty()) groups.back().hadRuleLine = true;
    } else if (key == "sitemap") {
      if (!value.empty()) out.Sitemaps.emplace_back(value);
    }
  }

  const std::string token = extractProductToken(userAgent);
  auto take = [&](bool wildcard) {
    bool any = false;
    for (const rawAgentGroup& g : groups) {
      bool match = false;
      for (const std::string& agent : g.agents) {
        // A named agent matches when it is a substring of the token: for token "brightwren",
        // agents "brightwren" and "bright" match, "brightwrenbot" does not.
        match = wildcard ? agent == "*" : (agent != "*" && token.find(agent) != std::string::npos);
        if (match) break;
      }
      if (!match) continue;
      // A matching group counts even with no rules, so an own group holding only "Disallow:" still
      // shuts out the "*" groups.
      any = true;
      out.Rules.insert(out.Rules.end(), g.rules.begin(), g.rules.end());
    }
    return any;
  };
  if (!take(false)) take(true);
  return out;
}

bool matchRule(const Rule& rule, std::string_view path) {
  // Compiled expressions begin with "^", so PartialMatch acts as a prefix match unless "$" anchors
  // the end.
  if (rule.compiled) return RE2::PartialMatch(path, *rule.compiled);
  return path.substr(0, rule.Pattern.size()) == rule.Pattern;
}

std::shared_ptr<const re2::RE2> compileRulePattern(std::string_view pattern) {
  if (pattern.empty()) return nullptr;
  bool anchored = pattern.back() == '$';
  if (anchored) pattern.remove_suffix(1);
  std::string expr = "^";
  for (char c : pattern) {
    if (c == '*') {
      expr += ".*";
    } else {
      // "$" is not in this set, so a "$" before the last character reaches RE2 as an anchor.
      if (std::strchr("()+.?[\\]^{|}", c) != nullptr) expr += '\\';
      expr += c;
    }
  }
  if (anchored) expr += '$';
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(expr, options);
  // A rejected expression gives null, and matchRule then compares the raw pattern bytes, "*"
  // included.
  if (!re->ok()) return nullptr;
  return re;
}

std::string extractProductToken(std::string_view userAgent) {
  std::string ua = text::ToLowerASCII(text::TrimSpace(userAgent));
  if (ua.empty()) return std::string(kProductToken);
  // Leading separators are skipped: "  MyBot;v2" gives "mybot". A string made only of separators,
  // such as "///", is returned whole.
  size_t start = ua.find_first_not_of(" /;(");
  if (start == std::string::npos) return ua;
  size_t end = ua.find_first_of(" /;(", start);
  return ua.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::shared_ptr<const RobotsData> Cache::Get(std::string_view key) const {
  std::shared_lock lock(mu);
  auto it = entries.find(key);
  // Expiry is measured on steady_clock, so wall-clock changes do not move it.
  if (it == entries.end() || std::chrono::steady_clock::now() > it->second.expiresAt) return nullptr;
  return it->second.data;
}

void Cache::Set(std::string key, std::shared_ptr<const RobotsData> data) {
  cacheEntry entry{std::move(data), std::chrono::steady_clock::now() + ttl_};
  std::scoped_lock lock(mu);
  // insert_or_assign replaces an existing entry and so renews its expiry.
  entries.insert_or_assign(std::move(key), std::move(entry));
}

std::unique_ptr<Cache> NewCache(std::chrono::nanoseconds ttl) { return std::make_unique<Cache>(ttl); }

Cache& RobotsCache() {
  // Released into a static pointer, so the cache is never destroyed, not even at exit.
  static Cache* const cache = NewCache(std::chrono::hours(24)).release();  // Lives as long as the process.
  return *cache;
}

std::string RobotsSiteKey(std::string_view url) {
  std::optional<URLParts> parts = splitURL(url);
  if (!parts || parts->host.empty()) return "";
  return (parts->scheme.empty() ? std::string("https") : parts->scheme) + "://" + parts->host;
}

std::shared_ptr<const RobotsData> GetRobots(std::string_view url, const http::RequestContext& ctx) {
  std::string key = RobotsSiteKey(url);
  if (key.empty()) return emptyRobots();
  // Two callers missing at once both fetch; the later Set replaces the earlier entry.
  if (auto cached = RobotsCache().Get(key)) return cached;
  http::TextResult text = http::FetchText(key + "/robots.txt", ctx);
  std::shared_ptr<const RobotsData> data = emptyRobots();
  // Only a 2xx status with a body is parsed; a 3xx, 4xx or 5xx status or an empty body caches the
  // empty set, so the site is not fetched again until the entry expires.
  if (text.StatusCode >= 200 && text.StatusCode <= 299 && !text.Body.empty()) {
    data = std::make_shared<const RobotsData>(ParseRobots(text.Body, http::RequestConfig(ctx).UserAgent));
  }
  RobotsCache().Set(std::move(key), data);
  return data;
}

bool IsAllowed(std::string_view url, const http::RequestContext& ctx) {
  // Returns before splitting or fetching anything when robots are not respected.
  if (!http::RequestConfig(ctx).RespectRobots) return true;
  std::optional<URLParts> parts = splitURL(url);
  if (!parts || parts->host.empty()) return true;
  // requestURI holds path and query without the fragment, so query rules take part.
  return GetRobots(url, ctx)->IsAllowed(parts->requestURI);
}

}  // namespace brightwren::robots
