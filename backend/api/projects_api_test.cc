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

#include <zip.h>

#include <gtest/gtest.h>

#include "backend/api/jobs_api.h"
#include "backend/api/projects_api.h"
#include "backend/orchestrator/active_session.h"
#include "backend/orchestrator/engine.h"
#include "backend/platform/app_dir.h"
#include "backend/project/config.h"
#include "backend/project/archive.h"
#include "backend/project/project.h"
#include "backend/project/project_file.h"
#include "backend/storage/crawl_file.h"
#include "backend/storage/catalog.h"
#include "backend/storage/database.h"
#include "tests/support/http_test_server.h"
#include "tests/support/scripted_shell.h"
#include "tests/support/test_support.h"

namespace brightwren::api {
namespace {

using namespace std::chrono_literals;

using testing::ScriptedShell;

// Runs one SQL statement on the current database under its lock. Because the ASSERT sits in a void
// helper, a failure ends only this helper and the calling test goes on to its next step.
void exec(const std::string& sql) {
  ASSERT_TRUE(storage::WithDB([&](storage::Database& db) { return db.Exec(sql); }).ok()) << sql;
}

// Starts every test from an empty catalog, the default database and a fresh
// project.
class ProjectsHistoryTest : public ::testing::Test {
 protected:
  // Each test begins with no current crawl, every catalogued session deleted and a
  // default-constructed config, so sessions and settings from an earlier test cannot leak into its
  // counts or names.
  void SetUp() override {
    orchestrator::ClearCurrentCrawl();
    storage::CrawlCatalogStore& catalog = storage::GetCrawlCatalog();
    // A failed deletion is discarded here rather than asserted; a leftover session would show up
    // later in a test's history or telemetry checks.
    for (const storage::CrawlSessionEntry& e : catalog.ListCrawls()) (void)catalog.DeleteSession(e.ID);
    project::SetCurrentConfig(project::CrawlConfig{});
    // Tests that need a shell-less service build a fresh ProjectsAPI() instead, which answers
    // "application context not initialized".
    projects.SetContext(shell);
  }

  // A finished session of `pages` pages, made current and active as a crawl
  // leaves it.
  storage::CrawlSessionEntry addSession(const std::string& startURL, int pages, const std::string& config = "") {
    // Creates a live session with source "spider" and the given settings JSON. The pages inserted
    // next land in the database the later totals count, as the load and delete tests show.
    Result<storage::CrawlSessionEntry> e = storage::GetCrawlCatalog().CreateLiveSession(startURL, "spider", config);
    EXPECT_TRUE(e.ok()) << e.error().message();
    for (int i = 0; i < pages; ++i)
      exec("INSERT INTO pages (url, status_code) VALUES ('" + startURL + "p" + std::to_string(i) + "', 200)");
    // Marks the session complete with the page count inserted, as a finished crawl would record
    // it.
    storage::GetCrawlCatalog().FinalizeSession(e->ID, storage::SessionStatus::kComplete, pages);
    // Making the session active is what lets delete and rename treat it as the crawl currently
    // shown.
    orchestrator::SetActiveSessionID(e->ID);
    return *e;
  }

  // Reads the project manifest's name under the project's shared lock, since the service may
  // change it from another call.
  std::string projectName() {
    auto p = project::CurrentProject();
    std::shared_lock lock(p->mu);
    return p->Manifest.Name;
  }

