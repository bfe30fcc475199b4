#pragma once

// The crawl configuration: one record of settings that steers every crawl,
// and the process-wide current copy of it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/error.h"
#include "backend/json.h"

namespace brightwren::project {

// How a custom extraction finds its value. kUnknown stands for any other
// word, or none: such a rule extracts nothing.
enum class RuleType { kUnknown, kCSS, kXPath, kRegex };

// What a matched element gives: its text, its markup or one attribute.
// kUnknown stands for any other word, or none, and gives the text.
enum class ExtractTarget { kUnknown, kText, kHTML, kAttribute };

// "css", "xpath" or "regex", matched exactly; any other word is kUnknown.
RuleType ParseRuleType(std::string_view word);
// The word of a type; "" for kUnknown.
std::string_view RuleTypeName(RuleType type);
// "text", "html" or "attribute", matched exactly; any other word is kUnknown.
ExtractTarget ParseExtractTarget(std::string_view word);
// The word of a target; "" for kUnknown.
std::string_view ExtractTargetName(ExtractTarget target);

// One user-defined custom extraction.
struct ExtractionRule {
  std::string ID;
  std::string Name;
  RuleType Type = RuleType::kUnknown;  // JSON "type", as its word.
  std::string Selector;
  ExtractTarget Target = ExtractTarget::kUnknown;  // JSON "target", as its word.
  std::string AttributeName;

  bool operator==(const ExtractionRule&) const = default;
};

void to_json(Json& j, const ExtractionRule& r);
void from_json(const Json& j, ExtractionRule& r);

// The description every reserved setting carries: stored and exchanged like
// the others, read by no operation.
inline constexpr std::string_view kReservedDescription = "not available right now, available for future";

// A plain value; copies share nothing mutable. Defaults are the built-in
// settings every program start begins with.
struct CrawlConfig {
  bool CrawlInternal = true;
  bool FollowExternal = false;
  bool CrawlSubdomains = false;
  bool CrawlOutsideSubfolder = true;
  bool FollowInternalNofollow = false;
  bool FollowExternalNofollow = false;
  bool CrawlCanonicals = true;
  bool AlwaysFollowCanonicals = false;
  bool CrawlHreflang = true;
  bool CrawlPagination = true;
  int64_t PaginationPriority = 3;
  bool CrawlIframes = false;  // Read by no operation: iframes are always collected.
  bool AutoDiscoverSitemaps = true;
  bool CrawlImages = true;
  bool CheckExternalImages = false;
  bool ExtractSrcset = true;  // Read by no operation: srcset is always collected.
  int64_t MaxPages = 100;
  int64_t MaxDepth = 5;
  int64_t MaxRedirectHops = 10;
  int64_t MaxURLLength = 2048;
  int64_t MaxQueryParams = 0;
  int64_t MaxPerHost = 3;
  int64_t CrawlSpeedMs = 100;
  int64_t MaxQueueInMemory = 50000;
  bool RespectRobots = true;
  std::string UserAgent = "Brightwren/1.0 (Mozilla/5.0 compatible)";
  std::string CustomHeaders;
  std::string BasicAuthUser;
  std::string BasicAuthPassword;
  std::string IncludeRegex;
  std::string ExcludeRegex;
  bool IgnoreQueryParams = false;
  bool ExtractTitle = true;
  bool ExtractDescription = true;
  bool ExtractH1 = true;
  bool ExtractH2 = true;
  bool ExtractWordCount = true;
  bool ExtractTextRatio = true;
  bool ComputeBodyHash = true;
  bool EvaluateIndexability = true;
  // The audit thresholds are fixed numbers equal to these defaults; the
  // fields are only stored and shown.
  int64_t TitleMinLength = 30;
  int64_t TitleMaxLength = 60;
  int64_t H1MaxLength = 70;
  int64_t ImageAltMaxLength = 100;
  int64_t ImageMaxSizeBytes = 102400;
  int64_t LowWordCountThreshold = 200;
  bool RenderJS = false;
  int64_t TimeoutSec = 10;
  int64_t MaxRenderConcurrency = 4;
  std::string DefaultViewport = "desktop";
  bool CaptureScreenshots = false;
  std::vector<ExtractionRule> CustomExtractors;
  bool ComputePageRank = true;

