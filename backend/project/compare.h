#pragma once

// Comparing two crawls: the pages added and removed between a baseline and a
// current crawl, and the pages whose status code or title changed. Each side
// is a crawl source: the current database ("__active__" or ""), a project
// archive (a path ending in ".brightwren", in any case) or a crawl database
// file. Both sides are read in URL order and merged, so memory stays flat
// however large the crawls are; the lists come sorted by URL.

#include <cstdint>
#include <string>
#include <vector>

#include "backend/error.h"
#include "backend/json.h"

namespace brightwren::project {

inline constexpr const char* kActiveSource = "__active__";
inline constexpr const char* kActiveWorkspaceLabel = "Active Workspace";

struct PageStatusDiff {
  std::string URL;
  int64_t OldStatus = 0;
  int64_t NewStatus = 0;
  bool operator==(const PageStatusDiff&) const = default;
};

struct PageMetadataDiff {
  std::string URL;
  std::string OldValue;
  std::string NewValue;
  bool operator==(const PageMetadataDiff&) const = default;
};

struct DiffSummary {
  std::string BaselineProject;
  std::string CurrentProject;
  int64_t TotalBaseline = 0;
  int64_t TotalCurrent = 0;
  std::vector<std::string> AddedPages;
  std::vector<std::string> RemovedPages;
  std::vector<PageStatusDiff> StatusChanges;
  std::vector<PageMetadataDiff> TitleChanges;
};

void to_json(Json& j, const PageStatusDiff& d);
void to_json(Json& j, const PageMetadataDiff& d);
void to_json(Json& j, const DiffSummary& s);

// Compares the pages with a response (status code not 0) of two sources.
// An empty label is replaced by the source's own: the current project's name
// ("Active Workspace" when it has none), the archive manifest's name, or the
// file name without its extension. Foreign files are opened read-only and
// defensively and must be crawl databases. URLs are compared exactly as
// stored.
Result<DiffSummary> CompareTwoCrawls(const std::string& baseline, const std::string& current,
                                     const std::string& baselineLabel, const std::string& currentLabel);

// The archive as the baseline against the current database, labelled with the
// current project's name.
Result<DiffSummary> CompareSnapshot(const std::string& archivePath);

// True when `source` names a project archive.
bool IsProjectArchivePath(const std::string& source);

}  // namespace brightwren::project
