#pragma once

// The current project and the manifest that describes a project archive.

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "backend/json.h"
#include "backend/platform/clock.h"
#include "backend/project/config.h"

namespace brightwren::project {

inline constexpr const char* kManifestVersion = "1.0.0";
inline constexpr const char* kUntitledProject = "Untitled Project";

// Written as manifest.json into archives. Timestamps are RFC 3339 text in
// local time.
struct ProjectManifest {
  std::string Version;
  std::string Name;
  platform::TimePoint CreatedAt{};
  platform::TimePoint UpdatedAt{};
  std::string SeedURL;
  std::string Mode;
  CrawlConfig Config;
  int64_t TotalPages = 0;

  bool operator==(const ProjectManifest&) const = default;
};

void to_json(Json& j, const ProjectManifest& m);
// Absent keys give zero values; a bad timestamp or value throws.
void from_json(const Json& j, ProjectManifest& m);

// The current project. Shared by reference between the services; whoever
// reads or writes Manifest, FilePath or IsDirty holds `mu` (shared to read).
struct Project {
  mutable std::shared_mutex mu;  // Guards the three fields below.
  ProjectManifest Manifest;
  std::string FilePath;  // The archive or session database; empty for a fresh project.
  bool IsDirty = false;  // Cleared by every operation that touches it; nothing sets it.
};

// {"manifest", "filePath", "isDirty"}, read under the project's lock.
Json ProjectToJson(const Project& p);

// The current project; never null once the program has initialised (the
// first call creates a fresh one).
std::shared_ptr<Project> CurrentProject();

// Makes `project` the current project.
void ReplaceCurrentProject(std::shared_ptr<Project> project);

// The project mutex, which serialises replacing the current project: held by
// an open from start to end so that a reset and an open never interleave.
std::unique_lock<std::mutex> LockProjectMutex();
// ReplaceCurrentProject for a caller that holds LockProjectMutex().
void ReplaceCurrentProjectLocked(std::shared_ptr<Project> project);

// Replaces the current project with a fresh "Untitled Project" whose
// configuration is a copy of the current crawl configuration.
void ResetToDefault();

}  // namespace brightwren::project
