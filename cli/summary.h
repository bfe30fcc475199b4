#pragma once

// What the command line prints after a crawl and for a stored one: the
// outcome, then every issue count in the groups the workspace's issue dock
// uses, as a readable table or as JSON; and the --fail-on keys checked
// against those counts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/error.h"
#include "backend/json.h"
#include "backend/storage/issue_counts.h"

namespace brightwren::cli {

// One counted issue: the key --fail-on takes, its label and its count. A
// pending row has no count yet: it needs the post-crawl analysis, which a
// stopped crawl has not had.
struct IssueRow {
  std::string_view Key;
  std::string_view Label;
  int64_t Count = 0;
  bool Pending = false;
};

// Shown instead of the count of a pending row.
inline constexpr std::string_view kPendingNote =
    "the link analysis runs when the crawl completes; resume it to finish";

struct IssueGroup {
  std::string_view Name;
  std::vector<IssueRow> Rows;
};

// The counted issues in the groups, order and labels of the issue
// definitions: response codes first, then the issue dock's groups. Every
// group is present.
std::vector<IssueGroup> GroupIssueCounts(const storage::IssueCounts& counts);

// Marks pending the rows whose counts come from the post-crawl analysis
// (inlinks, hreflang validation, the image summary), for a crawl that has not
// completed: before it, every fetched page counts as an orphan.
void MarkAnalysisPending(std::vector<IssueGroup>& groups);

// Every key GroupIssueCounts uses, in display order.
std::vector<std::string_view> IssueKeys();

// Splits "a,b" (spaces allowed) into keys; an unknown key is an error that
// names it.
Result<std::vector<std::string>> ParseFailOnKeys(const std::vector<std::string>& values);

// The keys among `keys` whose count is above zero (a pending row has none).
std::vector<std::string> FailedKeys(const std::vector<IssueGroup>& groups, const std::vector<std::string>& keys);

// The outcome of a crawl or the description of a stored one.
struct Summary {
  std::string Status;  // A result word ("Complete", "Stopped") or the catalogued status.
  std::string SessionID;  // Empty for a bare database file.
  std::string StartURL;
  std::string Database;
  int64_t Pages = 0;
  std::optional<double> Seconds;  // The run's wall-clock time; none for a report.
  std::string ResumeCommand;      // Set when the crawl can be resumed.
  std::vector<IssueGroup> Groups;
  std::vector<std::string> FailOn;  // The --fail-on keys, if any.
};

Json SummaryToJson(const Summary& s);
std::string SummaryToTable(const Summary& s);

// "3.4 s", "2 min 05 s", "1 h 02 min".
std::string FormatDuration(double seconds);

}  // namespace brightwren::cli
