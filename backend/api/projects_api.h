#pragma once

// The projects service: the current project and starting a new one. Saving,
// opening, history and comparison join it as they are built.

#include <cstdint>
#include <memory>
#include <string>

#include "backend/error.h"
#include "backend/json.h"
#include "backend/platform/events.h"

namespace brightwren::api {

struct ProjectStatusResponse {
  std::string Name;
  std::string FilePath;
  bool IsDirty = false;
  int64_t TotalPages = 0;
};

void to_json(Json& j, const ProjectStatusResponse& r);

class ProjectsAPI {
 public:
  void SetContext(std::shared_ptr<platform::EventSink> sink) { sink_ = std::move(sink); }

  // Name, file and dirty flag of the current project, and the pages with a
  // response in the current database (0 when none can be counted).
  ProjectStatusResponse GetCurrentProject() const;

  // Returns to the default database, empties it and starts a fresh project
  // with the current settings, then emits "config:loaded". When the default
  // database cannot be reopened, the crawl's own file stays current and
  // untouched, the project is kept, and the error is returned.
  Result<bool> NewProject();

 private:
  std::shared_ptr<platform::EventSink> sink_;
};

}  // namespace brightwren::api