  // The scripted shell hands out queued dialog answers in order, records each dialog it was asked
  // as one "|"-separated string, and keeps each emitted event as a name and JSON payload.
  std::shared_ptr<ScriptedShell> shell = std::make_shared<ScriptedShell>();
  ProjectsAPI projects;
};

// Loading decodes the stored settings over the current ones: maxPages 5 and userAgent "Stored"
// come from the session, while MaxDepth 7, absent from the stored JSON, survives. The single
// config:loaded event carries the merged settings.
TEST_F(ProjectsHistoryTest, LoadMakesTheSessionCurrentAndDecodesItsSettingsOverTheCurrentOnes) {
  storage::CrawlSessionEntry old = addSession("https://old.test/", 3, R"({"maxPages": 5, "userAgent": "Stored"})");
  // Clearing first means the load starts from no current crawl, so any switch seen afterwards is
  // the load's own doing.
  orchestrator::ClearCurrentCrawl();
  project::UpdateCurrentConfig([](project::CrawlConfig& c) { c.MaxDepth = 7; });

  Result<storage::CrawlSessionEntry> loaded = projects.LoadHistoricalCrawl(old.ID);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->ID, old.ID);
  EXPECT_EQ(storage::GetDBPath(), old.DBPath);
  EXPECT_EQ(orchestrator::GetActiveSessionID(), old.ID);
  // The whole JSON string is compared, so the key order name, filePath, isDirty, totalPages is
  // part of what is checked; the project takes the session's start URL as its name.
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

// Three refusals: an uncatalogued ID, a catalogued session whose file was removed, and one whose
// file holds plain text. Each must leave the default database current.
TEST_F(ProjectsHistoryTest, LoadRefusesAnUnknownIdAndAMissingOrForeignFileAndKeepsTheCurrentDatabase) {
  storage::CrawlSessionEntry gone = addSession("https://gone.test/", 1);
  storage::CrawlSessionEntry text = addSession("https://text.test/", 1);
  orchestrator::ClearCurrentCrawl();
  std::filesystem::remove(gone.DBPath);
  std::filesystem::remove(text.DBPath);
  // The write-ahead log is removed too, so the text file is the only thing left at that path when
  // the load opens it.
  std::filesystem::remove(text.DBPath + "-wal");
  { std::ofstream(text.DBPath) << "just words, no database here, long enough to fill a header of a hundred bytes......"; }
  struct Case {
    const char* name;
    std::string id;
    std::string want;
  };
  // The missing-file message quotes the full path; the text-file message is the database library's
  // own wording behind the same prefix.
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
    // Checked on every pass, so neither the missing-file case nor the later cases create an empty
    // database in its place.
    EXPECT_FALSE(std::filesystem::exists(gone.DBPath)) << "no empty database is made in its place";
  }
}

// Deleting another session removes only its file and leaves the crawl as it was; deleting the
// active one also resets the database, active ID, project name and page count, and removes the
// database with its -wal and -shm files.
TEST_F(ProjectsHistoryTest, DeleteClearsTheWorkspaceOnlyForTheActiveSessionAndRemovesItsFiles) {
  storage::CrawlSessionEntry other = addSession("https://other.test/", 1);
  storage::CrawlSessionEntry active = addSession("https://active.test/", 2);
  // An unknown ID answers an ok false rather than an error, which is why the result is
  // dereferenced.
  EXPECT_FALSE(*projects.DeleteHistoricalCrawl("crawl_unknown"));

  EXPECT_TRUE(*projects.DeleteHistoricalCrawl(other.ID));
  EXPECT_EQ(storage::GetDBPath(), active.DBPath) << "another session's deletion leaves the crawl";
  EXPECT_EQ(orchestrator::GetActiveSessionID(), active.ID);
  EXPECT_EQ(*storage::GetTotalPagesCount(), 2);
  EXPECT_FALSE(std::filesystem::exists(other.DBPath));

  EXPECT_TRUE(*projects.DeleteHistoricalCrawl(active.ID));
  EXPECT_EQ(storage::GetDBPath(), storage::DefaultDBPath());
  EXPECT_EQ(orchestrator::GetActiveSessionID(), "");
  EXPECT_EQ(projectName(), "Untitled Project");
  EXPECT_EQ(*storage::GetTotalPagesCount(), 0);
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_FALSE(std::filesystem::exists(active.DBPath + suffix)) << suffix;
  EXPECT_TRUE(projects.GetCrawlHistory().empty());
  // A second deletion of the same session finds nothing and answers false.
  EXPECT_FALSE(*projects.DeleteHistoricalCrawl(active.ID));
}

// Renaming the active session also renames the current project; renaming another changes only its
// catalog entry. Names are stored exactly as given, spaces and empty strings included.
TEST_F(ProjectsHistoryTest, RenamesFollowTheActiveSession) {
  storage::CrawlSessionEntry other = addSession("https://other.test/", 1);
  storage::CrawlSessionEntry active = addSession("https://active.test/", 1);
  // Joins the project name with each history entry's name; the history lists the later-created
  // active session before the other.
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

  // With no active session, renaming the current crawl renames the project alone and still
  // succeeds; with an active ID the catalog lacks, it fails.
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
  // No session is active while telemetry is read, so only catalogued sessions feed the totals.
  orchestrator::ClearCurrentCrawl();
  StorageTelemetry t = projects.GetStorageTelemetry();
  int64_t size = 0;
  for (const storage::CrawlSessionEntry& e : projects.GetCrawlHistory()) size += e.SizeBytes;
  EXPECT_EQ(t.TotalCrawls, 3);
  EXPECT_EQ(t.TotalProjects, 2);
  EXPECT_GT(size, 0);
  // Total size must equal the sum of the history entries' sizes, which is checked above to be
  // nonzero.
  EXPECT_EQ(t.TotalSizeBytes, size);
  EXPECT_GT(t.FreeSpaceBytes, 0u);
  Json j = t;
  // Serialisation keeps totalCrawls first and has exactly four keys.
  EXPECT_EQ(j.begin().key(), "totalCrawls");
  EXPECT_EQ(j.size(), 4u);
}

// Three queued answers cover a chosen path, a cancel that comes back as an empty path, and a
// dialog error passed through unchanged.
TEST_F(ProjectsHistoryTest, SelectCrawlFileAsksForProjectsAndDatabases) {
  EXPECT_EQ(ProjectsAPI().SelectCrawlFile().error().message(), "application context not initialized");
  shell->answers = {std::string("/tmp/a.db"), std::string(), Error("dialog broke")};
  EXPECT_EQ(*projects.SelectCrawlFile(), "/tmp/a.db");
  EXPECT_EQ(*projects.SelectCrawlFile(), "");
  EXPECT_EQ(projects.SelectCrawlFile().error().message(), "dialog broke");
  // The recorded dialog is kind, title, two empty fields, filter label and pattern; this one
  // accepts both .brightwren and .db.
  EXPECT_EQ(shell->asked.front(),
            "open|Select Crawl Project or Database|||Brightwren Projects & Databases (*.brightwren;*.db)|"
            "*.brightwren;*.db");
}

// A cancelled compare answers an ok null, a dialog error passes through, and a path that does not
// exist fails while opening the baseline.
TEST_F(ProjectsHistoryTest, CompareSnapshotAsksForAnArchiveAndAnswersNullWhenCancelled) {
  EXPECT_EQ(ProjectsAPI().CompareSnapshot().error().message(), "application context not initialized");
  shell->answers = {std::string(), Error("no dialog"), std::string("/nowhere/x.brightwren")};
  Result<Json> cancelled = projects.CompareSnapshot();
  ASSERT_TRUE(cancelled.ok());
  EXPECT_TRUE(cancelled->is_null());
  EXPECT_EQ(projects.CompareSnapshot().error().message(), "no dialog");
  Result<Json> missing = projects.CompareSnapshot();
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().message().starts_with("failed opening baseline crawl: invalid or corrupted .brightwren archive: "))
      << missing.error().message();
  EXPECT_EQ(shell->asked.front(),
            "open|Select Crawl Project to Compare Against|||Brightwren Projects (*.brightwren)|*.brightwren");
}

