#pragma once

// Which URLs a crawl may queue at all: only fetchable web URLs, no crawl
// traps, and within the user's limits and patterns. Pure; safe on any
// thread.

#include <cstdint>
#include <memory>
#include <string_view>

#include "backend/crawler/url/split.h"
#include "backend/project/config.h"

namespace re2 {
class RE2;
}

namespace brightwren::frontier {

// True when the URL's path looks like a crawler trap: 3 or more ';' in the
// decoded path, more than 16 segments, a two-segment cycle (/a/b/a/b), or a
// segment seen a third time; or when a well-formed query repeats one
// parameter name 3 or more times. The root path is never a trap, whatever
// its query; a URL that does not parse is not one either.
bool isCrawlTrap(std::string_view url);
bool isCrawlTrap(const url::URLParts& parts);

// The admission limits of one configuration, patterns compiled once, so a
// batch of URLs is judged against one consistent configuration. Immutable;
// share it freely.
class AdmissionRules {
 public:
  // The limits of the default configuration.
  AdmissionRules();
  explicit AdmissionRules(const project::CrawlConfig& config);

  // Whether the URL may be queued, tested in this order:
  //   0. it parses, its scheme is http or https (in any case) and it has a
  //      host, so no local file or other protocol is ever queued;
  //   1. MaxURLLength > 0 and the URL is longer than that many bytes: refused;
  //   2. MaxQueryParams > 0 and the query has more distinct parameter names:
  //      refused;
  //   3. a crawl trap: refused;
  //   4. ExcludeRegex matches anywhere: refused;
  //   5. IncludeRegex does not match anywhere: refused.
  // A pattern that is empty or does not compile (RE2 syntax) plays no part.
  // On success `parts` holds the split of the trimmed URL.
  bool Permits(std::string_view url, url::URLParts& parts) const;
  bool Permits(std::string_view url) const;
  // Why Permits refuses the URL, in words ("it is longer than maxURLLength,
  // 2048 bytes"); "" when it is admitted.
  std::string Refusal(std::string_view url) const;

 private:
  enum class Verdict { kAdmitted, kNotWeb, kTooLong, kTooManyParams, kTrap, kExcluded, kNotIncluded };
  Verdict judge(std::string_view url, url::URLParts& parts) const;

  int64_t maxURLLength;
  int64_t maxQueryParams;
  std::shared_ptr<const re2::RE2> include;  // Null when none or invalid.
  std::shared_ptr<const re2::RE2> exclude;
};

}  // namespace brightwren::frontier
