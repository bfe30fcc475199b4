// The projects service on real files: catalogued sessions in the test's
// application-data folder, a crawl of a site served on 127.0.0.1, and dialogs
// answered by a scripted shell.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/api/jobs_api.h"
#include "backend/api/projects_api.h"
#include "backend/orchestrator/active_session.h"
#include "backend/orchestrator/engine.h"
#include "backend/project/config.h"
#include "backend/project/project.h"
#include "backend/storage/catalog.h"
#include "backend/storage/database.h"
#include "tests/support/http_test_server.h"
#include "tests/support/scripted_shell.h"
#include "tests/support/test_support.h"

namespace brightwren::api {
namespace {

using namespace std::chrono_literals;

using testing::ScriptedShell;

void exec(const std::string& sql) {
  ASSERT_TRUE(storage::WithDB([&](storage::Database& db) { return db.Exec(sql); }).ok()) << sql;
}

// Starts every test from an empty catalog, the default database and a fresh
// project.
class ProjectsHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    orchestrator::ClearCurrentCrawl();
    storage::CrawlCatalogStore& catalog = storage::GetCrawlCatalog();
    for (const storage::CrawlSessionEntry& e : catalog.ListCrawls()) catalog.DeleteSession(e.ID);
    project::SetCurrentConfig(project::CrawlConfig{});
    projects.SetContext(shell);
  }

  // A finished session of `pages` pages, made current and active as a crawl
  // leaves it.
  storage::CrawlSessionEntry addSession(const std::string& startURL, int pages, const std::string& config = "") {
    Result<storage::CrawlSessionEntry> e = storage::GetCrawlCatalog().CreateLiveSession(startURL, "spider", config);
    EXPECT_TRUE(e.ok()) << e.error().message();
    for (int i = 0; i < pages; ++i)
      exec("INSERT INTO pages (url, status_code) VALUES ('" + startURL + "p" + std::to_string(i) + "', 200)");
    storage::GetCrawlCatalog().FinalizeSession(e->ID, storage::SessionStatus::kComplete, pages);
    orchestrator::SetActiveSessionID(e->ID);
    return *e;
  }

  std::string projectName() {
    auto p = project::CurrentProject();
    std::shared_lock lock(p->mu);
    return p->Manifest.Name;
  }

  std::shared_ptr<ScriptedShell> shell = std::make_shared<ScriptedShell>();
  ProjectsAPI projects;
};

TEST_F(ProjectsHistoryTest, LoadMakesTheSessionCurrentAndDecodesItsSettingsOverTheCurrentOnes) {
  storage::CrawlSessionEntry old = addSession("https://old.test/", 3, R"({"maxPages": 5, "userAgent": "Stored"})");
  orchestrator::ClearCurrentCrawl();
  project::UpdateCurrentConfig([](project::CrawlConfig& c) { c.MaxDepth = 7; });

  Result<storage::CrawlSessionEntry> loaded = projects.LoadHistoricalCrawl(old.ID);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->ID, old.ID);
  EXPECT_EQ(storage::GetDBPath(), old.DBPath);
  EXPECT_EQ(orchestrator::GetActiveSessionID(), old.ID);
  EXPECT_EQ(Json(projects.GetCurrentProject()).dump(),
            R"({"name":"https://old.test/","filePath":")" + old.DBPath + R"(","isDirty":false,"totalPages":3})");
  std::shared_ptr<const project::CrawlConfig> c = project::CurrentConfig();
  EXPECT_EQ(c->MaxPages, 5);
  EXPECT_EQ(c->UserAgent, "Stored");
  EXPECT_EQ(c->MaxDepth, 7) << "a key the session lacks keeps the current value";
  ASSERT_EQ(shell->events.size(), 1u);
  EXPECT_EQ(shell->events[0].first, "config:loaded");
  EXPECT_EQ(shell->events[0].second["maxPages"], 5);
}

