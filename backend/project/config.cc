/*
 * Implements the crawl settings declared in config.h: JSON encoding and decoding driven by the
 * single VisitConfigFields table, a redacted form for shared files, clamping and validation of
 * ranged fields, and the process-wide current record. decodeField converts one JSON value
 * according to the field's C++ type. DecodeConfigOver runs it over a copy, so a bad key leaves the
 * caller's record as it was. The current record is a shared pointer to an immutable CrawlConfig
 * behind a mutex: readers copy the pointer, writers swap in a new one, and CompareAndSetConfig
 * lets UpdateCurrentConfig retry until nothing replaced the record between its read and its swap.
 */
#include "backend/project/config.h"

#include <re2/re2.h>

#include <mutex>
#include <type_traits>
#include <utility>

#include "backend/text/text.h"

namespace brightwren::project {

namespace {

// Picks out the optional list settings (CustomSitemaps, CustomCDNDomainsInternal), which decode as
// string arrays and encode null when unset.
template <typename T>
struct IsOptionalVector : std::false_type {};
template <typename T>
struct IsOptionalVector<std::optional<std::vector<T>>> : std::true_type {};

// Reads one JSON value into a field; false when its type does not fit.
template <typename T>
bool decodeField(const Json& v, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return false;
    out = v.get<bool>();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    // A JSON 5.0 is stored as a float and is refused here; only integer literals pass.
    if (!v.is_number_integer()) return false;
    out = v.get<int64_t>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
  } else if constexpr (std::is_same_v<T, std::vector<ExtractionRule>>) {
    if (!v.is_array()) return false;
    std::vector<ExtractionRule> rules;
    for (const Json& item : v) {
      if (!item.is_object()) return false;
      ExtractionRule rule;
      std::string type, target;
      // An absent or null key leaves that member empty, and a non-string value fails the whole
      // list. Words are matched exactly, so "type":"CSS" becomes kUnknown rather than an error.
      for (auto [key, field] : {std::pair{"id", &rule.ID}, {"name", &rule.Name}, {"type", &type},
                                {"selector", &rule.Selector}, {"target", &target},
                                {"attributeName", &rule.AttributeName}}) {
        auto it = item.find(key);
        if (it == item.end() || it->is_null()) continue;
        if (!it->is_string()) return false;
        *field = it->template get<std::string>();
      }
      rule.Type = ParseRuleType(type);
      rule.Target = ParseExtractTarget(target);
      rules.push_back(std::move(rule));
    }
    // out is assigned only after every item decoded, so a failure part-way leaves the field as it
    // was.
    out = std::move(rules);
  } else if constexpr (IsOptionalVector<T>::value) {
    if (!v.is_array()) return false;
    std::vector<std::string> items;
    for (const Json& item : v) {
      if (!item.is_string()) return false;
      items.push_back(item.get<std::string>());
    }
    out = std::move(items);
  } else {
    // Dependent on T, so this fires only if a field type is added to the record without a branch
    // here.
    static_assert(!sizeof(T), "unhandled setting type");
  }
  return true;
}

// Starts from the built-in defaults of CrawlConfig, not from ZeroConfig.
struct Current {
  std::mutex mu;  // Guards the pointer below; readers copy it and let go.
  std::shared_ptr<const CrawlConfig> config = std::make_shared<const CrawlConfig>();
};

Current& current() {
  // Never deleted, so code running during static destruction still finds the lock and pointer.
  static Current* c = new Current;  // Lives until the process exits.
  return *c;
}

template <typename T>
T clampTo(T v, T lo, T hi) {
  // Example: clampTo(40, 1, 32) gives 32 and clampTo(0, 1, 32) gives 1.
  return v < lo ? lo : v > hi ? hi : v;
}

// One table serves both directions. kUnknown is absent, so parsing an unlisted word and naming
// kUnknown both fall through to their defaults.
constexpr std::pair<RuleType, std::string_view> kRuleTypeWords[] = {
    {RuleType::kCSS, "css"}, {RuleType::kXPath, "xpath"}, {RuleType::kRegex, "regex"}};

constexpr std::pair<ExtractTarget, std::string_view> kTargetWords[] = {
    {ExtractTarget::kText, "text"}, {ExtractTarget::kHTML, "html"}, {ExtractTarget::kAttribute, "attribute"}};

}  // namespace

RuleType ParseRuleType(std::string_view word) {
  for (const auto& [type, name] : kRuleTypeWords)
    if (word == name) return type;
  return RuleType::kUnknown;
}

std::string_view RuleTypeName(RuleType type) {
  for (const auto& [t, name] : kRuleTypeWords)
    if (t == type) return name;
  return "";
}