  // Reserved settings (see kReservedDescription).
  bool CrawlAMP = false;
  bool CrawlMobileAlternate = false;
  bool CrawlMetaRefresh = false;
  std::optional<std::vector<std::string>> CustomSitemaps;
  bool CrawlCSS = false;
  bool CrawlJS = false;
  bool CrawlMedia = false;
  bool CrawlSWF = false;
  std::string CrawlStoreGranularity;
  int64_t LimitCrawlPerSubdomain = 0;
  std::string LimitCrawlPathRegex;
  bool PersistCookies = false;
  bool FormLoginAutomation = false;
  std::string AuthenticationProfiles;
  std::string URLRewritingRules;
  std::optional<std::vector<std::string>> CustomCDNDomainsInternal;
  bool ExtractMetaKeywords = false;
  bool ComputeReadability = false;
  bool ExtractMicrodataRDFa = false;
  bool ValidateRichResults = false;
  int64_t TitlePixelWidthLimit = 0;
  bool Soft404PhraseDetection = false;
  bool ContentAreaExclusion = false;
  bool NearDuplicateDetection = false;
  bool VectorEmbeddingsAI = false;
  bool SpellingGrammarCheck = false;
  bool ConsoleErrorLogging = false;
  bool FlattenShadowDOM = false;
  std::string SourceCodeSearchQuery;
  bool LinkLocationTagging = false;
  std::string JavaScriptSnippetExec;
  bool GA4IntegrationEnabled = false;
  bool GSCIntegrationEnabled = false;
  bool LighthouseCWVAPIEnabled = false;
  bool BacklinkIntelligenceAPI = false;
  std::string AILLMIntegration;
  std::string CustomURLSegments;
  bool W3CHTMLValidation = false;
  bool CarbonFootprintCalc = false;

