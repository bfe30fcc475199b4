#include "backend/storage/catalog.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "backend/storage/database.h"
#include "tests/support/test_support.h"

namespace brightwren::storage {
namespace {

namespace fs = std::filesystem;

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
  EXPECT_EQ(GetDBPath(), b->DBPath);
  EXPECT_EQ(b->DBPath, (crawls / (b->ID + ".db")).string());
  EXPECT_TRUE(fs::exists(b->DBPath));

  std::vector<CrawlSessionEntry> list = store.ListCrawls();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, b->ID);
  EXPECT_GT(list[0].SizeBytes, 0);

  Json file = Json::parse(testing::ReadFile(store.catalogPath()));
  EXPECT_EQ(testing::ReadFile(store.catalogPath()), file.dump(2));
  EXPECT_FALSE(file[0].contains("config"));
  EXPECT_EQ(file[1]["config"]["maxPages"], 5);
  EXPECT_FALSE(fs::exists(store.catalogPath() + ".tmp"));

  // A second store reads back the same catalog.
  CrawlCatalogStore reopened(crawls.string());
  Result<CrawlSessionEntry> back = reopened.GetSession(a->ID);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Config, R"({"maxPages":5})");
  EXPECT_EQ(reopened.GetSession("nope").error().message(), "session 'nope' not found");
}

TEST(CatalogTest, IdsAndTimestampsHaveTheirFixedShapes) {
  testing::TempDir dir;
  CrawlCatalogStore store((dir / "crawls").string());
  Result<CrawlSessionEntry> e = store.CreateLiveSession("https://a.test/", "sitemap", "");
  ASSERT_TRUE(e.ok());
  auto digits = [](std::string_view s) { return s.find_first_not_of("0123456789") == std::string_view::npos; };
  ASSERT_EQ(e->ID.size(), std::string("crawl_20261216_040310_0a1b2c3d").size());
  EXPECT_EQ(e->ID.substr(0, 6), "crawl_");
  EXPECT_TRUE(digits(e->ID.substr(6, 8)) && e->ID[14] == '_' && digits(e->ID.substr(15, 6)) && e->ID[21] == '_');
  EXPECT_EQ(e->ID.substr(22).find_first_not_of("0123456789abcdef"), std::string::npos);
  // "16 Dec 2026, 04:03"
  ASSERT_EQ(e->Timestamp.size(), 18u);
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

  store.UpdateSessionProgress(last.ID, 12);
  store.FinalizeSession(last.ID, SessionStatus::kComplete, 40);
  EXPECT_TRUE(store.RenameSession(keep.ID, "Keeper"));
  EXPECT_FALSE(store.RenameSession("crawl_missing", "x"));
  store.SetSessionStatus(keep.ID, SessionStatus::kPaused);

  Result<CrawlSessionEntry> done = store.GetSession(last.ID);
  EXPECT_EQ(done->Status, "Complete");
  EXPECT_EQ(done->PageCount, 40);
  EXPECT_GT(done->SizeBytes, 0);

  ASSERT_TRUE(SwitchDatabase(last.DBPath).ok());  // Release gone's file first.
  writeFile(gone.DBPath + "-wal", "x");
  writeFile(gone.DBPath + "-shm", "x");
  EXPECT_TRUE(store.DeleteSession(gone.ID));
  EXPECT_FALSE(store.DeleteSession(gone.ID));
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_FALSE(fs::exists(gone.DBPath + suffix)) << suffix;

  CrawlCatalogStore reopened((dir / "crawls").string());
  std::vector<CrawlSessionEntry> list = reopened.ListCrawls();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, last.ID);
  EXPECT_EQ(list[1].Name, "Keeper");
  EXPECT_EQ(list[1].Status, "Paused");
}

TEST(CatalogTest, RecoversFromTheTemporaryFile) {
  testing::TempDir dir;
  fs::path crawls = dir / "crawls";
  fs::create_directories(crawls);
  std::string good = R"([{"id":"crawl_1","name":"One","status":"Complete"}])";
  struct Case { const char* name; const char* catalog; std::string tmp; size_t want; };
  const Case kCases[] = {
      {"missing catalog, good tmp", nullptr, good, 1},
      {"empty catalog, good tmp", "", good, 1},
      {"corrupt catalog, good tmp", "{not json", good, 1},
      {"missing catalog, empty array tmp", nullptr, "[]", 0},
      {"missing catalog, corrupt tmp", nullptr, "[{", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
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
  EXPECT_EQ(testing::ReadFile(crawls / "catalog.json"), good);
}

}  // namespace
}  // namespace brightwren::storage
