/*
 * Implements the settings service by passing each call on to the project configuration or
 * telemetry functions; it keeps no state of its own.
 */
#include "backend/api/settings_api.h"

#include "backend/telemetry/logger.h"

namespace brightwren::api {

project::CrawlConfig SettingsAPI::GetConfig() const { return *project::CurrentConfig(); }

bool SettingsAPI::SaveConfig(project::CrawlConfig config) {
  // Clamping comes before the store, so out-of-range values never reach the current configuration.
  project::ClampConfig(config);
  project::SetCurrentConfig(std::move(config));
  return true;
}

Result<bool> SettingsAPI::ValidateConfig(const project::CrawlConfig& config) const {
  // The Error tests true when it holds a problem; that problem becomes the Result, and otherwise
  // the configuration counts as valid.
  if (Error err = project::ValidateConfig(config)) return err;
  return true;
}

telemetry::SystemMetrics SettingsAPI::GetSystemMetrics() const { return telemetry::GetSystemMetrics(); }

telemetry::SystemMetrics SettingsAPI::TriggerGC() { return telemetry::FreeSystemMemory(); }

Result<std::string> SettingsAPI::DumpHeapProfile() { return telemetry::DumpHeapProfile(); }

std::string SettingsAPI::GetLogFilePath() const { return telemetry::GetLogger().GetFilePath(); }

std::vector<telemetry::URLTrace> SettingsAPI::GetRecentTraces() const {
  return telemetry::Traces().GetRecentTraces();
}

}  // namespace brightwren::api
