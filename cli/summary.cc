/*
 * Turns stored issue counts into the command line's crawl summary. A table pairs each issue key
 * with a function that reads its count from storage::IssueCounts. GroupIssueCounts walks the issue
 * definitions group by group and keeps only the keys that table knows, so the definitions decide
 * order, labels and grouping. MarkAnalysisPending can then blank the rows that depend on the
 * post-crawl analysis. SummaryToJson and SummaryToTable render the groups and check the --fail-on
 * keys through FailedKeys, while ParseFailOnKeys checks user keys against IssueKeys, the same list
 * the summary shows.
 */
#include "cli/summary.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "backend/issues/definitions.h"
#include "backend/text/text.h"

namespace brightwren::cli {

namespace {

using storage::IssueCounts;

// One instantiation per member pointer, so a plain function pointer in the constexpr table can
// read any single IssueCounts field.
template <int64_t IssueCounts::*Field>
int64_t field(const IssueCounts& c) {
  return c.*Field;
}

// The 2xx row adds indexable and non-indexable pages, so 3 and 4 show as 7.
int64_t status2xx(const IssueCounts& c) { return c.Status2xxIndexable + c.Status2xxNonIndexable; }

// A key and the reader of its count; the reader is a function pointer so that kCounters can stay
// constexpr.
struct Counter {
  std::string_view key;
  int64_t (*count)(const IssueCounts&);
};

// The count shown for each issue key; the summary lists the issues that have
// one, in the order, groups and labels of the issue definitions.
constexpr Counter kCounters[] = {
    {issues::kStatus2xx, status2xx},
    {issues::kStatus3xx, field<&IssueCounts::Status3xx>},
    {issues::kStatus4xx5xx, field<&IssueCounts::Status4xx5xx>},
    {issues::kExternalBroken, field<&IssueCounts::ExternalBroken>},
    {issues::kTitleMissing, field<&IssueCounts::TitleMissing>},
    {issues::kTitleDuplicate, field<&IssueCounts::TitleDuplicate>},
    {issues::kTitleOver60, field<&IssueCounts::TitleOver60>},
    {issues::kTitleUnder30, field<&IssueCounts::TitleUnder30>},
    {issues::kDescMissing, field<&IssueCounts::DescMissing>},
    {issues::kDescOver160, field<&IssueCounts::DescOver160>},
    {issues::kH1Missing, field<&IssueCounts::H1Missing>},
    {issues::kH1Duplicate, field<&IssueCounts::H1Duplicate>},
    {issues::kH1Multiple, field<&IssueCounts::H1Multiple>},
    {issues::kH2Missing, field<&IssueCounts::H2Missing>},
    {issues::kBodyHashDuplicate, field<&IssueCounts::BodyHashDuplicate>},
    {issues::kCanonicalized, field<&IssueCounts::Canonicalized>},
    {issues::kNoindex, field<&IssueCounts::Noindex>},
    {issues::kBlockedRobots, field<&IssueCounts::BlockedRobots>},
    {issues::kRedirectChain, field<&IssueCounts::RedirectChain>},
    {issues::kRedirectLoop, field<&IssueCounts::RedirectLoop>},
    {issues::kCanonicalRedirect, field<&IssueCounts::CanonicalRedirect>},
    {issues::kCanonicalBroken, field<&IssueCounts::CanonicalBroken>},
    {issues::kCanonicalLoop, field<&IssueCounts::CanonicalLoop>},
    {issues::kSitemapNonIndexable, field<&IssueCounts::SitemapNonIndexable>},
    {issues::kImageMissingAlt, field<&IssueCounts::ImageMissingAlt>},
    {issues::kImageAltOver100, field<&IssueCounts::ImageAltOver100>},
    {issues::kImageBroken, field<&IssueCounts::ImageBroken>},
    {issues::kImageOver100KB, field<&IssueCounts::ImageOver100KB>},
    {issues::kHreflangMissingSelf, field<&IssueCounts::HreflangMissingSelfRef>},
    {issues::kHreflangNonReciprocal, field<&IssueCounts::HreflangNonReciprocal>},
    {issues::kHreflangInvalidLang, field<&IssueCounts::HreflangInvalidLang>},
    {issues::kHreflangTargetBroken, field<&IssueCounts::HreflangTargetBroken>},
    {issues::kSchemaInvalidJSON, field<&IssueCounts::SchemaInvalidJSON>},
    {issues::kSchemaMissingType, field<&IssueCounts::SchemaMissingType>},
    {issues::kOrphans, field<&IssueCounts::Orphans>},
};

// The issues counted over what the post-crawl analysis computes.
constexpr std::string_view kAfterAnalysis[] = {
    issues::kOrphans,          issues::kImageMissingAlt,       issues::kImageAltOver100,
    issues::kImageBroken,      issues::kImageOver100KB,        issues::kHreflangMissingSelf,
    issues::kHreflangNonReciprocal, issues::kHreflangInvalidLang, issues::kHreflangTargetBroken,
};

// Linear search; nullptr for a definition with no counter, such as a response-time bucket, which
// GroupIssueCounts then leaves out.
const Counter* counterOf(std::string_view key) {
  for (const Counter& c : kCounters)
    if (c.key == key) return &c;
  return nullptr;
}

}  // namespace

// The outer loop follows issues::Groups() and the inner one follows Definitions(), so rows keep
// the definitions' order within each group. A definition whose Group is not in Groups() is never
// shown.
std::vector<IssueGroup> GroupIssueCounts(const IssueCounts& counts) {
  std::vector<IssueGroup> groups;
  for (std::string_view name : issues::Groups()) {
    // Added before its rows are sought, so a group with no counted issue still appears with empty
    // Rows.
    IssueGroup& g = groups.emplace_back(IssueGroup{name, {}});
    for (const issues::Definition& d : issues::Definitions())
      if (const Counter* c = counterOf(d.Key); c != nullptr && d.Group == name)
        g.Rows.push_back({d.Key, d.Label, c->count(counts)});
  }
  return groups;
}

// Zeroing the count as well as setting Pending means code that reads only Count sees no issue for
// these rows either.
void MarkAnalysisPending(std::vector<IssueGroup>& groups) {
  for (IssueGroup& g : groups)
    for (IssueRow& row : g.Rows)
      if (std::find(std::begin(kAfterAnalysis), std::end(kAfterAnalysis), row.Key) != std::end(kAfterAnalysis)) {
        row.Pending = true;
        row.Count = 0;
      }
}

// All-zero counts are enough here, since only the keys are read; the result is in the order the
// summary prints them.
std::vector<std::string_view> IssueKeys() {
  std::vector<std::string_view> keys;
  for (const IssueGroup& g : GroupIssueCounts(IssueCounts{}))
    for (const IssueRow& row : g.Rows) keys.push_back(row.Key);
  return keys;
}

// Each value may hold several keys, and repeated flags add up. The first unknown key ends parsing
// with an error, and a key given twice is kept once, at its first position.
Result<std::vector<std::string>> ParseFailOnKeys(const std::vector<std::string>& values) {
  const std::vector<std::string_view> known = IssueKeys();
  std::vector<std::string> keys;
  for (const std::string& value : values) {
    size_t start = 0;
    // The `<=` reads the piece after the last comma. For "a,b": first "a" and start=2, then find
    // gives npos, clamped to 3, giving "b" and start=4, which ends the loop. An empty value yields
    // one empty piece, which is skipped.
    while (start <= value.size()) {
      size_t comma = std::min(value.find(',', start), value.size());
      std::string key(text::TrimSpace(std::string_view(value).substr(start, comma - start)));
      start = comma + 1;
      // Empty pieces, as in "a,,b" or a trailing comma, are skipped; the error below fires only
      // when none is left.
      if (key.empty()) continue;
      if (std::find(known.begin(), known.end(), key) == known.end())
        return Errorf("--fail-on: unknown issue key \"{}\" (the keys are listed by \"brightwren report\")", key);
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
    }
  }
  if (keys.empty()) return Error("--fail-on: no issue key given");
  return keys;
}

// The result follows display order, not the order of `keys`.
std::vector<std::string> FailedKeys(const std::vector<IssueGroup>& groups, const std::vector<std::string>& keys) {
  std::vector<std::string> failed;
  for (const IssueGroup& g : groups)
    for (const IssueRow& row : g.Rows)
      if (!row.Pending && row.Count > 0 && std::find(keys.begin(), keys.end(), row.Key) != keys.end()) failed.emplace_back(row.Key);
  return failed;
}

Json SummaryToJson(const Summary& s) {
  Json j = Json::object();
  j["status"] = s.Status;
  j["sessionId"] = s.SessionID;
  j["startUrl"] = s.StartURL;
  j["database"] = s.Database;
  j["pages"] = s.Pages;
  // Rounded to a tenth: 12.34 s becomes 12.3.
  if (s.Seconds) j["seconds"] = std::round(*s.Seconds * 10) / 10;
  if (!s.ResumeCommand.empty()) j["resumeCommand"] = s.ResumeCommand;
  Json counts = Json::object();
  Json groups = Json::array();
  for (const IssueGroup& g : s.Groups) {
    Json issues = Json::array();
    for (const IssueRow& row : g.Rows) {
      // A pending row gets a null count both in its group and in the flat "counts" map, so a JSON
      // reader cannot mistake it for zero.
      if (row.Pending) {
        issues.push_back(Json{{"key", row.Key}, {"label", row.Label}, {"count", nullptr}, {"pending", kPendingNote}});
        counts[std::string(row.Key)] = nullptr;
        continue;
      }
      issues.push_back(Json{{"key", row.Key}, {"label", row.Label}, {"count", row.Count}});
      counts[std::string(row.Key)] = row.Count;
    }
    groups.push_back(Json{{"name", g.Name}, {"issues", std::move(issues)}});
  }
  j["counts"] = std::move(counts);
  j["groups"] = std::move(groups);
  // Written only when --fail-on keys were given.
  if (!s.FailOn.empty()) j["failOn"] = Json{{"keys", s.FailOn}, {"failed", FailedKeys(s.Groups, s.FailOn)}};
  return j;
}

std::string SummaryToTable(const Summary& s) {
  std::string out;
  // Singular only for exactly one page: "Stopped, 1 page" but "Stopped, 0 pages".
  std::string outcome = s.Status + ", " + std::to_string(s.Pages) + (s.Pages == 1 ? " page" : " pages");
  if (s.Seconds) outcome += " in " + FormatDuration(*s.Seconds);
  // Header labels are padded to 10 columns. Issue rows below put the label left-aligned in 36
  // columns, the count right-aligned in 8, then the key.
  out += fmt::format("{:<10}{}\n", "Status", outcome);
  if (!s.StartURL.empty()) out += fmt::format("{:<10}{}\n", "Start URL", s.StartURL);
  if (!s.SessionID.empty()) out += fmt::format("{:<10}{}\n", "Session", s.SessionID);
  if (!s.Database.empty()) out += fmt::format("{:<10}{}\n", "Database", s.Database);
  bool pending = false;
  for (const IssueGroup& g : s.Groups) {
    out += fmt::format("\n{}\n", g.Name);
    for (const IssueRow& row : g.Rows) {
      // Pending rows print the word "pending" in the count column, and the note explaining why
      // appears once after all the groups.
      pending = pending || row.Pending;
      if (row.Pending) out += fmt::format("  {:<36}{:>8}  {}\n", row.Label, "pending", row.Key);
      else out += fmt::format("  {:<36}{:>8}  {}\n", row.Label, row.Count, row.Key);
    }
  }
  if (pending) out += fmt::format("\npending: {}.\n", kPendingNote);
  if (!s.FailOn.empty()) {
    std::vector<std::string> failed = FailedKeys(s.Groups, s.FailOn);
    out += failed.empty() ? fmt::format("\nNo issue of --fail-on {} was found.\n", fmt::join(s.FailOn, ","))
                          : fmt::format("\nFailed: {} found.\n", fmt::join(failed, ", "));
  }
  return out;
}

// Under a minute keeps one decimal. Longer runs drop the fraction: 125.7 s gives whole 125, so "2
// min 05 s". From an hour on, seconds are dropped too: 3720 gives "1 h 02 min".
std::string FormatDuration(double seconds) {
  if (seconds < 60) return fmt::format("{:.1f} s", seconds);
  auto whole = static_cast<int64_t>(seconds);
  if (whole < 3600) return fmt::format("{} min {:02} s", whole / 60, whole % 60);
  return fmt::format("{} h {:02} min", whole / 3600, whole % 3600 / 60);
}

}  // namespace brightwren::cli