  bool operator==(const CrawlConfig&) const = default;
};

// Calls f(key, field, reserved) for every field in record order, where key is
// the JSON key. One table serves encoding, decoding and zeroing.
template <typename Config, typename F>
void VisitConfigFields(Config& c, F&& f) {
  f("crawlInternal", c.CrawlInternal, false);
  f("followExternal", c.FollowExternal, false);
  f("crawlSubdomains", c.CrawlSubdomains, false);
  f("crawlOutsideSubfolder", c.CrawlOutsideSubfolder, false);
  f("followInternalNofollow", c.FollowInternalNofollow, false);
  f("followExternalNofollow", c.FollowExternalNofollow, false);
  f("crawlCanonicals", c.CrawlCanonicals, false);
  f("alwaysFollowCanonicals", c.AlwaysFollowCanonicals, false);
  f("crawlHreflang", c.CrawlHreflang, false);
  f("crawlPagination", c.CrawlPagination, false);
  f("paginationPriority", c.PaginationPriority, false);
  f("crawlIframes", c.CrawlIframes, false);
  f("autoDiscoverSitemaps", c.AutoDiscoverSitemaps, false);
  f("crawlImages", c.CrawlImages, false);
  f("checkExternalImages", c.CheckExternalImages, false);
  f("extractSrcset", c.ExtractSrcset, false);
  f("maxPages", c.MaxPages, false);
  f("maxDepth", c.MaxDepth, false);
  f("maxRedirectHops", c.MaxRedirectHops, false);
  f("maxURLLength", c.MaxURLLength, false);
  f("maxQueryParams", c.MaxQueryParams, false);
  f("maxPerHost", c.MaxPerHost, false);
  f("crawlSpeedMs", c.CrawlSpeedMs, false);
  f("maxQueueInMemory", c.MaxQueueInMemory, false);
  f("respectRobots", c.RespectRobots, false);
  f("userAgent", c.UserAgent, false);
  f("customHeaders", c.CustomHeaders, false);
  f("basicAuthUser", c.BasicAuthUser, false);
  f("basicAuthPassword", c.BasicAuthPassword, false);
  f("includeRegex", c.IncludeRegex, false);
  f("excludeRegex", c.ExcludeRegex, false);
  f("ignoreQueryParams", c.IgnoreQueryParams, false);
  f("extractTitle", c.ExtractTitle, false);
  f("extractDescription", c.ExtractDescription, false);
  f("extractH1", c.ExtractH1, false);
  f("extractH2", c.ExtractH2, false);
  f("extractWordCount", c.ExtractWordCount, false);
  f("extractTextRatio", c.ExtractTextRatio, false);
  f("computeBodyHash", c.ComputeBodyHash, false);
  f("evaluateIndexability", c.EvaluateIndexability, false);
  f("titleMinLength", c.TitleMinLength, false);
  f("titleMaxLength", c.TitleMaxLength, false);
  f("h1MaxLength", c.H1MaxLength, false);
  f("imageAltMaxLength", c.ImageAltMaxLength, false);
  f("imageMaxSizeBytes", c.ImageMaxSizeBytes, false);
  f("lowWordCountThreshold", c.LowWordCountThreshold, false);
  f("renderJS", c.RenderJS, false);
  f("timeoutSec", c.TimeoutSec, false);
  f("maxRenderConcurrency", c.MaxRenderConcurrency, false);
  f("defaultViewport", c.DefaultViewport, false);
  f("captureScreenshots", c.CaptureScreenshots, false);
  f("customExtractors", c.CustomExtractors, false);
  f("computePageRank", c.ComputePageRank, false);
  f("crawlAMP", c.CrawlAMP, true);
  f("crawlMobileAlternate", c.CrawlMobileAlternate, true);
  f("crawlMetaRefresh", c.CrawlMetaRefresh, true);
  f("customSitemaps", c.CustomSitemaps, true);
  f("crawlCSS", c.CrawlCSS, true);
  f("crawlJS", c.CrawlJS, true);
  f("crawlMedia", c.CrawlMedia, true);
  f("crawlSWF", c.CrawlSWF, true);
  f("crawlStoreGranularity", c.CrawlStoreGranularity, true);
  f("limitCrawlPerSubdomain", c.LimitCrawlPerSubdomain, true);
  f("limitCrawlPathRegex", c.LimitCrawlPathRegex, true);
  f("persistCookies", c.PersistCookies, true);
  f("formLoginAutomation", c.FormLoginAutomation, true);
  f("authenticationProfiles", c.AuthenticationProfiles, true);
  f("urlRewritingRules", c.URLRewritingRules, true);
  f("customCdNDomainsInternal", c.CustomCDNDomainsInternal, true);  // Spelled so on purpose.
  f("extractMetaKeywords", c.ExtractMetaKeywords, true);
  f("computeReadability", c.ComputeReadability, true);
  f("extractMicrodataRDFa", c.ExtractMicrodataRDFa, true);
  f("validateRichResults", c.ValidateRichResults, true);
  f("titlePixelWidthLimit", c.TitlePixelWidthLimit, true);
  f("soft404PhraseDetection", c.Soft404PhraseDetection, true);
  f("contentAreaExclusion", c.ContentAreaExclusion, true);
  f("nearDuplicateDetection", c.NearDuplicateDetection, true);
  f("vectorEmbeddingsAI", c.VectorEmbeddingsAI, true);
  f("spellingGrammarCheck", c.SpellingGrammarCheck, true);
  f("consoleErrorLogging", c.ConsoleErrorLogging, true);
  f("flattenShadowDOM", c.FlattenShadowDOM, true);
  f("sourceCodeSearchQuery", c.SourceCodeSearchQuery, true);
  f("linkLocationTagging", c.LinkLocationTagging, true);
  f("javascriptSnippetExec", c.JavaScriptSnippetExec, true);
  f("ga4IntegrationEnabled", c.GA4IntegrationEnabled, true);
  f("gscIntegrationEnabled", c.GSCIntegrationEnabled, true);
  f("lighthouseCWVAPIEnabled", c.LighthouseCWVAPIEnabled, true);
  f("backlinkIntelligenceAPI", c.BacklinkIntelligenceAPI, true);
  f("aiLLMIntegration", c.AILLMIntegration, true);
  f("customURLSegments", c.CustomURLSegments, true);
  f("w3cHTMLValidation", c.W3CHTMLValidation, true);
  f("carbonFootprintCalc", c.CarbonFootprintCalc, true);
}

// The record with every field at its zero value (false, 0, empty, null):
// what a JSON object without any keys decodes to.
CrawlConfig ZeroConfig();

// The JSON object, keys in record order.
Json ConfigToJson(const CrawlConfig& config);

// Decodes the keys present in `j` over `config`; absent keys keep their
// current values. Keys that name no setting are collected into `unknownKeys`
// when given and otherwise ignored. A value of the wrong type is an error
// that names its key; `config` is then left unchanged.
Error DecodeConfigOver(const Json& j, CrawlConfig& config, std::vector<std::string>* unknownKeys = nullptr);

// Decodes a whole record: absent keys give zero values, not defaults.
Result<CrawlConfig> ConfigFromJson(const Json& j);

// nlohmann hooks (from_json decodes a whole record and throws on bad types).
void to_json(Json& j, const CrawlConfig& c);
void from_json(const Json& j, CrawlConfig& c);

// The configuration as stored in files that other people may read (the crawl
// catalog): the Basic-auth user and password are emptied and the custom
// headers keep their names alone ("X-Token:"), one a line. The values live
// in the session's protected store (storage/session_secrets.h).
Json RedactedConfigJson(const CrawlConfig& config);

// Repairs the six range-checked fields; everything else is kept as received.
void ClampConfig(CrawlConfig& config);

// Refuses what clamping would silently change, and patterns that do not
// compile, naming the setting by its JSON key and the valid range in words
// ("maxPages must be a whole number from 1 up", "includeRegex \"(a\" does not
// compile: missing ): ("). For input that must not be coerced: the command
// line's settings and the settings form.
Error ValidateConfig(const CrawlConfig& config);

// The current crawl configuration: a consistent snapshot that never changes
// under the reader.
std::shared_ptr<const CrawlConfig> CurrentConfig();

// Replaces the current crawl configuration whole.
void SetCurrentConfig(CrawlConfig config);

// Changes some fields of the current configuration atomically with respect
// to other replacements.
template <typename F>
void UpdateCurrentConfig(F&& change);

namespace internal {
std::shared_ptr<const CrawlConfig> CompareAndSetConfig(const std::shared_ptr<const CrawlConfig>& expected,
                                                       CrawlConfig next);
}  // namespace internal

template <typename F>
void UpdateCurrentConfig(F&& change) {
  for (;;) {
    std::shared_ptr<const CrawlConfig> seen = CurrentConfig();
    CrawlConfig next = *seen;
    change(next);
    if (internal::CompareAndSetConfig(seen, std::move(next)) == seen) return;
  }
}

}  // namespace brightwren::project
