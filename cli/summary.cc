#include "cli/summary.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace brightwren::cli {

namespace {

using storage::IssueCounts;

struct RowSpec {
  std::string_view key;
  std::string_view label;
  int64_t (*count)(const IssueCounts&);
};

struct GroupSpec {
  std::string_view name;
  std::vector<RowSpec> rows;
};

template <int64_t IssueCounts::*Field>
int64_t field(const IssueCounts& c) {
  return c.*Field;
}

int64_t status2xx(const IssueCounts& c) { return c.Status2xxIndexable + c.Status2xxNonIndexable; }

// The issue dock's groups and labels, with the internal response codes and
// two counts the dock leaves to the category tabs (external broken links and
// body-hash duplicates) added where they belong.
const std::vector<GroupSpec>& groupSpecs() {
  static const std::vector<GroupSpec> kGroups = {
      {"Response Codes",
       {{"status_2xx", "2xx Success", status2xx},
        {"status_3xx", "3xx Redirects", field<&IssueCounts::Status3xx>},
        {"status_4xx_5xx", "Errors 4xx/5xx", field<&IssueCounts::Status4xx5xx>},
        {"external_broken", "External: Broken Link", field<&IssueCounts::ExternalBroken>}}},
      {"Titles & Snippets",
       {{"title_missing", "Titles: Missing", field<&IssueCounts::TitleMissing>},
        {"title_duplicate", "Titles: Duplicate", field<&IssueCounts::TitleDuplicate>},
        {"title_over60", "Titles: Over 60 Chars", field<&IssueCounts::TitleOver60>},
        {"title_under30", "Titles: Under 30 Chars", field<&IssueCounts::TitleUnder30>},
        {"desc_missing", "Description: Missing", field<&IssueCounts::DescMissing>},
        {"desc_over160", "Description: Over 160 Chars", field<&IssueCounts::DescOver160>}}},
      {"Headings & Content",
       {{"h1_missing", "H1: Missing", field<&IssueCounts::H1Missing>},
        {"h1_duplicate", "H1: Duplicate", field<&IssueCounts::H1Duplicate>},
        {"h1_multiple", "H1: Multiple", field<&IssueCounts::H1Multiple>},
        {"h2_missing", "H2: Missing", field<&IssueCounts::H2Missing>},
        {"body_hash_duplicate", "Exact Body Hash Duplicates", field<&IssueCounts::BodyHashDuplicate>}}},
      {"Indexability & Directives",
       {{"canonicalized", "Canonicalised", field<&IssueCounts::Canonicalized>},
        {"noindex", "Noindex", field<&IssueCounts::Noindex>},
        {"blocked_robots", "Blocked by robots.txt", field<&IssueCounts::BlockedRobots>}}},
      {"Redirects & Canonicals",
       {{"redirect_chain", "Redirect Chains (> 1 Hop)", field<&IssueCounts::RedirectChain>},
        {"redirect_loop", "Redirect Loops", field<&IssueCounts::RedirectLoop>},
        {"canonical_redirect", "Canonical to Redirect", field<&IssueCounts::CanonicalRedirect>},
        {"canonical_broken", "Canonical to Broken (4xx)", field<&IssueCounts::CanonicalBroken>},
        {"canonical_loop", "Canonical Loops", field<&IssueCounts::CanonicalLoop>}}},
      {"Sitemaps", {{"sitemap_non_indexable", "Sitemaps: Non-Indexable", field<&IssueCounts::SitemapNonIndexable>}}},
      {"Images & Media",
       {{"image_missing_alt", "Images: Missing Alt Text", field<&IssueCounts::ImageMissingAlt>},
        {"image_alt_over100", "Images: Alt Over 100 Chars", field<&IssueCounts::ImageAltOver100>},
        {"image_broken", "Images: Broken (4xx/5xx)", field<&IssueCounts::ImageBroken>},
        {"image_over100kb", "Images: Size Over 100 KB", field<&IssueCounts::ImageOver100KB>}}},
      {"Hreflang & International",
       {{"hreflang_missing_self", "Hreflang: Missing Self-Reference", field<&IssueCounts::HreflangMissingSelfRef>},
        {"hreflang_non_reciprocal", "Hreflang: Non-Reciprocal", field<&IssueCounts::HreflangNonReciprocal>},
        {"hreflang_invalid_lang", "Hreflang: Invalid Language Code", field<&IssueCounts::HreflangInvalidLang>},
        {"hreflang_target_broken", "Hreflang: Target Broken", field<&IssueCounts::HreflangTargetBroken>}}},
      {"Structured Data",
       {{"schema_invalid_json", "Schema: Invalid JSON Syntax", field<&IssueCounts::SchemaInvalidJSON>},
        {"schema_missing_type", "Schema: Missing @type", field<&IssueCounts::SchemaMissingType>}}},
      {"Site Architecture", {{"orphans", "Orphan Pages", field<&IssueCounts::Orphans>}}},
  };
  return kGroups;
}

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

std::vector<IssueGroup> GroupIssueCounts(const IssueCounts& counts) {
  std::vector<IssueGroup> groups;
  for (const GroupSpec& spec : groupSpecs()) {
    IssueGroup& g = groups.emplace_back(IssueGroup{spec.name, {}});
    for (const RowSpec& row : spec.rows) g.Rows.push_back({row.key, row.label, row.count(counts)});
  }
  return groups;
}

std::vector<std::string_view> IssueKeys() {
  std::vector<std::string_view> keys;
  for (const GroupSpec& spec : groupSpecs())
    for (const RowSpec& row : spec.rows) keys.push_back(row.key);
  return keys;
}

Result<std::vector<std::string>> ParseFailOnKeys(const std::vector<std::string>& values) {
  const std::vector<std::string_view> known = IssueKeys();
  std::vector<std::string> keys;
  for (const std::string& value : values) {
    size_t start = 0;
    while (start <= value.size()) {
      size_t comma = std::min(value.find(',', start), value.size());
      std::string key = trim(std::string_view(value).substr(start, comma - start));
      start = comma + 1;
      if (key.empty()) continue;
      if (std::find(known.begin(), known.end(), key) == known.end())
        return Errorf("--fail-on: unknown issue key \"{}\" (the keys are listed by \"brightwren report\")", key);
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
    }
  }
  if (keys.empty()) return Error("--fail-on: no issue key given");
  return keys;
}

std::vector<std::string> FailedKeys(const std::vector<IssueGroup>& groups, const std::vector<std::string>& keys) {
  std::vector<std::string> failed;
  for (const IssueGroup& g : groups)
    for (const IssueRow& row : g.Rows)
      if (row.Count > 0 && std::find(keys.begin(), keys.end(), row.Key) != keys.end()) failed.emplace_back(row.Key);
  return failed;
}

Json SummaryToJson(const Summary& s) {
  Json j = Json::object();
  j["status"] = s.Status;
  j["sessionId"] = s.SessionID;
  j["startUrl"] = s.StartURL;
  j["database"] = s.Database;
  j["pages"] = s.Pages;
  if (s.Seconds) j["seconds"] = std::round(*s.Seconds * 10) / 10;
  if (!s.ResumeCommand.empty()) j["resumeCommand"] = s.ResumeCommand;
  Json counts = Json::object();
  Json groups = Json::array();
  for (const IssueGroup& g : s.Groups) {
    Json issues = Json::array();
    for (const IssueRow& row : g.Rows) {
      issues.push_back(Json{{"key", row.Key}, {"label", row.Label}, {"count", row.Count}});
      counts[std::string(row.Key)] = row.Count;
    }
    groups.push_back(Json{{"name", g.Name}, {"issues", std::move(issues)}});
  }
  j["counts"] = std::move(counts);
  j["groups"] = std::move(groups);
  if (!s.FailOn.empty()) j["failOn"] = Json{{"keys", s.FailOn}, {"failed", FailedKeys(s.Groups, s.FailOn)}};
  return j;
}

std::string SummaryToTable(const Summary& s) {
  std::string out;
  std::string outcome = s.Status + ", " + std::to_string(s.Pages) + (s.Pages == 1 ? " page" : " pages");
  if (s.Seconds) outcome += " in " + FormatDuration(*s.Seconds);
  out += fmt::format("{:<10}{}\n", "Status", outcome);
  if (!s.StartURL.empty()) out += fmt::format("{:<10}{}\n", "Start URL", s.StartURL);
  if (!s.SessionID.empty()) out += fmt::format("{:<10}{}\n", "Session", s.SessionID);
  if (!s.Database.empty()) out += fmt::format("{:<10}{}\n", "Database", s.Database);
  for (const IssueGroup& g : s.Groups) {
    out += fmt::format("\n{}\n", g.Name);
    for (const IssueRow& row : g.Rows) out += fmt::format("  {:<36}{:>8}  {}\n", row.Label, row.Count, row.Key);
  }
  if (!s.FailOn.empty()) {
    std::vector<std::string> failed = FailedKeys(s.Groups, s.FailOn);
    out += failed.empty() ? fmt::format("\nNo issue of --fail-on {} was found.\n", fmt::join(s.FailOn, ","))
                          : fmt::format("\nFailed: {} found.\n", fmt::join(failed, ", "));
  }
  return out;
}

std::string FormatDuration(double seconds) {
  if (seconds < 60) return fmt::format("{:.1f} s", seconds);
  auto whole = static_cast<int64_t>(seconds);
  if (whole < 3600) return fmt::format("{} min {:02} s", whole / 60, whole % 60);
  return fmt::format("{} h {:02} min", whole / 3600, whole % 3600 / 60);
}

}  // namespace brightwren::cli
