/*
 * Keeps the process-wide current project behind one mutex, creating a fresh project on first use,
 * and converts manifests to and from JSON. Replacing the project only swaps the shared pointer, so
 * holders of an earlier pointer keep working on that project. LockProjectMutex with
 * ReplaceCurrentProjectLocked lets a caller hold the mutex across a longer operation.
 */
#include "backend/project/project.h"

#include <mutex>
#include <utility>

namespace brightwren::project {

namespace {

struct Current {
  std::mutex mu;  // The project mutex: serialises replacing the project below.
  std::shared_ptr<Project> project;
};

Current& current() {
  static Current* c = new Current;  // Lives until the process exits.
  return *c;
}

// Each timestamp reads the clock separately, so UpdatedAt may trail CreatedAt slightly.
std::shared_ptr<Project> freshProject() {
  auto p = std::make_shared<Project>();
  p->Manifest.Version = kManifestVersion;
  p->Manifest.Name = kUntitledProject;
  p->Manifest.CreatedAt = std::chrono::system_clock::now();
  p->Manifest.UpdatedAt = std::chrono::system_clock::now();
  p->Manifest.Mode = "spider";
  p->Manifest.Config = *CurrentConfig();
  return p;
}

// An absent or null key gives the zero time point; a non-string value throws from get, and
// unparsable text throws naming the key.
platform::TimePoint readTime(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  std::optional<platform::TimePoint> t = platform::ParseRFC3339(it->get<std::string>());
  if (!t) throw Json::type_error::create(302, std::string("invalid timestamp for \"") + key + "\"", &j);
  return *t;
}

}  // namespace

void to_json(Json& j, const ProjectManifest& m) {
  j = Json{{"version", m.Version},
           {"name", m.Name},
           {"createdAt", platform::FormatRFC3339(m.CreatedAt)},
           {"updatedAt", platform::FormatRFC3339(m.UpdatedAt)},
           {"seedUrl", m.SeedURL},
           {"mode", m.Mode},
           {"config", ConfigToJson(m.Config)},
           {"totalPages", m.TotalPages}};
}

// Decoding into a local and assigning at the end leaves `m` unchanged when any read throws;
// starting Config from ZeroConfig makes absent config keys zero values.
void from_json(const Json& j, ProjectManifest& m) {
  ProjectManifest out;
  out.Config = ZeroConfig();
  ReadField(j, "version", out.Version);
  ReadField(j, "name", out.Name);
  out.CreatedAt = readTime(j, "createdAt");
  out.UpdatedAt = readTime(j, "updatedAt");
  ReadField(j, "seedUrl", out.SeedURL);
  ReadField(j, "mode", out.Mode);
  ReadField(j, "config", out.Config);
  ReadField(j, "totalPages", out.TotalPages);
  m = std::move(out);
}

Json ProjectToJson(const Project& p) {
  std::shared_lock lock(p.mu);
  return Json{{"manifest", p.Manifest}, {"filePath", p.FilePath}, {"isDirty", p.IsDirty}};
}

std::shared_ptr<Project> CurrentProject() {
  Current& c = current();
  std::scoped_lock lock(c.mu);
  if (!c.project) c.project = freshProject();
  return c.project;
}

void ReplaceCurrentProject(std::shared_ptr<Project> project) {
  Current& c = current();
  std::scoped_lock lock(c.mu);
  c.project = std::move(project);
}

// The mutex is not recursive: while holding this lock, calling CurrentProject,
// ReplaceCurrentProject or ResetToDefault would deadlock.
std::unique_lock<std::mutex> LockProjectMutex() { return std::unique_lock(current().mu); }

// Takes no lock itself; the caller must hold LockProjectMutex().
void ReplaceCurrentProjectLocked(std::shared_ptr<Project> project) { current().project = std::move(project); }

void ResetToDefault() {
  Current& c = current();
  std::scoped_lock lock(c.mu);
  c.project = freshProject();
}

}  // namespace brightwren::project
