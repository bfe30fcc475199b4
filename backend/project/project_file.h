#pragma once

// Saving the current project to a ".brightwren" archive and opening one as
// the current project, its database unpacked into the work folder.

#include <memory>
#include <string>

#include "backend/error.h"
#include "backend/project/project.h"

namespace brightwren::project {

inline constexpr const char* kWorkFolder = "work";

// Writes `project` and the current database to `destination` (the project's
// own FilePath when empty), ".brightwren" appended unless the path already
// ends so in any case. The project is named after the file; its page count,
// update time and settings are refreshed. Holds the project's lock
// throughout. On success FilePath is the written path and IsDirty false.
Error Save(Project& project, const std::string& destination);

// Unpacks `archivePath` and makes it the current project: its database (in
// the application-data folder's "work" folder), its settings, and a project
// whose FilePath is the archive. The archive is unpacked beside the work
// folder and checked to hold a crawl database first, so a bad archive leaves
// the open project, its database and its work folder as they were; the
// current database is released before the work folder is replaced. Refused
// while a running crawl holds the current database.
Result<std::shared_ptr<Project>> Load(const std::string& archivePath);

// The project name a file gives: its final path element without the text from
// its last dot ("C:\audits\shop.v2.brightwren" gives "shop.v2").
std::string NameFromPath(const std::string& path);

}  // namespace brightwren::project