// Reads the project's file path under its shared lock, as projectName does for the name.
std::string currentFilePath() {
  auto p = project::CurrentProject();
  std::shared_lock lock(p->mu);
  return p->FilePath;
}

// The extension is appended unless the path already ends in .brightwren in any case. The project's
// name is the file name without that suffix only, so "a.zip" keeps ".zip" and "shop.v2" keeps its
// inner dot.
TEST_F(ProjectsHistoryTest, SaveAsAppendsTheExtensionAndNamesTheProjectAfterTheFile) {
  addSession("https://shop.test/", 2);
  testing::TempDir dir;
  struct Case {
    std::string chosen, written, name;
  };
  const Case kCases[] = {
      {"audit", "audit.brightwren", "audit"},
      {"audit.BRIGHTWREN", "audit.BRIGHTWREN", "audit"},
      {"a.zip", "a.zip.brightwren", "a.zip"},
      {"shop.v2.brightwren", "shop.v2.brightwren", "shop.v2"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.chosen);
    shell->answers = {(dir / c.chosen).string()};
    Result<std::string> saved = projects.SaveProjectAs();
    ASSERT_TRUE(saved.ok()) << saved.error().message();
    // For "audit" the answer is ".../audit" while the file on disk is ".../audit.brightwren".
    EXPECT_EQ(*saved, (dir / c.chosen).string()) << "the path as the dialog gave it";
    EXPECT_TRUE(std::filesystem::exists(dir / c.written));
    EXPECT_EQ(Json(projects.GetCurrentProject()).dump(),
              R"({"name":")" + c.name + R"(","filePath":")" + (dir / c.written).string() +
                  R"(","isDirty":false,"totalPages":2})");
  }
  EXPECT_EQ(shell->asked.front(),
            "save|Save Project As||MyCrawl.brightwren|Brightwren Projects (*.brightwren)|*.brightwren");
}

