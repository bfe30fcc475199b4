/*
 * Tests the settings service's save, validation and log-path calls, and the projects service's
 * creation of a new project. The project tests work on real databases. A session database is
 * filled with pages, and NewProject is then expected to switch back to an emptied default
 * database, leave the session file and its pages alone, clear the active session and emit one
 * config:loaded event. Another test puts a directory at the default database path, so reopening it
 * fails and the session must stay open.
 */
#include <filesystem>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "backend/api/projects_api.h"
#include "backend/api/settings_api.h"
#include "backend/orchestrator/active_session.h"
#include "backend/platform/app_dir.h"
#include "backend/project/project.h"
#include "backend/storage/database.h"
#include "tests/support/scripted_shell.h"
#include "tests/support/test_support.h"

namespace brightwren::api {
namespace {

void exec(const std::string& sql) {
  // An ASSERT inside a void helper ends only the helper, not the test that called it; the SQL is
  // printed on failure.
  ASSERT_TRUE(storage::WithDB([&](storage::Database& db) { return db.Exec(sql); }).ok()) << sql;
}

TEST(SettingsAPITest, SaveClampsAndKeepsReservedSettings) {
  SettingsAPI settings;
  project::CrawlConfig c = settings.GetConfig();
  EXPECT_EQ(c, project::CrawlConfig{});
  // TimeoutSec 0 and MaxPerHost 31 are out of range; SaveConfig clamps them to 10 and 30.
  c.TimeoutSec = 0;
  c.MaxPerHost = 31;
  // Fields the clamp does not touch come back exactly as saved.
  c.W3CHTMLValidation = true;
  c.CustomSitemaps = std::vector<std::string>{"https://a.test/s.xml"};
  EXPECT_TRUE(settings.SaveConfig(c));
  project::CrawlConfig back = settings.GetConfig();
  EXPECT_EQ(back.TimeoutSec, 10);
  EXPECT_EQ(back.MaxPerHost, 30);
  EXPECT_TRUE(back.W3CHTMLValidation);
  EXPECT_EQ(back.CustomSitemaps, c.CustomSitemaps);
  // The log file is logs/crawler.log under the application data folder.
  EXPECT_EQ(settings.GetLogFilePath(), (platform::AppDataDir() / "logs" / "crawler.log").string());
}

TEST(SettingsAPITest, ValidateNamesTheBadPatternAndStoresNothing) {
  SettingsAPI settings;
  project::CrawlConfig c;
  // An alternation that compiles passes validation.
  c.IncludeRegex = "/blog/|/news/";
  EXPECT_TRUE(settings.ValidateConfig(c).ok());
  // An unclosed group stops the exclude pattern from compiling. The message names the key, quotes
  // the pattern and adds the regex library's reason.
  c.ExcludeRegex = "/tag/(";
  auto bad = settings.ValidateConfig(c);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("excludeRegex \"/tag/(\" does not compile: missing )"), std::string::npos)
      << bad.error().message();
  // Validation leaves the current configuration unchanged.
  EXPECT_EQ(settings.GetConfig().ExcludeRegex, "");
}

TEST(ProjectsAPITest, NewProjectLeavesTheSessionFileAndEmptiesTheDefault) {
  testing::TempDir dir;
  std::string session = (dir / "crawl_session.db").string();
  // The default database gets a page here, and NewProject must clear it: the status afterwards
  // counts 0 pages.
  ASSERT_TRUE(storage::InitDB().ok());
  exec("INSERT INTO pages (url, status_code) VALUES ('https://old.test/', 200)");
  ASSERT_TRUE(storage::SwitchDatabase(session).ok());
  exec("INSERT INTO pages (url, status_code) VALUES ('https://a.test/', 200), ('https://a.test/b', 200)");
  {
    auto p = project::CurrentProject();
    // Holds the project's mutex while naming it and pointing it at the session file.
    std::unique_lock lock(p->mu);
    p->Manifest.Name = "https://a.test/";
    p->FilePath = session;
  }
  orchestrator::SetActiveSessionID("abc");
  project::CrawlConfig settings;
  settings.MaxPages = 77;
  // The current configuration carries over into the new project's manifest and into the
  // config:loaded event, both checked for MaxPages 77.
  project::SetCurrentConfig(settings);

  ProjectsAPI projects;
  // Counts the two pages of the session database that is open now.
  EXPECT_EQ(projects.GetCurrentProject().TotalPages, 2);
  auto sink = std::make_shared<testing::ScriptedShell>();
  projects.SetContext(sink);
  Result<bool> made = projects.NewProject();
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_TRUE(*made);

  EXPECT_EQ(Json(projects.GetCurrentProject()).dump(),
            R"({"name":"Untitled Project","filePath":"","isDirty":false,"totalPages":0})");
  EXPECT_EQ(storage::GetDBPath(), storage::DefaultDBPath());
  EXPECT_EQ(orchestrator::GetActiveSessionID(), "");
  EXPECT_EQ(project::CurrentProject()->Manifest.Config.MaxPages, 77);
  ASSERT_EQ(sink->events.size(), 1u);
  EXPECT_EQ(sink->events[0].first, "config:loaded");
  EXPECT_EQ(sink->events[0].second["maxPages"], 77);

  ASSERT_TRUE(storage::SwitchDatabase(session).ok());
  EXPECT_EQ(*storage::GetTotalPagesCount(), 2) << "the session keeps its pages";
}

TEST(ProjectsAPITest, NewProjectRefusesToClearWhenTheDefaultCannotBeReopened) {
  testing::TempDir dir;
  std::string session = (dir / "crawl_session.db").string();
  ASSERT_TRUE(storage::SwitchDatabase(session).ok());
  exec("INSERT INTO pages (url, status_code) VALUES ('https://a.test/', 200)");
  ASSERT_TRUE(platform::EnsureDir(platform::AppDataDir()).ok());
  // A directory at the default database path makes reopening it fail.
  std::filesystem::create_directory(storage::DefaultDBPath());

  ProjectsAPI projects;
  Result<bool> made = projects.NewProject();
  EXPECT_FALSE(made.ok());
  // On failure nothing is switched or cleared: the session stays open with its one page.
  EXPECT_EQ(storage::GetDBPath(), session);
  EXPECT_EQ(*storage::GetTotalPagesCount(), 1);
}

TEST(ProjectsAPITest, NoDatabaseCountsZeroPages) {
  ProjectsAPI projects;
  // With no database open, the status falls back to zero pages and the untitled name instead of
  // failing.
  ProjectStatusResponse status = projects.GetCurrentProject();
  EXPECT_EQ(status.TotalPages, 0);
  EXPECT_EQ(status.Name, "Untitled Project");
}

}  // namespace
}  // namespace brightwren::api
