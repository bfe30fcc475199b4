#pragma once

// The settings service: the crawl configuration and the diagnostics views.

#include <memory>
#include <string>
#include <vector>

#include "backend/error.h"
#include "backend/platform/events.h"
#include "backend/project/config.h"
#include "backend/telemetry/metrics.h"
#include "backend/telemetry/traces.h"

namespace brightwren::api {

class SettingsAPI {
 public:
  void SetContext(std::shared_ptr<platform::EventSink> sink) { sink_ = std::move(sink); }

  // A copy of the current crawl configuration.
  project::CrawlConfig GetConfig() const;
  // Clamps the ranged fields and replaces the current configuration whole;
  // always true.
  bool SaveConfig(project::CrawlConfig config);
  // True when a configuration can be used as given: its ranged fields in
  // range and its include and exclude patterns compiling; else the first
  // problem, naming the key.
  Result<bool> ValidateConfig(const project::CrawlConfig& config) const;

  telemetry::SystemMetrics GetSystemMetrics() const;
  telemetry::SystemMetrics TriggerGC();
  Result<std::string> DumpHeapProfile();
  std::string GetLogFilePath() const;
  std::vector<telemetry::URLTrace> GetRecentTraces() const;

 private:
  std::shared_ptr<platform::EventSink> sink_;  // Unused so far; set at start-up.
};

}  // namespace brightwren::api
