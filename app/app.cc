/*
 * Builds the application object. The constructor puts each interface-callable method of the four
 * API members into one registry under a service name. Startup hands every service the shell that
 * delivers events. Shutdown stops a running crawl within a bounded wait, then the renderer
 * supervisor. The registry holds plain pointers to the members, and the members are declared
 * before registry_, so the registry is destroyed first and never outlives what it calls. In the
 * serve loop, Startup follows construction and Shutdown follows Startup.
 */
#include "app/app.h"

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "backend/crawler/render/supervisor.h"
#include "backend/orchestrator/engine.h"

namespace brightwren::app {

App::App() {
  // Named first with no methods, so the registry's service list starts with App. Each later Bind
  // names its service on first use, which fixes the order JobsAPI, ResultsAPI, SettingsAPI,
  // ProjectsAPI.
  registry_.AddService("App");

  // Each binding stores the address of a member, not a copy, so calls through the registry act on
  // this App's own service objects and need the App alive.
  registry_.Bind("JobsAPI", "StartCrawl", &jobs_, &api::JobsAPI::StartCrawl);
  registry_.Bind("JobsAPI", "StartListCrawl", &jobs_, &api::JobsAPI::StartListCrawl);
  registry_.Bind("JobsAPI", "StartSitemapCrawl", &jobs_, &api::JobsAPI::StartSitemapCrawl);
  registry_.Bind("JobsAPI", "StartCrawlSession", &jobs_, &api::JobsAPI::StartCrawlSession);
  registry_.Bind("JobsAPI", "PauseCrawl", &jobs_, &api::JobsAPI::PauseCrawl);
  registry_.Bind("JobsAPI", "ResumeCrawl", &jobs_, &api::JobsAPI::ResumeCrawl);
  registry_.Bind("JobsAPI", "ResumeSession", &jobs_, &api::JobsAPI::ResumeSession);
  registry_.Bind("JobsAPI", "ClearCrawl", &jobs_, &api::JobsAPI::ClearCrawl);
  registry_.Bind("JobsAPI", "GetActiveSession", &jobs_, &api::JobsAPI::GetActiveSession);
  registry_.Bind("JobsAPI", "ReAuditUrl", &jobs_, &api::JobsAPI::ReAuditUrl);
  registry_.Bind("JobsAPI", "ReAuditUrls", &jobs_, &api::JobsAPI::ReAuditUrls);

  // A method bound twice under the same service and name would replace the earlier handler,
  // because the registry keys handlers by "Service.Method".
  registry_.Bind("ResultsAPI", "GetPagedPages", &results_, &api::ResultsAPI::GetPagedPages);
  registry_.Bind("ResultsAPI", "GetAllPages", &results_, &api::ResultsAPI::GetAllPages);
  registry_.Bind("ResultsAPI", "GetIssueCounts", &results_, &api::ResultsAPI::GetIssueCounts);
  registry_.Bind("ResultsAPI", "GetInlinks", &results_, &api::ResultsAPI::GetInlinks);
  registry_.Bind("ResultsAPI", "GetOutlinks", &results_, &api::ResultsAPI::GetOutlinks);
  registry_.Bind("ResultsAPI", "GetRedirectHops", &results_, &api::ResultsAPI::GetRedirectHops);
  registry_.Bind("ResultsAPI", "GetOrphanPages", &results_, &api::ResultsAPI::GetOrphanPages);
  registry_.Bind("ResultsAPI", "GetPageImages", &results_, &api::ResultsAPI::GetPageImages);
  registry_.Bind("ResultsAPI", "GetPageHreflangs", &results_, &api::ResultsAPI::GetPageHreflangs);
  registry_.Bind("ResultsAPI", "GetPageStructuredData", &results_, &api::ResultsAPI::GetPageStructuredData);
  registry_.Bind("ResultsAPI", "GetPagedImages", &results_, &api::ResultsAPI::GetPagedImages);
  registry_.Bind("ResultsAPI", "GetSiteStructure", &results_, &api::ResultsAPI::GetSiteStructure);
  registry_.Bind("ResultsAPI", "GetResponseTimeBuckets", &results_, &api::ResultsAPI::GetResponseTimeBuckets);
  registry_.Bind("ResultsAPI", "RenderLivePreview", &results_, &api::ResultsAPI::RenderLivePreview);
  registry_.Bind("ResultsAPI", "OpenBrowserURL", &results_, &api::ResultsAPI::OpenBrowserURL);
  registry_.Bind("ResultsAPI", "AnalyzeGraph", &results_, &api::ResultsAPI::AnalyzeGraph);
  registry_.Bind("ResultsAPI", "ExecuteExport", &results_, &api::ResultsAPI::ExecuteExport);
  registry_.Bind("ResultsAPI", "CopyTableToClipboard", &results_, &api::ResultsAPI::CopyTableToClipboard);
  registry_.Bind("ResultsAPI", "GetDefaultExportDirectory", &results_, &api::ResultsAPI::GetDefaultExportDirectory);
  registry_.Bind("ResultsAPI", "SelectExportDirectory", &results_, &api::ResultsAPI::SelectExportDirectory);
  registry_.Bind("ResultsAPI", "GetWaybackYears", &results_, &api::ResultsAPI::GetWaybackYears);
  registry_.Bind("ResultsAPI", "GetWaybackCalendar", &results_, &api::ResultsAPI::GetWaybackCalendar);
  registry_.Bind("ResultsAPI", "GetDaySnapshots", &results_, &api::ResultsAPI::GetDaySnapshots);
  registry_.Bind("ResultsAPI", "GetSnapshotHTML", &results_, &api::ResultsAPI::GetSnapshotHTML);
  registry_.Bind("ResultsAPI", "GetWaybackSnapshots", &results_, &api::ResultsAPI::GetWaybackSnapshots);
  registry_.Bind("ResultsAPI", "ClearWaybackCache", &results_, &api::ResultsAPI::ClearWaybackCache);
  registry_.Bind("ResultsAPI", "GetGoogleAccounts", &results_, &api::ResultsAPI::GetGoogleAccounts);
  registry_.Bind("ResultsAPI", "RemoveGoogleAccount", &results_, &api::ResultsAPI::RemoveGoogleAccount);
  registry_.Bind("ResultsAPI", "ConnectGoogleAccount", &results_, &api::ResultsAPI::ConnectGoogleAccount);
  registry_.Bind("ResultsAPI", "ExportToGoogleSheets", &results_, &api::ResultsAPI::ExportToGoogleSheets);

  registry_.Bind("SettingsAPI", "GetConfig", &settings_, &api::SettingsAPI::GetConfig);
  registry_.Bind("SettingsAPI", "SaveConfig", &settings_, &api::SettingsAPI::SaveConfig);
  registry_.Bind("SettingsAPI", "ValidateConfig", &settings_, &api::SettingsAPI::ValidateConfig);
  registry_.Bind("SettingsAPI", "GetSystemMetrics", &settings_, &api::SettingsAPI::GetSystemMetrics);
  registry_.Bind("SettingsAPI", "TriggerGC", &settings_, &api::SettingsAPI::TriggerGC);
  registry_.Bind("SettingsAPI", "DumpHeapProfile", &settings_, &api::SettingsAPI::DumpHeapProfile);
  registry_.Bind("SettingsAPI", "GetLogFilePath", &settings_, &api::SettingsAPI::GetLogFilePath);
  registry_.Bind("SettingsAPI", "GetRecentTraces", &settings_, &api::SettingsAPI::GetRecentTraces);

  registry_.Bind("ProjectsAPI", "GetCurrentProject", &projects_, &api::ProjectsAPI::GetCurrentProject);
  registry_.Bind("ProjectsAPI", "NewProject", &projects_, &api::ProjectsAPI::NewProject);
  registry_.Bind("ProjectsAPI", "SaveProject", &projects_, &api::ProjectsAPI::SaveProject);
  registry_.Bind("ProjectsAPI", "SaveProjectAs", &projects_, &api::ProjectsAPI::SaveProjectAs);
  registry_.Bind("ProjectsAPI", "OpenProject", &projects_, &api::ProjectsAPI::OpenProject);
  registry_.Bind("ProjectsAPI", "GetCrawlHistory", &projects_, &api::ProjectsAPI::GetCrawlHistory);
  registry_.Bind("ProjectsAPI", "GetCatalogNotice", &projects_, &api::ProjectsAPI::GetCatalogNotice);
  registry_.Bind("ProjectsAPI", "LoadHistoricalCrawl", &projects_, &api::ProjectsAPI::LoadHistoricalCrawl);
  registry_.Bind("ProjectsAPI", "DeleteHistoricalCrawl", &projects_, &api::ProjectsAPI::DeleteHistoricalCrawl);
  registry_.Bind("ProjectsAPI", "RenameHistoricalCrawl", &projects_, &api::ProjectsAPI::RenameHistoricalCrawl);
  registry_.Bind("ProjectsAPI", "RenameCurrentCrawl", &projects_, &api::ProjectsAPI::RenameCurrentCrawl);
  registry_.Bind("ProjectsAPI", "GetStorageTelemetry", &projects_, &api::ProjectsAPI::GetStorageTelemetry);
  registry_.Bind("ProjectsAPI", "SelectCrawlFile", &projects_, &api::ProjectsAPI::SelectCrawlFile);
  registry_.Bind("ProjectsAPI", "CompareCrawls", &projects_, &api::ProjectsAPI::CompareCrawls);
  registry_.Bind("ProjectsAPI", "CompareSnapshot", &projects_, &api::ProjectsAPI::CompareSnapshot);
}

void App::Startup(std::shared_ptr<platform::Shell> ctx, StartupOptions options) {
  // Kept here as well, so the App itself holds a reference to the shell for as long as it lives.
  ctx_ = ctx;
  projects_.SetContext(ctx);
  results_.SetContext(ctx);
  settings_.SetContext(ctx);
  // The crawl's progress events start only now.
  jobs_.SetContext(ctx);
  // The result of starting the supervisor is dropped, so a renderer that fails to come up never
  // stops Startup or the services from running.
  if (options.StartRenderer) render::StartSupervisor().Ignore();
}

// With no crawl running, only the renderer supervisor is stopped.
void App::Shutdown() {
  // A crawl still running is stopped with everything it fetched written and
  // its session finalised, so it can be resumed later. The wait is bounded:
  // quitting must not hang on a slow site.
  if (orchestrator::IsCrawlRunning()) {
    // Held by shared_ptr so that the detached thread still owns a live promise if the 20 s wait
    // ends first and Shutdown returns before ClearCurrentCrawl does.
    auto stopped = std::make_shared<std::promise<void>>();
    // A detached thread, not a joined one: joining would wait as long as the crawl takes to stop,
    // while this lets the timed wait below give up and quitting go on.
    std::thread([stopped] {
      orchestrator::ClearCurrentCrawl();
      // Wakes the wait below as soon as the crawl has stopped, so a quick stop costs no more than
      // its own time.
      stopped->set_value();
    }).detach();
    // The wait's status is not checked: after 20 s shutdown continues as if the crawl had stopped,
    // and the clearing thread may still be running.
    stopped->get_future().wait_for(std::chrono::seconds(20));
  }
  // Runs on every path through Shutdown, after the crawl wait has ended either way.
  render::StopSupervisor();
}

}  // namespace brightwren::app