ExtractTarget ParseExtractTarget(std::string_view word) {
  for (const auto& [target, name] : kTargetWords)
    if (word == name) return target;
  return ExtractTarget::kUnknown;
}

std::string_view ExtractTargetName(ExtractTarget target) {
  for (const auto& [t, name] : kTargetWords)
    if (t == target) return name;
  return "";
}

// kUnknown encodes as "", which decodes back to kUnknown. A rule read with "CSS" is therefore
// written back with an empty type.
void to_json(Json& j, const ExtractionRule& r) {
  j = Json{{"id", r.ID},
           {"name", r.Name},
           {"type", std::string(RuleTypeName(r.Type))},
           {"selector", r.Selector},
           {"target", std::string(ExtractTargetName(r.Target))},
           {"attributeName", r.AttributeName}};
}

void from_json(const Json& j, ExtractionRule& r) {
  std::vector<ExtractionRule> rules;
  // Wraps the single object in an array to reuse the list decoder, and reports a mismatch as
  // nlohmann's type_error 302, as its own from_json hooks do.
  if (!decodeField(Json::array({j}), rules)) throw Json::type_error::create(302, "invalid extraction rule", &j);
  r = rules.front();
}

CrawlConfig ZeroConfig() {
  CrawlConfig c;
  // Value-initialising each field's type gives false, 0, "", an empty rule list and nullopt.
  VisitConfigFields(c, [](const char*, auto& field, bool) { field = std::decay_t<decltype(field)>{}; });
  return c;
}

Json ConfigToJson(const CrawlConfig& config) {
  Json j = Json::object();
  VisitConfigFields(config, [&](const char* key, const auto& field, bool) {
    using T = std::decay_t<decltype(field)>;
    if constexpr (IsOptionalVector<T>::value) {
      // nullopt becomes null and a present list, even an empty one, becomes an array, so the two
      // stay distinct in the JSON.
      j[key] = field ? Json(*field) : Json(nullptr);
    } else {
      j[key] = field;
    }
  });
  return j;
}

Error DecodeConfigOver(const Json& j, CrawlConfig& config, std::vector<std::string>* unknownKeys) {
  if (!j.is_object()) return Error("crawl configuration must be a JSON object");
  CrawlConfig next = config;
  std::string badKey;
  size_t known = 0;
  VisitConfigFields(next, [&](const char* key, auto& field, bool) {
    auto it = j.find(key);
    if (it == j.end()) return;
    // known counts every recognised key, nulls included, so it can be compared with the object's
    // size below.
    ++known;
    // A null keeps the current value. After the first bad key the remaining fields are left alone.
    if (it->is_null() || !badKey.empty()) return;
    if (!decodeField(*it, field)) badKey = key;
  });
  if (!badKey.empty()) return Errorf("invalid value for setting \"{}\"", badKey);
  // JSON keys are unique, so known < size means some key matched no setting. Example:
  // {"maxPages":5,"foo":1} has size 2 and known 1, so "foo" is collected. probe only supplies the
  // names.
  if (unknownKeys && known < j.size()) {
    CrawlConfig probe;
    for (const auto& item : j.items()) {
      const std::string& key = item.key();
      bool found = false;
      VisitConfigFields(probe, [&](const char* name, auto&, bool) { found = found || key == name; });
      if (!found) unknownKeys->push_back(key);
    }
  }
  // Reached only when every present key decoded, so the caller sees all changes or none.
  config = std::move(next);
  return {};
}

Result<CrawlConfig> ConfigFromJson(const Json& j) {
  // Starting from zero means {} yields maxPages 0 rather than 100.
  CrawlConfig config = ZeroConfig();
  if (Error err = DecodeConfigOver(j, config)) return err;
  return config;
}

void to_json(Json& j, const CrawlConfig& c) { j = ConfigToJson(c); }

void from_json(const Json& j, CrawlConfig& c) {
  Result<CrawlConfig> decoded = ConfigFromJson(j);
  if (!decoded.ok()) throw Json::type_error::create(302, decoded.error().message(), &j);
  c = std::move(*decoded);
}

Json RedactedConfigJson(const CrawlConfig& config) {
  CrawlConfig redacted = config;
  redacted.BasicAuthUser.clear();
  redacted.BasicAuthPassword.clear();
  std::string headers;
  size_t start = 0;
  const std::string& in = config.CustomHeaders;
  while (start < in.size()) {
    size_t end = in.find('\n', start);
    if (end == std::string::npos) end = in.size();
    std::string_view line(in.data() + start, end - start);
    size_t colon = line.find(':');
    std::string name(text::TrimSpace(line.substr(0, colon == std::string_view::npos ? line.size() : colon)));
    if (!name.empty()) {
      if (!headers.empty()) headers += '\n';
      headers += name + ":";
    }
    // Skips the newline. On the last line end equals the size, so start passes it and the loop
    // ends.
    start = end + 1;
  }
  redacted.CustomHeaders = std::move(headers);
  return ConfigToJson(redacted);
}

