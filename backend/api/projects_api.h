#pragma once

// The projects service: the current project, starting a new one, the crawl
// history (list, load, rename, delete, storage figures), project files and
// the comparison of two crawls.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/error.h"
#include "backend/json.h"
#include "backend/platform/shell.h"
#include "backend/project/compare.h"
#include "backend/storage/catalog.h"

namespace brightwren::api {

struct ProjectStatusResponse {
  std::string Name;
  std::string FilePath;
  bool IsDirty = false;
  int64_t TotalPages = 0;
};

void to_json(Json& j, const ProjectStatusResponse& r);

// What the stored crawls take up.
struct StorageTelemetry {
  int64_t TotalCrawls = 0;
  int64_t TotalProjects = 0;  // Distinct sites: start-URL hosts, or names when there is no host.
  int64_t TotalSizeBytes = 0;
  uint64_t FreeSpaceBytes = 0;  // 0 when unknown.
};

void to_json(Json& j, const StorageTelemetry& t);

// Refusals while a crawl runs: the crawl owns the current database.
inline constexpr const char* kBusyOpen = "cannot open a project while a crawl is running";
inline constexpr const char* kBusyLoad = "cannot load a past crawl while a crawl is running";
inline constexpr const char* kBusyNew = "cannot start a new project while a crawl is running";

class ProjectsAPI {
 public:
  // Events and dialogs go through `shell`; without one the dialog services
  // fail with "application context not initialized".
  void SetContext(std::shared_ptr<platform::Shell> shell) { shell_ = std::move(shell); }

  // Name, file and dirty flag of the current project, and the pages with a
  // response in the current database (0 when none can be counted).
  ProjectStatusResponse GetCurrentProject() const;

  // Returns to the default database, empties it and starts a fresh project
  // with the current settings, then emits "config:loaded". When the default
  // database cannot be reopened, the crawl's own file stays current and
  // untouched, the project is kept, and the error is returned. Refused while
  // a crawl runs.
  Result<bool> NewProject();

  // ---- Project files ----

  // Saves to the project's own file; a project without one asks for a path
  // as SaveProjectAs does. Answers the written path ("" when cancelled).
  Result<std::string> SaveProject();
  // Asks for a path and saves there; answers the path as the dialog gave it
  // ("" when cancelled), even when ".brightwren" was appended to it.
  Result<std::string> SaveProjectAs();
  // Asks for an archive and opens it as the current project, then emits
  // "config:loaded"; answers its manifest, or null when cancelled. Refused
  // while a crawl runs.
  Result<Json> OpenProject();

  // ---- History ----

  // The catalogued crawls, newest first, sizes refreshed from their files.
  std::vector<storage::CrawlSessionEntry> GetCrawlHistory();
  // A warning for the user about the list of crawls: that it could not be
  // read, was kept aside and its crawls listed again from their databases;
  // empty when it was read as it was.
  std::string GetCatalogNotice();
  // Makes a stored session's database, settings (decoded over the current
  // ones) and name current, and its id the active session; emits
  // "config:loaded". Refused while a crawl runs, and when the session's file
  // is missing or is not a crawl database.
  Result<storage::CrawlSessionEntry> LoadHistoricalCrawl(const std::string& id);
  // Removes a session and its files. When it is the active session (or its
  // file is the current database), the current crawl is cleared first, so
  // no connection is left on the files being removed. False for an unknown
  // id; an error for a session running in another process.
  Result<bool> DeleteHistoricalCrawl(const std::string& id);
  // Renames a session (names are kept as given); the current project too when
  // it is the active session. False for an unknown id.
  bool RenameHistoricalCrawl(const std::string& id, const std::string& name);
  // Renames the current project, and the active session when there is one.
  bool RenameCurrentCrawl(const std::string& name);
  StorageTelemetry GetStorageTelemetry();
  // The open-file dialog for a project or a crawl database; "" when cancelled.
  Result<std::string> SelectCrawlFile();

  // ---- Comparison ----

  // Each source is "__active__" (or "") for the current database, a path
  // ending in ".brightwren" for a project archive, or a crawl database file;
  // an empty label takes the source's own.
  Result<project::DiffSummary> CompareCrawls(const std::string& baseline, const std::string& current,
                                             const std::string& baselineLabel, const std::string& currentLabel);
  // Asks for a project archive and compares it, as the baseline, with the
  // current crawl: the summary, or null when the dialog was cancelled.
  Result<Json> CompareSnapshot();

 private:
  std::shared_ptr<platform::Shell> shell_;
};

}  // namespace brightwren::api