// A project never saved has no file path, so quick save opens one dialog; with no answer queued it
// comes back empty, nothing is written and the file path stays empty.
TEST_F(ProjectsHistoryTest, QuickSaveOfAFreshProjectAsksAndACancelSavesNothing) {
  EXPECT_EQ(ProjectsAPI().SaveProject().error().message(), "application context not initialized");
  Result<std::string> saved = projects.SaveProject();
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(*saved, "");
  EXPECT_EQ(shell->asked.size(), 1u);
  EXPECT_EQ(currentFilePath(), "");
  EXPECT_EQ(project::Save(*project::CurrentProject(), "").message(), "cannot save: no destination path provided");

  // A failed save keeps the project's file.
  testing::TempDir dir;
  // The "missing" folder does not exist, so writing the archive fails and the project keeps its
  // empty file path.
  shell->answers = {(dir / "missing" / "p").string()};
  saved = projects.SaveProjectAs();
  ASSERT_FALSE(saved.ok());
  EXPECT_TRUE(saved.error().message().starts_with("failed to create project archive: ")) << saved.error().message();
  EXPECT_EQ(currentFilePath(), "");
}

// Two archives are saved with MaxPages 9, then a new project sets MaxPages 1. Opening "shop"
// restores 9 from the archive and runs on a database unpacked into the application data's work
// folder.
TEST_F(ProjectsHistoryTest, OpenMakesTheArchiveCurrentAndQuickSaveRewritesIt) {
  testing::TempDir dir;
  addSession("https://shop.test/", 3);
  project::UpdateCurrentConfig([](project::CrawlConfig& c) { c.MaxPages = 9; });
  shell->answers = {(dir / "shop").string()};
  ASSERT_TRUE(projects.SaveProjectAs().ok());
  addSession("https://other.test/", 1);
  shell->answers = {(dir / "other").string()};
  ASSERT_TRUE(projects.SaveProjectAs().ok());
  ASSERT_TRUE(projects.NewProject().ok());
  project::UpdateCurrentConfig([](project::CrawlConfig& c) { c.MaxPages = 1; });
  // Cleared so the only event counted is the one the open emits.
  shell->events.clear();

  const std::string shop = (dir / "shop.brightwren").string();
  shell->answers = {shop};
  Result<Json> manifest = projects.OpenProject();
  ASSERT_TRUE(manifest.ok()) << manifest.error().message();
  EXPECT_EQ((*manifest)["name"], "shop");
  EXPECT_EQ((*manifest)["totalPages"], 3);
  EXPECT_EQ(shell->asked.back(), "open|Open Brightwren Project|||Brightwren Projects (*.brightwren)|*.brightwren");
  ASSERT_EQ(shell->events.size(), 1u);
  EXPECT_EQ(shell->events[0].first, "config:loaded");
  EXPECT_EQ(shell->events[0].second["maxPages"], 9);
  EXPECT_EQ(project::CurrentConfig()->MaxPages, 9);
  // The crawl runs on the unpacked copy, never on the archive file itself.
  EXPECT_EQ(storage::GetDBPath(), (platform::AppDataDir() / "work" / "crawl_data.db").string());
  EXPECT_EQ(Json(projects.GetCurrentProject()).dump(),
            R"({"name":"shop","filePath":")" + shop + R"(","isDirty":false,"totalPages":3})");

  // Quick save rewrites the archive in place under its own name.
  Result<std::string> again = projects.SaveProject();
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(*again, shop);
  EXPECT_EQ(projectName(), "shop");

  // A second open replaces the work folder while its database is current.
  shell->answers = {(dir / "other.brightwren").string()};
  ASSERT_TRUE(projects.OpenProject().ok());
  EXPECT_EQ(projects.GetCurrentProject().TotalPages, 1);
  EXPECT_EQ(projects.GetCurrentProject().Name, "other");
  EXPECT_FALSE(std::filesystem::exists(platform::AppDataDir() / "work.incoming"));

  // A cancelled dialog answers null and changes nothing.
  Result<Json> cancelled = projects.OpenProject();
  ASSERT_TRUE(cancelled.ok());
  EXPECT_TRUE(cancelled->is_null());
  EXPECT_EQ(projects.GetCurrentProject().Name, "other");
}