TEST_F(ProjectsHistoryTest, LoadRefusesAnUnknownIdAndAMissingOrForeignFileAndKeepsTheCurrentDatabase) {
  storage::CrawlSessionEntry gone = addSession("https://gone.test/", 1);
  storage::CrawlSessionEntry text = addSession("https://text.test/", 1);
  orchestrator::ClearCurrentCrawl();
  std::filesystem::remove(gone.DBPath);
  std::filesystem::remove(text.DBPath);
  std::filesystem::remove(text.DBPath + "-wal");
  { std::ofstream(text.DBPath) << "just words, no database here, long enough to fill a header of a hundred bytes......"; }
  struct Case {
    const char* name;
    std::string id;
    std::string want;
  };
  const Case kCases[] = {
      {"unknown", "crawl_nope", "session 'crawl_nope' not found"},
      {"missing file", gone.ID, "failed switching database: no crawl database file at '" + gone.DBPath + "'"},
      {"text file", text.ID, "failed switching database: file is not a database"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<storage::CrawlSessionEntry> r = projects.LoadHistoricalCrawl(c.id);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(storage::GetDBPath(), storage::DefaultDBPath());
    EXPECT_FALSE(std::filesystem::exists(gone.DBPath)) << "no empty database is made in its place";
  }
}

TEST_F(ProjectsHistoryTest, DeleteClearsTheWorkspaceOnlyForTheActiveSessionAndRemovesItsFiles) {
  storage::CrawlSessionEntry other = addSession("https://other.test/", 1);
  storage::CrawlSessionEntry active = addSession("https://active.test/", 2);
  EXPECT_FALSE(projects.DeleteHistoricalCrawl("crawl_unknown"));

  EXPECT_TRUE(projects.DeleteHistoricalCrawl(other.ID));
  EXPECT_EQ(storage::GetDBPath(), active.DBPath) << "another session's deletion leaves the crawl";
  EXPECT_EQ(orchestrator::GetActiveSessionID(), active.ID);
  EXPECT_EQ(*storage::GetTotalPagesCount(), 2);
  EXPECT_FALSE(std::filesystem::exists(other.DBPath));

  EXPECT_TRUE(projects.DeleteHistoricalCrawl(active.ID));
  EXPECT_EQ(storage::GetDBPath(), storage::DefaultDBPath());
  EXPECT_EQ(orchestrator::GetActiveSessionID(), "");
  EXPECT_EQ(projectName(), "Untitled Project");
  EXPECT_EQ(*storage::GetTotalPagesCount(), 0);
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_FALSE(std::filesystem::exists(active.DBPath + suffix)) << suffix;
  EXPECT_TRUE(projects.GetCrawlHistory().empty());
  EXPECT_FALSE(projects.DeleteHistoricalCrawl(active.ID));
}

TEST_F(ProjectsHistoryTest, RenamesFollowTheActiveSession) {
  storage::CrawlSessionEntry other = addSession("https://other.test/", 1);
  storage::CrawlSessionEntry active = addSession("https://active.test/", 1);
  auto names = [&] {
    std::string out = projectName();
    for (const storage::CrawlSessionEntry& e : projects.GetCrawlHistory()) out += "|" + e.Name;
    return out;
  };
  EXPECT_FALSE(projects.RenameHistoricalCrawl("crawl_unknown", "x"));
  EXPECT_TRUE(projects.RenameHistoricalCrawl(other.ID, " Other "));
  EXPECT_EQ(names(), "Untitled Project|https://active.test/| Other ") << "names are kept as given";
  EXPECT_TRUE(projects.RenameHistoricalCrawl(active.ID, "Active"));
  EXPECT_EQ(names(), "Active|Active| Other ");
  EXPECT_TRUE(projects.RenameCurrentCrawl(""));
  EXPECT_EQ(names(), "|| Other ");

  orchestrator::SetActiveSessionID("");
  EXPECT_TRUE(projects.RenameCurrentCrawl("Only the project"));
  EXPECT_EQ(names(), "Only the project|| Other ");
  orchestrator::SetActiveSessionID("crawl_gone");
  EXPECT_FALSE(projects.RenameCurrentCrawl("Lost")) << "the active session is no longer catalogued";
}

TEST_F(ProjectsHistoryTest, TelemetryCountsSitesByHostOrName) {
  storage::CrawlSessionEntry a = addSession("https://Example.com/a", 2);
  storage::CrawlSessionEntry b = addSession("http://example.com:8080/b", 1);
  storage::CrawlSessionEntry x = addSession("", 0);
  ASSERT_TRUE(projects.RenameHistoricalCrawl(x.ID, "X"));
  orchestrator::ClearCurrentCrawl();
  StorageTelemetry t = projects.GetStorageTelemetry();
  int64_t size = 0;
  for (const storage::CrawlSessionEntry& e : projects.GetCrawlHistory()) size += e.SizeBytes;
  EXPECT_EQ(t.TotalCrawls, 3);
  EXPECT_EQ(t.TotalProjects, 2);
  EXPECT_GT(size, 0);
  EXPECT_EQ(t.TotalSizeBytes, size);
  EXPECT_GT(t.FreeSpaceBytes, 0u);
  Json j = t;
  EXPECT_EQ(j.begin().key(), "totalCrawls");
  EXPECT_EQ(j.size(), 4u);
}

TEST_F(ProjectsHistoryTest, SelectCrawlFileAsksForProjectsAndDatabases) {
  EXPECT_EQ(ProjectsAPI().SelectCrawlFile().error().message(), "application context not initialized");
  shell->answers = {std::string("/tmp/a.db"), std::string(), Error("dialog broke")};
  EXPECT_EQ(*projects.SelectCrawlFile(), "/tmp/a.db");
  EXPECT_EQ(*projects.SelectCrawlFile(), "");
  EXPECT_EQ(projects.SelectCrawlFile().error().message(), "dialog broke");
  EXPECT_EQ(shell->asked.front(),
            "open|Select Crawl Project or Database|||Brightwren Projects & Databases (*.brightwren;*.db)|"
            "*.brightwren;*.db");
}

// A home page linking to 300 slow pages, so a crawl is still running while
// the test acts.
class SlowSite {
 public:
  SlowSite() {
    server_.Serve("/robots.txt", testing::TestResponse{.ContentType = "text/plain", .Body = "User-agent: *\n"});
    server_.Get("/", [](const testing::TestRequest&) {
      std::string body = "<html><head><title>Home</title></head><body>";
      for (int i = 1; i <= 300; ++i) body += "<a href=\"/p/" + std::to_string(i) + "\">p</a>";
      return testing::TestResponse{.Body = body + "</body></html>"};
    });
    server_.Get("/p/[0-9]+", [](const testing::TestRequest& r) {
      return testing::TestResponse{.Body = "<html><head><title>" + r.Path + "</title></head><body>x</body></html>",
                                   .Delay = 30ms};
    });
  }
  std::string URL() const { return server_.URL("/"); }

 private:
  testing::HttpTestServer server_;
};

bool waitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST_F(ProjectsHistoryTest, WhileACrawlRunsLoadingAndNewProjectsAreRefused) {
  storage::CrawlSessionEntry old = addSession("https://old.test/", 1);
  orchestrator::ClearCurrentCrawl();
  SlowSite site;
  project::UpdateCurrentConfig([](project::CrawlConfig& c) { c.MaxPages = 0; c.CrawlSpeedMs = 0; });
  JobsAPI jobs;
  std::string status;
  std::thread run([&] { status = jobs.StartCrawl(site.URL()); });
  ASSERT_TRUE(waitFor([] { Result<int64_t> n = storage::GetTotalPagesCount();
    return orchestrator::IsCrawlRunning() && n.ok() && *n > 3; }));
  std::string crawlDB = storage::GetDBPath();

  EXPECT_EQ(projects.LoadHistoricalCrawl(old.ID).error().message(), kBusyLoad);
  EXPECT_EQ(projects.NewProject().error().message(), kBusyNew);
  EXPECT_EQ(storage::GetDBPath(), crawlDB);
  EXPECT_TRUE(orchestrator::IsCrawlRunning());

  orchestrator::ClearCurrentCrawl();
  run.join();
  EXPECT_EQ(status, "Stopped");
}

}  // namespace
}  // namespace brightwren::api
