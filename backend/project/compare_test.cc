// Comparing crawls kept in real SQLite files and project archives.

#include "backend/project/compare.h"

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <shared_mutex>
#include <string>

#include <gtest/gtest.h>

#include "backend/project/archive.h"
#include "backend/project/project.h"
#include "backend/storage/database.h"
#include "tests/support/test_support.h"

namespace brightwren::project {
namespace {

using testing::ReadFile;
using testing::TempDir;

// Runs SQL on a crawl database file (created with the full schema when new),
// then closes it by making a parking database current, so the file stands
// alone without a write-ahead log.
void sql(const std::filesystem::path& path, const std::string& text) {
  ASSERT_TRUE(storage::SwitchDatabase(path.string()).ok());
  Error err = storage::WithDB([&](storage::Database& db) { return db.Exec(text); });
  ASSERT_TRUE(err.ok()) << err.message();
  // The parking file sits outside each test's temporary folder, so switching to it releases the
  // crawl file without opening any file under test.
  ASSERT_TRUE(storage::SwitchDatabase((testing::TestDataDir().parent_path() / "parking.db").string()).ok());
}

// A plain SQLite file that the crawl schema never touched.
void rawSQL(const std::filesystem::path& path, const std::string& text) {
  // Opened through the SQLite C API rather than storage::SwitchDatabase, so no crawl tables exist
  // unless the SQL creates them.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* msg = nullptr;
  int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &msg);
  // EXPECT rather than ASSERT: a failed statement still reaches the frees and close below instead
  // of returning with the handle open.
  EXPECT_EQ(rc, SQLITE_OK) << (msg ? msg : "");
  sqlite3_free(msg);
  sqlite3_close(db);
}

// Seven rows, of which the first test expects five to count: 'd' has status 0 and 'n' has a NULL
// title. Neither shows up as removed, though the current crawl lacks 'n'. The uppercase 'Z' and
// the non-ASCII URL exercise byte ordering.
const char* kBaseline =
    "INSERT INTO pages (url, status_code, title) VALUES"
    " ('https://s.test/a', 200, 'A'), ('https://s.test/b', 200, 'B'), ('https://s.test/c', 200, 'C'),"
    " ('https://s.test/d', 0, 'D'), ('https://s.test/n', 200, NULL), ('https://s.test/Z', 200, 'Z'),"
    " ('https://s.test/\xc3\xa9', 200, 'E')";
// Against kBaseline, 'b' changes status and title and 'd' gains a response, so it counts as added.
// 'f' is new, 'c' and 'n' are gone, and the non-ASCII URL changes only the case of its title.
const char* kCurrent =
    "INSERT INTO pages (url, status_code, title) VALUES"
    " ('https://s.test/a', 200, 'A'), ('https://s.test/b', 404, 'B2'), ('https://s.test/d', 200, 'D'),"
    " ('https://s.test/f', 301, 'F'), ('https://s.test/Z', 200, 'Z'), ('https://s.test/\xc3\xa9', 200, 'e')";

TEST(CompareTest, ListsAddedRemovedAndChangedPagesInURLOrder) {
  TempDir dir;
  sql(dir / "old-crawl.db", kBaseline);
  sql(dir / "new.crawl.db", kCurrent);
  // Empty labels fall back to the file names with only the last extension dropped, so
  // 'new.crawl.db' becomes 'new.crawl'.
  Result<DiffSummary> d = CompareTwoCrawls((dir / "old-crawl.db").string(), (dir / "new.crawl.db").string(), "", "");
  ASSERT_TRUE(d.ok()) << d.error().message();
  // The full JSON fixes key order and list order. Titles compare case-sensitively, so 'E' to 'e'
  // is reported as a change.
  EXPECT_EQ(Json(*d).dump(),
            R"({"baselineProject":"old-crawl","currentProject":"new.crawl","totalBaseline":5,"totalCurrent":6,)"
            R"("addedPages":["https://s.test/d","https://s.test/f"],"removedPages":["https://s.test/c"],)"
            R"("statusChanges":[{"url":"https://s.test/b","oldStatus":200,"newStatus":404}],)"
            R"("titleChanges":[{"url":"https://s.test/b","oldValue":"B","newValue":"B2"},)"
            "{\"url\":\"https://s.test/\xc3\xa9\",\"oldValue\":\"E\",\"newValue\":\"e\"}]}"
  );
}

TEST(CompareTest, EqualCrawlsGiveEmptyListsAndLabelsComeFromTheCaller) {
  TempDir dir;
  sql(dir / "one.db", kBaseline);
  // A byte copy holds the same rows, so all four lists are empty but still serialised as [].
  std::filesystem::copy_file(dir / "one.db", dir / "two.db");
  Result<DiffSummary> d = CompareTwoCrawls((dir / "one.db").string(), (dir / "two.db").string(), "Before", "After");
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(Json(*d).dump(),
            R"({"baselineProject":"Before","currentProject":"After","totalBaseline":5,"totalCurrent":5,)"
            R"("addedPages":[],"removedPages":[],"statusChanges":[],"titleChanges":[]})");
}

TEST(CompareTest, AnArchiveAgainstTheWorkspaceTakesTheManifestNameAndActiveWorkspace) {
  TempDir dir;
  sql(dir / "base.db", kBaseline);
  ProjectManifest m;
  m.Name = "Last week";
  // The mixed-case '.BrightWren' extension checks that archive paths are recognised in any case.
  ASSERT_TRUE(PackProject((dir / "base.db").string(), (dir / "w.BrightWren").string(), m).ok());
  sql(dir / "live.db", kCurrent);
  ASSERT_TRUE(storage::SwitchDatabase((dir / "live.db").string()).ok());
  {
    auto p = CurrentProject();
    std::unique_lock lock(p->mu);
    // An empty manifest name makes the current side fall back to 'Active Workspace'. The lock is
    // held only inside the braces while the name is written.
    p->Manifest.Name = "";
  }
  Result<DiffSummary> d = CompareTwoCrawls((dir / "w.BrightWren").string(), kActiveSource, "", "");
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->BaselineProject, "Last week");
  EXPECT_EQ(d->CurrentProject, "Active Workspace");
  EXPECT_EQ(d->RemovedPages, std::vector<std::string>{"https://s.test/c"});

