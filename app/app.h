#pragma once

// The application: the five services the interface calls, bound in one
// registry, and what happens when a shell starts and stops.

#include <memory>

#include "app/registry.h"
#include "backend/api/jobs_api.h"
#include "backend/api/projects_api.h"
#include "backend/api/results_api.h"
#include "backend/api/settings_api.h"
#include "backend/platform/shell.h"

namespace brightwren::app {

class App {
 public:
  // Binds App (which offers the interface nothing), JobsAPI, ResultsAPI,
  // SettingsAPI and ProjectsAPI, in that order.
  App();

  struct StartupOptions {
    // Start the renderer sidecar and wait for its health check. Its failure
    // is ignored: each render request tries to start it again.
    bool StartRenderer = true;
  };
  // Called by a shell once it can deliver events: hands the shell to the
  // services and to the crawl's progress events, then starts the renderer.
  void Startup(std::shared_ptr<platform::Shell> ctx, StartupOptions options);
  // Stops a running crawl (resumable, everything fetched written; waits at
  // most 20 s for it), then the renderer sidecar.
  void Shutdown();

  const Registry& Services() const { return registry_; }
  // For services only one way in offers (the browser mode's file listing).
  Registry& MutableServices() { return registry_; }

 private:
  std::shared_ptr<platform::Shell> ctx_;
  api::JobsAPI jobs_;
  api::ResultsAPI results_;
  api::SettingsAPI settings_;
  api::ProjectsAPI projects_;
  Registry registry_;
};

}  // namespace brightwren::app
