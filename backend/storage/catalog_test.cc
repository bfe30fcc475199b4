/*
 * Exercises CrawlCatalogStore on temporary crawls folders. The tests cover creation order and file
 * format, id and timestamp shapes, updates and deletion, and refusal to delete a locked session.
 * They also cover recovery from catalog.json.tmp and from an unreadable catalog, two stores
 * sharing one folder, paths under a non-UTF-8 folder name, and session secrets. Several tests
 * switch the current database elsewhere before deleting or rebuilding, so the test itself does not
 * hold a session's file open. A second store opened on the same folder sees only what reached the
 * disk.
 */
#include "backend/storage/catalog.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "backend/storage/database.h"
#include "backend/storage/session_secrets.h"
#include "tests/support/test_support.h"

namespace brightwren::storage {
namespace {

namespace fs = std::filesystem;

// Creates or overwrites the file with exactly these bytes; the temporary stream is flushed and
// closed at the end of the statement.
void writeFile(const fs::path& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

TEST(CatalogTest, LiveSessionsAreCreatedNewestFirstAndWrittenAtomically) {
  testing::TempDir dir;
  fs::path crawls = dir / "crawls";
  CrawlCatalogStore store(crawls.string());
  EXPECT_TRUE(fs::is_directory(crawls));
  EXPECT_TRUE(store.ListCrawls().empty());

  Result<CrawlSessionEntry> a = store.CreateLiveSession("https://a.test/", "spider", R"({"maxPages":5})");
  Result<CrawlSessionEntry> b = store.CreateLiveSession("", "list", "");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->ID, b->ID) << "same-second sessions differ by their random suffix";
  EXPECT_EQ(b->Name, "Untitled Audit");
  EXPECT_EQ(a->Status, "In Progress");
  // Creating a session makes its database the current one.
  EXPECT_EQ(GetDBPath(), b->DBPath);
  EXPECT_EQ(b->DBPath, (crawls / (b->ID + ".db")).string());
  EXPECT_TRUE(fs::exists(b->DBPath));

  std::vector<CrawlSessionEntry> list = store.ListCrawls();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, b->ID);
  // ListCrawls stats each database, so a freshly created one already has a size.
  EXPECT_GT(list[0].SizeBytes, 0);

  Json file = Json::parse(testing::ReadFile(store.catalogPath()));
  // The file is exactly a two-space-indented dump, with no other whitespace.
  EXPECT_EQ(testing::ReadFile(store.catalogPath()), file.dump(2));
  // Index 0 is b, the newer session. Its empty config is left out, while a's config is stored as a
  // nested object, not a string.
  EXPECT_FALSE(file[0].contains("config"));
  EXPECT_EQ(file[1]["config"]["maxPages"], 5);
  // Normal writes never leave the fixed recovery name behind.
  EXPECT_FALSE(fs::exists(store.catalogPath() + ".tmp"));