// Defined at the end; it builds zip files with exactly the named entries.
void writeZip(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& entries);

// Each bad archive must fail and leave the project opened from "good.brightwren" current, with its
// name, path and page count unchanged.
TEST_F(ProjectsHistoryTest, ABadArchiveLeavesTheOpenProjectAsItWas) {
  testing::TempDir dir;
  addSession("https://shop.test/", 2);
  shell->answers = {(dir / "good").string()};
  ASSERT_TRUE(projects.SaveProjectAs().ok());
  shell->answers = {(dir / "good.brightwren").string()};
  ASSERT_TRUE(projects.OpenProject().ok());
  { std::ofstream(dir / "text.brightwren") << "not a zip"; }
  { std::ofstream(dir / "words.db") << std::string(300, 'w'); }
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string want;
  };
  // Expectations are prefixes matched with starts_with, since some messages go on with parser
  // detail or a file path.
  const Case kCases[] = {
      {"not a zip", {}, "invalid or corrupted .brightwren archive: Not a zip archive"},
      {"no manifest", {{"crawl_data.db", "x"}}, "archive does not contain a valid manifest.json"},
      {"bad json", {{"manifest.json", "{"}}, "malformed project manifest: "},
      {"manifest in a folder", {{"x/manifest.json", "{}"}}, "archive does not contain a valid manifest.json"},
      {"text as database", {{"manifest.json", "{}"}, {"crawl_data.db", std::string(300, 'w')}},
       "failed switching to loaded project database: file is not a database"},
      {"no database", {{"manifest.json", "{}"}},
       "failed switching to loaded project database: no crawl database file at '"},
      {"slip", {{"manifest.json", "{}"}, {"../../crawl_data.db", "x"}},
       "archive entry '../../crawl_data.db' points outside the project folder"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::path archive = dir / "bad.brightwren";
    // An empty entry list stands for the plain-text file, copied over the previous case's archive.
    if (c.entries.empty()) {
      std::filesystem::copy_file(dir / "text.brightwren", archive, std::filesystem::copy_options::overwrite_existing);
    } else {
      writeZip(archive, c.entries);
    }
    shell->answers = {archive.string()};
    Result<Json> r = projects.OpenProject();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
    EXPECT_EQ(Json(projects.GetCurrentProject()).dump(),
              R"({"name":"good","filePath":")" + (dir / "good.brightwren").string() +
                  R"(","isDirty":false,"totalPages":2})");
  }
  // Checks that the entry escaping with "../../" was not written one level above the
  // application-data folder.
  EXPECT_FALSE(std::filesystem::exists(platform::AppDataDir().parent_path() / "crawl_data.db"));
}

// A manifest lacking "config" opens with zero-valued settings rather than keeping the current
// ones, and the event reports maxPages 0.
TEST_F(ProjectsHistoryTest, AManifestWithoutConfigOpensWithZeroSettings) {
  testing::TempDir dir;
  addSession("https://shop.test/", 1);
  // Packs and unpacks a real archive only to get a valid database to put in the rewritten one.
  ASSERT_TRUE(project::PackProject(storage::GetDBPath(), (dir / "bare.brightwren").string(), {}).ok());
  // Rewrite the manifest without "config".
  Result<project::UnpackedProject> u = project::UnpackProject((dir / "bare.brightwren").string(), (dir / "u").string());
  ASSERT_TRUE(u.ok());
  // The rewritten archive holds just a name in its manifest, alongside the unpacked database's
  // bytes.
  writeZip(dir / "bare.brightwren", {{"manifest.json", R"({"name":"bare"})"}, {"crawl_data.db", testing::ReadFile(u->DBPath)}});
  shell->answers = {(dir / "bare.brightwren").string()};
  ASSERT_TRUE(projects.OpenProject().ok());
  EXPECT_EQ(project::CurrentConfig()->MaxPages, 0);
  EXPECT_EQ(project::CurrentConfig()->UserAgent, "");
  EXPECT_EQ(shell->events.back().second["maxPages"], 0);
}

