/*
 * Coordinates four pieces of shared state: the current project object (guarded by its own shared
 * mutex), the current database, the crawl catalog and the orchestrator's active session id.
 * Dialogs and "config:loaded" events go through the shell given to SetContext. Operations that
 * replace the database refuse to run while a crawl runs. They switch or reset the database first
 * and then update the project fields and the active id, so a failed switch leaves the project as
 * it was. The event is emitted last, with the resulting configuration.
 */
#include "backend/api/projects_api.h"

#include <mutex>
#include <set>
#include <shared_mutex>

#include "backend/crawler/url/split.h"
#include "backend/orchestrator/active_session.h"
#include "backend/orchestrator/engine.h"
#include "backend/platform/app_dir.h"
#include "backend/platform/disk.h"
#include "backend/project/config.h"
#include "backend/project/project.h"
#include "backend/project/project_file.h"
#include "backend/storage/crawl_file.h"
#include "backend/storage/database.h"

namespace brightwren::api {

namespace {

constexpr const char* kNoContext = "application context not initialized";
const platform::FileFilter kProjectFilter{"Brightwren Projects (*.brightwren)", "*.brightwren"};

// Takes the exclusive lock because it writes the manifest; the catalog is not touched here.
void renameProject(const std::string& name) {
  std::shared_ptr<project::Project> p = project::CurrentProject();
  std::unique_lock lock(p->mu);
  p->Manifest.Name = name;
}

// An entry's site: the start URL's host, lower-cased and without port, or the
// entry's name when the start URL gives none.
std::string siteKey(const storage::CrawlSessionEntry& e) {
  url::URLParts parts;
  if (!e.StartURL.empty() && url::SplitURL(e.StartURL, parts) == nullptr && !parts.host.empty()) {
    std::string host;
    url::HostName(parts.host, host);
    if (!host.empty()) return host;
  }
  return e.Name;
}

}  // namespace

void to_json(Json& j, const ProjectStatusResponse& r) {
  j = Json{{"name", r.Name}, {"filePath", r.FilePath}, {"isDirty", r.IsDirty}, {"totalPages", r.TotalPages}};
}

void to_json(Json& j, const StorageTelemetry& t) {
  j = Json{{"totalCrawls", t.TotalCrawls},
           {"totalProjects", t.TotalProjects},
           {"totalSizeBytes", t.TotalSizeBytes},
           {"freeSpaceBytes", t.FreeSpaceBytes}};
}

ProjectStatusResponse ProjectsAPI::GetCurrentProject() const {
  ProjectStatusResponse status;
  {
    std::shared_ptr<project::Project> p = project::CurrentProject();
    std::shared_lock lock(p->mu);
    status.Name = p->Manifest.Name;
    status.FilePath = p->FilePath;
    status.IsDirty = p->IsDirty;
  }
  Result<int64_t> pages = storage::GetTotalPagesCount();
  status.TotalPages = pages.ok() ? *pages : 0;
  return status;
}

Result<bool> ProjectsAPI::NewProject() {
  if (orchestrator::IsCrawlRunning()) return Error(kBusyNew);
  // The database is reset before anything else, so on failure the project and active id stay as
  // they were.
  if (Error err = storage::ResetAndClearDefaultDatabase()) return Wrap(err, "failed starting a new project");
  project::ResetToDefault();
  // With no active id, later renames and deletes no longer reach any catalogued session.
  orchestrator::SetActiveSessionID("");
  if (shell_) shell_->Emit("config:loaded", project::ConfigToJson(*project::CurrentConfig()));
  return true;
}

Result<std::string> ProjectsAPI::SaveProject() {
  std::shared_ptr<project::Project> p = project::CurrentProject();
  {
    std::shared_lock lock(p->mu);
    if (p->FilePath.empty()) {
      // The shared lock is released before delegating, so it is not held through the dialog and
      // the save.
      lock.unlock();
      return SaveProjectAs();
    }
  }
  // An empty path saves to the project's own file.
  if (Error err = project::Save(*p, "")) return err;
  std::shared_lock lock(p->mu);
  return p->FilePath;
}

Result<std::string> ProjectsAPI::SaveProjectAs() {
  if (!shell_) return Error(kNoContext);
  Result<std::string> path = shell_->SaveFileDialog(platform::DialogOptions{
      .Title = "Save Project As", .DefaultFilename = "MyCrawl.brightwren", .Filters = {kProjectFilter}});
  // A cancelled dialog is a success with an empty path; dialog errors pass through as they are.
  if (!path.ok() || path->empty()) return path;
  if (Error err = project::Save(*project::CurrentProject(), *path)) return err;
  // The dialog's path is returned, not the project's stored FilePath.
  return path;
}

Result<Json> ProjectsAPI::OpenProject() {
  if (!shell_) return Error(kNoContext);
  if (orchestrator::IsCrawlRunning()) return Error(kBusyOpen);
  Result<std::string> path =
      shell_->OpenFileDialog(platform::DialogOptions{.Title = "Open Brightwren Project", .Filters = {kProjectFilter}});
  if (!path.ok()) return path.error();
  // Cancelling yields null rather than an error.
  if (path->empty()) return Json(nullptr);
  Result<std::shared_ptr<project::Project>> opened = project::Load(*path);
  if (!opened.ok()) return opened.error();
  // The opened archive belongs to no catalogued session: renaming or deleting
  // a session must no longer touch it.
  orchestrator::SetActiveSessionID("");
  shell_->Emit("config:loaded", project::ConfigToJson(*project::CurrentConfig()));
  std::shared_lock lock((*opened)->mu);
  return Json((*opened)->Manifest);
}

std::vector<storage::CrawlSessionEntry> ProjectsAPI::GetCrawlHistory() { return storage::GetCrawlCatalog().ListCrawls(); }

std::string ProjectsAPI::GetCatalogNotice() { return storage::GetCrawlCatalog().RecoveryNotice(); }

Result<storage::CrawlSessionEntry> ProjectsAPI::LoadHistoricalCrawl(const std::string& id) {
  if (orchestrator::IsCrawlRunning()) return Error(kBusyLoad);
  Result<storage::CrawlSessionEntry> entry = storage::GetCrawlCatalog().GetSession(id);
  if (!entry.ok()) return entry.error();
  // A switch to a missing file would create an empty database in its place.
  if (Error err = storage::VerifyCrawlFile(entry->DBPath)) return Wrap(err, "failed switching database");
  if (Error err = storage::SwitchDatabase(entry->DBPath)) return Wrap(err, "failed switching database");
  if (!entry->Config.empty()) {
    // Parsed without exceptions: unparseable stored settings are skipped silently, decode errors
    // are ignored, and keys absent from the stored text keep their current values.
    Json stored = Json::parse(entry->Config, nullptr, false);
    if (!stored.is_discarded())
      project::UpdateCurrentConfig([&](project::CrawlConfig& c) { project::DecodeConfigOver(stored, c).Ignore(); });
  }
  orchestrator::SetActiveSessionID(entry->ID);
  {
    std::shared_ptr<project::Project> p = project::CurrentProject();
    std::unique_lock lock(p->mu);
    p->Manifest.Name = entry->Name;
    // The session's database path becomes the project's file, and the project is marked clean.
    p->FilePath = entry->DBPath;
    p->IsDirty = false;
  }
  if (shell_) shell_->Emit("config:loaded", project::ConfigToJson(*project::CurrentConfig()));
  return *entry;
}

Result<bool> ProjectsAPI::DeleteHistoricalCrawl(const std::string& id) {
  storage::CrawlCatalogStore& catalog = storage::GetCrawlCatalog();
  Result<storage::CrawlSessionEntry> entry = catalog.GetSession(id);
  // An unknown id answers false rather than an error.
  if (!entry.ok()) return false;
  // The current crawl lets go of the files before they are removed.
  bool active = id == orchestrator::GetActiveSessionID();
  // Either match is enough: the session is the active one, or its file is the database now open.
  if (active || (!entry->DBPath.empty() && entry->DBPath == storage::GetDBPath())) orchestrator::ClearCurrentCrawl();
  return catalog.DeleteSession(id);
}

bool ProjectsAPI::RenameHistoricalCrawl(const std::string& id, const std::string& name) {
  // The project is renamed only after the catalog accepted the new name.
  if (!storage::GetCrawlCatalog().RenameSession(id, name)) return false;
  if (id == orchestrator::GetActiveSessionID()) renameProject(name);
  return true;
}

bool ProjectsAPI::RenameCurrentCrawl(const std::string& name) {
  // The project is renamed even when the catalog rename fails; the result reports only the
  // catalog's answer.
  renameProject(name);
  std::string active = orchestrator::GetActiveSessionID();
  if (active.empty()) return true;
  return storage::GetCrawlCatalog().RenameSession(active, name);
}

StorageTelemetry ProjectsAPI::GetStorageTelemetry() {
  StorageTelemetry t;
  std::set<std::string> sites;
  // Sizes are summed and sites deduplicated through the set: crawls of example.com, example.com
  // and other.org give 3 crawls and 2 projects.
  for (const storage::CrawlSessionEntry& e : storage::GetCrawlCatalog().ListCrawls()) {
    ++t.TotalCrawls;
    t.TotalSizeBytes += e.SizeBytes;
    sites.insert(siteKey(e));
  }
  t.TotalProjects = static_cast<int64_t>(sites.size());
  // The crawls live in the application-data folder, so its volume is the one
  // that fills up.
  t.FreeSpaceBytes = platform::FreeSpaceBytes(platform::AppDataDir());
  return t;
}

Result<std::string> ProjectsAPI::SelectCrawlFile() {
  if (!shell_) return Error(kNoContext);
  // Both project archives and bare databases are offered; a cancel gives "".
  return shell_->OpenFileDialog(platform::DialogOptions{
      .Title = "Select Crawl Project or Database",
      .Filters = {{"Brightwren Projects & Databases (*.brightwren;*.db)", "*.brightwren;*.db"}}});
}

Result<project::DiffSummary> ProjectsAPI::CompareCrawls(const std::string& baseline, const std::string& current,
                                                        const std::string& baselineLabel,
                                                        const std::string& currentLabel) {
  // The source and label rules of the header are applied by CompareTwoCrawls; nothing is checked
  // here.
  return project::CompareTwoCrawls(baseline, current, baselineLabel, currentLabel);
}

Result<Json> ProjectsAPI::CompareSnapshot() {
  if (!shell_) return Error(kNoContext);
  Result<std::string> path = shell_->OpenFileDialog(platform::DialogOptions{
      .Title = "Select Crawl Project to Compare Against",
      .Filters = {{"Brightwren Projects (*.brightwren)", "*.brightwren"}}});
  if (!path.ok()) return path.error();
  if (path->empty()) return Json(nullptr);
  // The chosen archive is the baseline; the current crawl is the other side.
  Result<project::DiffSummary> diff = project::CompareSnapshot(*path);
  if (!diff.ok()) return diff.error();
  return Json(*diff);
}

}  // namespace brightwren::api