  // A second store reads back the same catalog.
  CrawlCatalogStore reopened(crawls.string());
  Result<CrawlSessionEntry> back = reopened.GetSession(a->ID);
  ASSERT_TRUE(back.ok());
  // The config text comes back exactly through its nested JSON form.
  EXPECT_EQ(back->Config, R"({"maxPages":5})");
  EXPECT_EQ(reopened.GetSession("nope").error().message(), "session 'nope' not found");
}

TEST(CatalogTest, IdsAndTimestampsHaveTheirFixedShapes) {
  testing::TempDir dir;
  CrawlCatalogStore store((dir / "crawls").string());
  Result<CrawlSessionEntry> e = store.CreateLiveSession("https://a.test/", "sitemap", "");
  ASSERT_TRUE(e.ok());
  auto digits = [](std::string_view s) { return s.find_first_not_of("0123456789") == std::string_view::npos; };
  // 6 + 8 + 1 + 6 + 1 + 8 = 30 characters.
  ASSERT_EQ(e->ID.size(), std::string("crawl_20261216_040310_0a1b2c3d").size());
  EXPECT_EQ(e->ID.substr(0, 6), "crawl_");
  EXPECT_TRUE(digits(e->ID.substr(6, 8)) && e->ID[14] == '_' && digits(e->ID.substr(15, 6)) && e->ID[21] == '_');
  EXPECT_EQ(e->ID.substr(22).find_first_not_of("0123456789abcdef"), std::string::npos);
  // "16 Dec 2026, 04:03"
  ASSERT_EQ(e->Timestamp.size(), 18u);
  // Picks positions 2, 6, 11-12 and 15 of "DD Mon YYYY, HH:MM", which must be a space, a space, a
  // comma and space, and a colon.
  EXPECT_EQ(e->Timestamp.substr(2, 1) + e->Timestamp.substr(6, 1) + e->Timestamp.substr(11, 2) +
                e->Timestamp.substr(15, 1),
            "  , :");
}

TEST(CatalogTest, ProgressRenameFinaliseAndDelete) {
  testing::TempDir dir;
  CrawlCatalogStore store((dir / "crawls").string());
  CrawlSessionEntry keep = *store.CreateLiveSession("https://keep.test/", "spider", "");
  CrawlSessionEntry gone = *store.CreateLiveSession("https://gone.test/", "spider", "");
  CrawlSessionEntry last = *store.CreateLiveSession("https://last.test/", "spider", "");

  // Finalising after progress overwrites the count, so 40 and not 12 is expected.
  store.UpdateSessionProgress(last.ID, 12);
  store.FinalizeSession(last.ID, SessionStatus::kComplete, 40);
  EXPECT_TRUE(store.RenameSession(keep.ID, "Keeper"));
  // An unknown id gives false and writes nothing.
  EXPECT_FALSE(store.RenameSession("crawl_missing", "x"));
  store.SetSessionStatus(keep.ID, SessionStatus::kPaused);

  Result<CrawlSessionEntry> done = store.GetSession(last.ID);
  EXPECT_EQ(done->Status, "Complete");
  EXPECT_EQ(done->PageCount, 40);
  EXPECT_GT(done->SizeBytes, 0);

  ASSERT_TRUE(SwitchDatabase(last.DBPath).ok());  // Release gone's file first.
  // Companion files are created so the test can see deletion remove them too.
  writeFile(gone.DBPath + "-wal", "x");
  writeFile(gone.DBPath + "-shm", "x");
  EXPECT_TRUE(*store.DeleteSession(gone.ID));
  // A second delete finds no entry and reports false rather than an error.
  EXPECT_FALSE(*store.DeleteSession(gone.ID));
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_FALSE(fs::exists(gone.DBPath + suffix)) << suffix;

  // A fresh store sees only what was saved: last and keep, newest first.
  CrawlCatalogStore reopened((dir / "crawls").string());
  std::vector<CrawlSessionEntry> list = reopened.ListCrawls();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, last.ID);
  EXPECT_EQ(list[1].Name, "Keeper");
  EXPECT_EQ(list[1].Status, "Paused");
}

// A run elsewhere holds the session's lock: its files and entry stay.
TEST(CatalogTest, ASessionThatIsRunningIsNotDeleted) {
  testing::TempDir dir;
  CrawlCatalogStore store((dir / "crawls").string());
  CrawlSessionEntry e = *store.CreateLiveSession("https://busy.test/", "spider", "");
  // Moves the current database away, so only the SessionLock below holds the session's file.
  ASSERT_TRUE(SwitchDatabase((dir / "other.db").string()).ok());
  // Kept in an optional so the test can release it later. flock treats separate opens as separate
  // holders, so this lock blocks DeleteSession's own acquire even within one process.
  std::optional<SessionLock> run{*SessionLock::Acquire(e.DBPath)};

  Result<bool> refused = store.DeleteSession(e.ID);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "crawl session \"" + e.ID + "\" is running in another process: stop it there before deleting it");
  EXPECT_TRUE(fs::exists(e.DBPath));
  // A fresh store reads the file to confirm the entry is still on disk.
  EXPECT_TRUE(CrawlCatalogStore((dir / "crawls").string()).GetSession(e.ID).ok());

  // Closing the lock descriptor releases the flock, so the retry succeeds.
  run.reset();
  EXPECT_TRUE(*store.DeleteSession(e.ID));
  EXPECT_FALSE(fs::exists(e.DBPath));
}