// A home page linking to 300 slow pages, so a crawl is still running while
// the test acts.
class SlowSite {
 public:
  // robots.txt allows every path; the home page links to /p/1 through /p/300, each answering after
  // 30 ms with its path as title.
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

// Polls up to 500 times, 20 ms apart, about ten seconds in all, and returns true as soon as the
// condition holds.
bool waitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// While a crawl runs, loading, new and open are refused with their busy messages, but Save As
// still writes an archive whose database passes verification and integrity_check and holds more
// than three fetched pages.
TEST_F(ProjectsHistoryTest, WhileACrawlRunsLoadingAndNewProjectsAreRefused) {
  storage::CrawlSessionEntry old = addSession("https://old.test/", 1);
  orchestrator::ClearCurrentCrawl();
  SlowSite site;
  project::UpdateCurrentConfig([](project::CrawlConfig& c) { c.MaxPages = 0; c.CrawlSpeedMs = 0; });
  JobsAPI jobs;
  std::string status;
  // StartCrawl returns only when the crawl ends, so it runs on its own thread; status is read only
  // after the join.
  std::thread run([&] { status = jobs.StartCrawl(site.URL()); });
  // Waits until the crawl is running and more than three pages are counted, so the refusals are
  // tested mid-crawl.
  ASSERT_TRUE(waitFor([] { Result<int64_t> n = storage::GetTotalPagesCount();
    return orchestrator::IsCrawlRunning() && n.ok() && *n > 3; }));
  std::string crawlDB = storage::GetDBPath();

  EXPECT_EQ(projects.LoadHistoricalCrawl(old.ID).error().message(), kBusyLoad);
  EXPECT_EQ(projects.NewProject().error().message(), kBusyNew);
  EXPECT_EQ(projects.OpenProject().error().message(), kBusyOpen);

  // An archive saved mid-crawl holds a whole, consistent database.
  testing::TempDir dir;
  shell->answers = {(dir / "midway").string()};
  Result<std::string> saved = projects.SaveProjectAs();
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  Result<project::UnpackedProject> u = project::UnpackProject((dir / "midway.brightwren").string(), (dir / "u").string());
  ASSERT_TRUE(u.ok()) << u.error().message();
  EXPECT_TRUE(storage::VerifyCrawlFile(u->DBPath).ok());
  Result<std::unique_ptr<storage::Connection>> conn = storage::OpenCrawlFileReadOnly(u->DBPath);
  ASSERT_TRUE(conn.ok());
  Result<storage::Statement> check = (*conn)->Prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check.ok());
  ASSERT_TRUE(*check->Step());
  EXPECT_EQ(check->Text(0), "ok");
  EXPECT_GT(*(*conn)->QueryInt("SELECT COUNT(*) FROM pages WHERE status_code != 0"), 3);
  // Saving mid-crawl leaves the crawl on its own database and still running.
  EXPECT_EQ(storage::GetDBPath(), crawlDB);
  EXPECT_TRUE(orchestrator::IsCrawlRunning());

  // Clearing the current crawl stops it, so StartCrawl returns "Stopped" and the thread can be
  // joined.
  orchestrator::ClearCurrentCrawl();
  run.join();
  EXPECT_EQ(status, "Stopped");
}

// Creates or truncates the file. The buffers are passed with no ownership, so libzip reads them at
// zip_close while the caller's entries are still alive.
void writeZip(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, data] : entries)
    ASSERT_GE(zip_file_add(z, name.c_str(), zip_source_buffer(z, data.data(), data.size(), 0), 0), 0);
  ASSERT_EQ(zip_close(z), 0);
}

}  // namespace
}  // namespace brightwren::api
