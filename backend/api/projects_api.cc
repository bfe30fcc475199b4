#include "backend/api/projects_api.h"

#include <shared_mutex>

#include "backend/orchestrator/active_session.h"
#include "backend/project/config.h"
#include "backend/project/project.h"
#include "backend/storage/database.h"

namespace brightwren::api {

void to_json(Json& j, const ProjectStatusResponse& r) {
  j = Json{{"name", r.Name}, {"filePath", r.FilePath}, {"isDirty", r.IsDirty}, {"totalPages", r.TotalPages}};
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
  if (Error err = storage::ResetAndClearDefaultDatabase()) return Wrap(err, "failed starting a new project");
  project::ResetToDefault();
  orchestrator::SetActiveSessionID("");
  if (sink_) sink_->Emit("config:loaded", project::ConfigToJson(*project::CurrentConfig()));
  return true;
}

}  // namespace brightwren::api