void ClampConfig(CrawlConfig& c) {
  c.MaxRenderConcurrency = clampTo<int64_t>(c.MaxRenderConcurrency, 1, 32);
  c.PaginationPriority = clampTo<int64_t>(c.PaginationPriority, 1, 10);
  // MaxPages has no upper bound here, unlike the clamped fields around it.
  if (c.MaxPages < 1) c.MaxPages = 1;
  // A time-out below one second means "not set": it returns to the default.
  if (c.TimeoutSec < 1) c.TimeoutSec = 10;
  if (c.TimeoutSec > 120) c.TimeoutSec = 120;
  c.MaxPerHost = clampTo<int64_t>(c.MaxPerHost, 1, 30);
  c.MaxRedirectHops = clampTo<int64_t>(c.MaxRedirectHops, 1, 50);
}

Error ValidateConfig(const CrawlConfig& c) {
  struct Range {
    const char* key;
    int64_t value, lo, hi;  // hi < 0: no upper bound.
  };
  // maxDepth accepts any value from -1 up. Only the first out-of-range field in this order is
  // reported, e.g. maxPages 0 gives "maxPages must be a whole number from 1 up, not 0".
  const Range ranges[] = {
      {"maxPages", c.MaxPages, 1, -1},
      {"maxDepth", c.MaxDepth, -1, -1},
      {"timeoutSec", c.TimeoutSec, 1, 120},
      {"maxPerHost", c.MaxPerHost, 1, 30},
      {"maxRedirectHops", c.MaxRedirectHops, 1, 50},
      {"maxRenderConcurrency", c.MaxRenderConcurrency, 1, 32},
      {"paginationPriority", c.PaginationPriority, 1, 10},
      {"crawlSpeedMs", c.CrawlSpeedMs, 0, 86'400'000},
      {"maxURLLength", c.MaxURLLength, 0, -1},
      {"maxQueryParams", c.MaxQueryParams, 0, -1},
  };
  for (const Range& r : ranges) {
    if (r.value >= r.lo && (r.hi < 0 || r.value <= r.hi)) continue;
    if (r.hi < 0) return Errorf("{} must be a whole number from {} up, not {}", r.key, r.lo, r.value);
    return Errorf("{} must be a whole number from {} to {}, not {}", r.key, r.lo, r.hi, r.value);
  }
  for (const auto& [key, pattern] : {std::pair{"includeRegex", &c.IncludeRegex}, std::pair{"excludeRegex", &c.ExcludeRegex}}) {
    if (pattern->empty()) continue;
    re2::RE2::Options options;
    // Keeps RE2 from logging the failure; its text is returned in the error instead. Empty
    // patterns are skipped above and never compiled.
    options.set_log_errors(false);
    re2::RE2 re(*pattern, options);
    if (!re.ok()) return Errorf("{} \"{}\" does not compile: {}", key, *pattern, re.error());
  }
  return {};
}

std::shared_ptr<const CrawlConfig> CurrentConfig() {
  Current& c = current();
  std::scoped_lock lock(c.mu);
  // The copied pointer keeps the old record alive for the caller even after a later replacement.
  return c.config;
}

void SetCurrentConfig(CrawlConfig config) {
  // Built before locking, so the critical section is only the pointer swap.
  auto next = std::make_shared<const CrawlConfig>(std::move(config));
  Current& c = current();
  std::scoped_lock lock(c.mu);
  c.config = std::move(next);
}

namespace internal {

std::shared_ptr<const CrawlConfig> CompareAndSetConfig(const std::shared_ptr<const CrawlConfig>& expected,
                                                       CrawlConfig next) {
  auto replacement = std::make_shared<const CrawlConfig>(std::move(next));
  Current& c = current();
  std::scoped_lock lock(c.mu);
  std::shared_ptr<const CrawlConfig> seen = c.config;
  // Compares pointer identity, not contents: a replacement with equal values still counts as a
  // change and makes UpdateCurrentConfig retry. The caller learns of success by seeing its own
  // expected pointer returned.
  if (seen == expected) c.config = std::move(replacement);
  return seen;
}

}  // namespace internal

}  // namespace brightwren::project
