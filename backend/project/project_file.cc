/*
 * Saves the current project as an archive and opens an archive as the current project. Save holds
 * the project's exclusive lock while it checkpoints the database, refreshes the manifest and
 * packs. Load holds the project mutex throughout: it unpacks beside the work folder, verifies the
 * database, releases connections to the work folder, swaps the folder in, switches the database,
 * and only then installs the archive's settings and the new project.
 */
#include "backend/project/project_file.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "backend/platform/app_dir.h"
#include "backend/project/archive.h"
#include "backend/project/compare.h"
#include "backend/storage/crawl_file.h"
#include "backend/storage/database.h"

namespace brightwren::project {

namespace {

constexpr const char* kSwitchFailed = "failed switching to loaded project database";

}  // namespace

// A leading dot counts as the last dot, so ".brightwren" gives "" and a path ending in a separator
// also gives "".
std::string NameFromPath(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

Error Save(Project& project, const std::string& destination) {
  std::unique_lock lock(project.mu);
  std::string dest = destination.empty() ? project.FilePath : destination;
  if (dest.empty()) return Error("cannot save: no destination path provided");
  if (!IsProjectArchivePath(dest)) dest += kProjectExtension;
  // Checkpointing first puts every committed page into the database file before it is packed.
  if (Error err = storage::Checkpoint()) return Wrap(err, "failed checkpointing database");
  Result<int64_t> pages = storage::GetTotalPagesCount();
  // A failed count records 0 rather than failing the save.
  project.Manifest.TotalPages = pages.ok() ? *pages : 0;
  project.Manifest.UpdatedAt = std::chrono::system_clock::now();
  project.Manifest.Config = *CurrentConfig();
  project.Manifest.Name = NameFromPath(dest);
  // The manifest fields above stay refreshed even when packing fails; FilePath and IsDirty change
  // only on success.
  if (Error err = PackProject(storage::GetDBPath(), dest, project.Manifest)) return err;
  project.FilePath = dest;
  project.IsDirty = false;
  return {};
}

Result<std::shared_ptr<Project>> Load(const std::string& archivePath) {
  std::unique_lock lock = LockProjectMutex();
  // A pinned database belongs to a running crawl and must not be released underneath it.
  if (storage::IsCurrentDatabasePinned()) return Error("cannot open a project while a crawl is running");
  const std::filesystem::path dataDir = platform::AppDataDir();
  const std::filesystem::path work = dataDir / kWorkFolder;
  const std::filesystem::path incoming = dataDir / (std::string(kWorkFolder) + ".incoming");
  std::error_code ec;
  // Clears leftovers of an earlier failed open; the error code is not checked here.
  std::filesystem::remove_all(incoming, ec);
  auto dropIncoming = [&] { std::filesystem::remove_all(incoming, ec); };

  Result<UnpackedProject> unpacked = UnpackProject(archivePath, incoming.string());
  if (!unpacked.ok()) {
    dropIncoming();
    return unpacked.error();
  }
  // An archive is untrusted: its database must be a crawl database before it
  // replaces anything.
  if (Error err = storage::VerifyCrawlFile(unpacked->DBPath)) {
    dropIncoming();
    return Wrap(err, kSwitchFailed);
  }
  // No connection may stay on the files of the work folder being replaced.
  if (Error err = storage::ReleaseDatabaseIn(work.string())) {
    dropIncoming();
    return Wrap(err, kSwitchFailed);
  }
  std::filesystem::remove_all(work, ec);
  // rename resets `ec` on success, so the check below reflects the rename rather than the
  // removals.
  std::filesystem::rename(incoming, work, ec);
  if (ec) {
    dropIncoming();
    return Wrap(Error(ec.message()), kSwitchFailed);
  }
  const std::string dbPath = (work / kDatabaseEntry).string();
  if (Error err = storage::SwitchDatabase(dbPath, storage::OpenOptions{.defensive = true}))
    return Wrap(err, kSwitchFailed);

  // The settings are installed before the project that carries them becomes current.
  SetCurrentConfig(unpacked->Manifest.Config);
  auto opened = std::make_shared<Project>();
  opened->Manifest = std::move(unpacked->Manifest);
  opened->FilePath = archivePath;
  opened->IsDirty = false;
  // The Locked form is needed because this function already holds the project mutex.
  ReplaceCurrentProjectLocked(opened);
  return opened;
}

}  // namespace brightwren::project