TEST(CatalogTest, RecoversFromTheTemporaryFile) {
  testing::TempDir dir;
  fs::path crawls = dir / "crawls";
  fs::create_directories(crawls);
  std::string good = R"([{"id":"crawl_1","name":"One","status":"Complete"}])";
  struct Case { const char* name; const char* catalog; std::string tmp; size_t want; };
  // Expected counts: the .tmp is used whenever catalog.json is missing, empty or undecodable. An
  // empty or undecodable .tmp with no catalog gives an empty list.
  const Case kCases[] = {
      {"missing catalog, good tmp", nullptr, good, 1},
      {"empty catalog, good tmp", "", good, 1},
      {"corrupt catalog, good tmp", "{not json", good, 1},
      {"missing catalog, empty array tmp", nullptr, "[]", 0},
      {"missing catalog, corrupt tmp", nullptr, "[{", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case starts without catalog.json, since a restore in the previous case wrote one.
    fs::remove(crawls / "catalog.json");
    if (c.catalog) writeFile(crawls / "catalog.json", c.catalog);
    writeFile(crawls / "catalog.json.tmp", c.tmp);
    CrawlCatalogStore store(crawls.string());
    EXPECT_EQ(store.ListCrawls().size(), c.want);
  }
  // The restore rewrote catalog.json from the temporary file.
  fs::remove(crawls / "catalog.json");
  writeFile(crawls / "catalog.json.tmp", good);
  { CrawlCatalogStore store(crawls.string()); }
  // The restored file equals good byte for byte, so the .tmp bytes were copied as they were rather
  // than re-serialised with indentation.
  EXPECT_EQ(testing::ReadFile(crawls / "catalog.json"), good);
}

// Two processes share one crawls folder: each sees the other's sessions and
// no change is lost to the other's older copy of the catalog.
TEST(CatalogTest, StoresOnOneFolderShareTheirChanges) {
  testing::TempDir dir;
  fs::path crawls = dir / "crawls";
  // Two stores on one folder, each with its own mutex and lock descriptor, sharing only the files.
  CrawlCatalogStore first(crawls.string()), second(crawls.string());
  CrawlSessionEntry a = *first.CreateLiveSession("https://a.test/", "spider", "");
  // second rereads before inserting, so its write keeps a's entry.
  CrawlSessionEntry b = *second.CreateLiveSession("https://b.test/", "spider", "");
  first.FinalizeSession(a.ID, SessionStatus::kComplete, 3);
  // first's FinalizeSession replaced the file, so second's next call rereads it.
  ASSERT_TRUE(second.GetSession(a.ID).ok());
  EXPECT_EQ(second.GetSession(a.ID)->Status, "Complete");
  EXPECT_TRUE(second.RenameSession(a.ID, "Renamed elsewhere"));
  // A third store checks the result on disk: b is newest, and a keeps both changes.
  std::vector<CrawlSessionEntry> list = CrawlCatalogStore(crawls.string()).ListCrawls();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, b.ID);
  EXPECT_EQ(list[1].Name, "Renamed elsewhere");
  EXPECT_EQ(list[1].PageCount, 3);
  // Written owner-only, through temporary files that do not stay behind.
  EXPECT_EQ(fs::status(crawls / "catalog.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // No catalog.json.tmp-XXXXXX file remains after the writes.
  for (const fs::directory_entry& e : fs::directory_iterator(crawls))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

// An unreadable catalog is kept aside and its sessions come back from their
// databases, with what each recorded of itself when it was created.
TEST(CatalogTest, AnUnreadableCatalogIsKeptAsideAndRebuiltFromTheDatabases) {
  testing::TempDir dir;
  fs::path crawls = dir / "crawls";
  std::string older, newer;
  {
    CrawlCatalogStore store(crawls.string());
    older = store.CreateLiveSession("https://a.test/", "list", R"({"maxPages":5})")->ID;
    newer = store.CreateLiveSession("https://b.test/", "spider", "")->ID;
    // Finalised as Complete, yet the rebuild below must report it as Stopped.
    store.FinalizeSession(older, SessionStatus::kComplete, 0);
    EXPECT_EQ(store.TakeNotice(), "");
  }
  ASSERT_TRUE(SwitchDatabase((dir / "other.db").string()).ok());  // Let go of the session's file.
  // Truncated JSON: catalog.json exists but fails to decode, which triggers the move-aside and the
  // rebuild.
  writeFile(crawls / "catalog.json", "[{\"id\": \"crawl_");

  CrawlCatalogStore store(crawls.string());
  std::vector<CrawlSessionEntry> list = store.ListCrawls();
  ASSERT_EQ(list.size(), 2u);
  // Order comes from the ids, or from createdNs when both were created in the same second.
  EXPECT_EQ(list[0].ID, newer);
  EXPECT_EQ(list[1].ID, older);
  EXPECT_EQ(list[1].StartURL, "https://a.test/");
  EXPECT_EQ(list[1].Mode, "list");
  // Mode and Config can only come from the session_info row, since the file name gives neither.
  EXPECT_EQ(list[1].Config, R"({"maxPages":5})");
  EXPECT_EQ(list[1].Status, "Stopped");
  EXPECT_EQ(list[1].DBPath, (crawls / (older + ".db")).string());
  std::string notice = store.TakeNotice();
  EXPECT_NE(notice.find("could not be read"), std::string::npos) << notice;
  // The count phrase matches the plural branch of the notice.
  EXPECT_NE(notice.find("2 crawls were listed again"), std::string::npos) << notice;
  EXPECT_EQ(store.TakeNotice(), "") << "told once";
  int kept = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(crawls)) {
    if (!e.path().filename().string().starts_with("catalog.json.corrupt-")) continue;
    ++kept;
    EXPECT_EQ(testing::ReadFile(e.path()), "[{\"id\": \"crawl_");
  }
  // Exactly one aside file exists, holding the unreadable bytes unchanged.
  EXPECT_EQ(kept, 1);
  // The rebuilt list was written back as a decodable catalog.
  EXPECT_EQ(Json::parse(testing::ReadFile(crawls / "catalog.json")).size(), 2u);
}

// Database paths are stored by name, so a folder whose name is not UTF-8
// still finds them.
TEST(CatalogTest, DatabasePathsRoundTripWhateverTheFolderIsCalled) {
  testing::TempDir dir;
  fs::path crawls = dir / "caf\xe9" / "crawls";
  std::string id, path;
  {
    CrawlCatalogStore store(crawls.string());
    CrawlSessionEntry e = *store.CreateLiveSession("https://a.test/", "spider", "");
    id = e.ID;
    path = e.DBPath;
  }
  // The catalog stores only the file name, keeping the folder's bytes out of the JSON.
  EXPECT_EQ(Json::parse(testing::ReadFile(crawls / "catalog.json"))[0]["dbPath"], id + ".db");
  CrawlCatalogStore store(crawls.string());
  // Reloading joins the name back onto the folder, giving the original full path.
  EXPECT_EQ(store.GetSession(id)->DBPath, path);
}

// A session's secrets live outside the catalog, readable by the user alone,
// and go with the session.
TEST(CatalogTest, SecretsAreKeptOwnerOnlyAndDeletedWithTheSession) {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");  // No desktop bus: the file is the store.
  testing::TempDir dir;
  CrawlCatalogStore store((dir / "crawls").string());
  // Only the key names go into the catalog; the values go to the secrets store.
  CrawlSessionEntry e = *store.CreateLiveSession("https://a.test/", "spider", "", {"basicAuthPassword"});
  // SaveSessionSecrets returns an error value that is false on success.
  ASSERT_FALSE(SaveSessionSecrets(e.ID, {.BasicAuthPassword = "s3cret", .CustomHeaders = "X-Token: t"}));
  std::optional<SessionSecrets> back = LoadSessionSecrets(e.ID);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->BasicAuthPassword, "s3cret");
  EXPECT_EQ(back->CustomHeaders, "X-Token: t");
  // The secrets file is expected under the test data directory, named after the session id.
  fs::path file = testing::TestDataDir() / "secrets" / (e.ID + ".json");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The password text must not appear anywhere in the catalog file.
  EXPECT_EQ(testing::ReadFile(store.catalogPath()).find("s3cret"), std::string::npos);
  EXPECT_EQ(store.GetSession(e.ID)->SecretKeys, std::vector<std::string>{"basicAuthPassword"});

  // Releases the session's database before deleting it.
  ASSERT_TRUE(SwitchDatabase((dir / "other.db").string()).ok());
  EXPECT_TRUE(*store.DeleteSession(e.ID));
  EXPECT_FALSE(LoadSessionSecrets(e.ID).has_value());
  // Deleting the session removes both the stored secrets and their file.
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace brightwren::storage
