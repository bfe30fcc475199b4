#pragma once

// robots.txt: fetched once per site (scheme, host and port) and kept in a
// process-wide cache for 24 hours; the groups for the crawler's product
// token, or else the wildcard groups, decide by the longest matching rule.

#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend/crawler/http/fetcher.h"

namespace re2 {
class RE2;
}

namespace brightwren::robots {

// The product token used when the user agent is empty.
inline constexpr std::string_view kProductToken = "brightwren";

// One allow or disallow line of a selected group.
struct Rule {
  std::string Pattern;  // As written, trimmed; never empty.
  bool Allow = false;
  int64_t Length = 0;   // Byte length of Pattern, wildcards and "$" included.
  std::shared_ptr<const re2::RE2> compiled;  // Null when the pattern did not compile.
};

// The rules for one site. Never changed once made, so it is shared between
// workers without a lock. Empty allows everything.
struct RobotsData {
  std::vector<Rule> Rules;            // Every selected group's rules, in file order.
  std::vector<std::string> Sitemaps;  // Every Sitemap line's value, in file order.

  // The decision for a request URI (path and query): "/robots.txt" is always
  // allowed; otherwise the longest matching rule wins, allow beating
  // disallow on equal length and the first winning among equals; no match
  // allows. An empty path counts as "/".
  bool IsAllowed(std::string_view path) const;
};

// Parses a robots.txt body for the given user agent. Lines are cut at "#",
// trimmed and split at their first ":"; malformed lines are skipped one by
// one. Consecutive user-agent lines share a group; rules before the first
// user-agent line are ignored; sitemap lines count anywhere. The groups
// whose agents (other than "*") occur in extractProductToken(userAgent)
// apply, all of them merged; when none does, the "*" groups apply.
RobotsData ParseRobots(std::string_view body, std::string_view userAgent);

// True when the rule matches the start of path: by its compiled pattern, or
// by a byte prefix when it has none.
bool matchRule(const Rule& rule, std::string_view path);

// The pattern as an anchored regular expression: "*" matches anything, a
// final "$" anchors the end, other special characters stand for themselves
// (a "$" elsewhere is kept and so anchors too). Null when it is empty or
// does not compile.
std::shared_ptr<const re2::RE2> compileRulePattern(std::string_view pattern);

// The lower-cased first word of the user agent (split at space, "/", ";"
// and "("), or kProductToken when it is empty.
std::string extractProductToken(std::string_view userAgent);

// Parsed robots.txt files by site key, each kept until its time-to-live
// ends. Safe for concurrent use: lookups share the lock, stores take it
// whole. Expired entries stay until a later Set replaces them.
class Cache {
 public:
  explicit Cache(std::chrono::nanoseconds ttl) : ttl_(ttl) {}

  // The unexpired entry for key, or null.
  std::shared_ptr<const RobotsData> Get(std::string_view key) const;
  void Set(std::string key, std::shared_ptr<const RobotsData> data);

 private:
  struct cacheEntry {
    std::shared_ptr<const RobotsData> data;
    std::chrono::steady_clock::time_point expiresAt;
  };

  const std::chrono::nanoseconds ttl_;
  mutable std::shared_mutex mu;  // Guards entries.
  std::map<std::string, cacheEntry, std::less<>> entries;
};

std::unique_ptr<Cache> NewCache(std::chrono::nanoseconds ttl);

// The process-wide cache (24 hours), never cleared.
Cache& RobotsCache();

// The site key of a URL: scheme ("https" when it has none), "://" and the
// host with any port as written; "" when there is no host.
std::string RobotsSiteKey(std::string_view url);

// The rules of the URL's site for the user agent of ctx's configuration,
// from the cache or fetched with FetchText (ctx's credentials rules apply)
// and then cached, failures included: a failed fetch, a non-2xx status or
// an empty body allow everything. Never null.
std::shared_ptr<const RobotsData> GetRobots(std::string_view url, const http::RequestContext& ctx = {});

// The pipeline's question: true when ctx's configuration has respectRobots
// off, when the URL has no host, or when its site's rules allow its path and
// query.
bool IsAllowed(std::string_view url, const http::RequestContext& ctx = {});

}  // namespace brightwren::robots