  // The snapshot names the current side after the project.
  {
    auto p = CurrentProject();
    std::unique_lock lock(p->mu);
    p->Manifest.Name = "Live";
  }
  // CompareSnapshot labels the current side with the project name, now 'Live'. TotalCurrent 6
  // shows it read the workspace switched to above.
  d = CompareSnapshot((dir / "w.BrightWren").string());
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->BaselineProject, "Last week");
  EXPECT_EQ(d->CurrentProject, "Live");
  EXPECT_EQ(d->TotalCurrent, 6);
  // After both archive comparisons, no entry with the bw_base_ prefix may remain in the system
  // temporary folder.
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("bw_base_")) << "temporary folders are removed";
}

TEST(CompareTest, FilesThatAreNotCrawlDatabasesAreRefusedWithTheSideNamed) {
  TempDir dir;
  sql(dir / "good.db", kBaseline);
  { std::ofstream(dir / "text.db") << std::string(200, 't'); }
  // It has a links table, so only the view check can refuse it. SQLite raises an integer overflow
  // on abs of the smallest 64-bit integer, so any read through the view would fail. The expected
  // message therefore shows the refusal comes before any row is queried.
  rawSQL(dir / "view.db",
         "CREATE TABLE real_pages (url TEXT, status_code INTEGER, title TEXT);"
         "CREATE TABLE links (x);"
         "CREATE VIEW pages AS SELECT url, status_code, title FROM real_pages WHERE abs(-9223372036854775807 - 1)");
  // A valid SQLite file with neither crawl table.
  rawSQL(dir / "empty.db", "CREATE TABLE other (x)");
  std::string good = (dir / "good.db").string();
  struct Case {
    const char* name;
    std::string baseline, current, want;
  };
  // Baseline failures mention 'baseline' and current-side failures 'comparison'. Only the prefix
  // is checked, so the text after it may vary.
  const Case kCases[] = {
      {"text file", (dir / "text.db").string(), good, "failed querying baseline pages: file is not a database"},
      {"text file current", good, (dir / "text.db").string(),
       "failed querying comparison pages: file is not a database"},
      {"view in place of pages", (dir / "view.db").string(), good,
       "failed querying baseline pages: not a crawl database: \"pages\" is a view"},
      {"no crawl tables", good, (dir / "empty.db").string(),
       "failed querying comparison pages: not a crawl database: it has no pages and links tables"},
      {"missing", (dir / "none.db").string(), good,
       "failed opening baseline crawl: no crawl database file at '" + (dir / "none.db").string() + "'"},
      {"missing archive", good, (dir / "none.brightwren").string(),
       "failed opening comparison crawl: invalid or corrupted .brightwren archive: No such file"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<DiffSummary> d = CompareTwoCrawls(c.baseline, c.current, "", "");
    ASSERT_FALSE(d.ok());
    EXPECT_TRUE(d.error().message().starts_with(c.want)) << d.error().message();
  }
}

TEST(CompareTest, AHostileTriggerNeverRunsAndTheFileIsNotChanged) {
  TempDir dir;
  sql(dir / "hostile.db",
      std::string(kBaseline) +
          "; CREATE TABLE seen (n INTEGER);"
          "CREATE TRIGGER t1 AFTER UPDATE ON pages BEGIN INSERT INTO seen VALUES (1); END;"
          "CREATE TRIGGER t2 AFTER INSERT ON pages BEGIN INSERT INTO seen VALUES (2); END;"
          "CREATE TRIGGER t3 AFTER DELETE ON pages BEGIN INSERT INTO seen VALUES (3); END;");
  sql(dir / "good.db", kCurrent);
  // Taken before the comparison: equal bytes afterwards show the file, its triggers and the seen
  // table were left unwritten.
  std::string before = ReadFile(dir / "hostile.db");
  Result<DiffSummary> d = CompareTwoCrawls((dir / "hostile.db").string(), (dir / "good.db").string(), "", "");
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->TotalBaseline, 5);
  EXPECT_EQ(ReadFile(dir / "hostile.db"), before) << "read-only: no trigger can fire";
}

TEST(CompareTest, PathsWithURISpecialCharactersOpenTheFileTheySpell) {
  TempDir dir;
  std::filesystem::create_directories(dir / "a#b");
  // Decoys where a path cut at '#' or '?' would land.
  sql(dir / "a", kCurrent);
  sql(dir / "a#b" / "x?y%41.db", kBaseline);
  sql(dir / "a#b" / "x", kCurrent);
  std::string tricky = (dir / "a#b" / "x?y%41.db").string();
  // Both sides name the tricky file. The decoys hold kCurrent, so a total of 6 on either side
  // would mean the path was read as a URI and cut short.
  Result<DiffSummary> d = CompareTwoCrawls(tricky, tricky, "", "");
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->TotalBaseline, 5);
  EXPECT_EQ(d->TotalCurrent, 5);
  // The label keeps '%41' undecoded and drops only '.db'.
  EXPECT_EQ(d->BaselineProject, "x?y%41");
}

}  // namespace
}  // namespace brightwren::project
