// Project archives on real files: archives written by PackProject and read
// with libzip, and hand-made archives (hostile ones included) read back.

#include "backend/project/archive.h"

#include <zip.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "backend/storage/database.h"
#include "tests/support/test_support.h"

namespace brightwren::project {
namespace {

using testing::ReadFile;
using testing::TempDir;

// The temporary stream is flushed and closed at the end of the statement.
void writeFile(const std::filesystem::path& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// A crawl database of `pages` pages at `path`, left as the current database.
void makeCrawl(const std::string& path, int pages) {
  // An ASSERT in a void helper returns only from the helper; the calling test goes on.
  ASSERT_TRUE(storage::SwitchDatabase(path).ok());
  for (int i = 0; i < pages; ++i) {
    Error err = storage::WithDB([&](storage::Database& db) {
      // Each page is its own statement, with its index in the URL so the URLs differ.
      return db.Exec("INSERT INTO pages (url, status_code, title) VALUES ('https://a.test/" + std::to_string(i) +
                     "', 200, 'T')");
    });
    ASSERT_TRUE(err.ok()) << err.message();
  }
}

// A ZIP of the given entries, in order, deflated.
void writeZip(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int code = 0;
  // Compression flags of 0 leave libzip's default method for each entry.
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, data] : entries) {
    // The buffer borrows the entry's text, which lives in `entries` until zip_close reads it.
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    ASSERT_GE(zip_file_add(z, name.c_str(), src, 0), 0) << name;
  }
  ASSERT_EQ(zip_close(z), 0);
}

// Renames an entry in place, in its local header and the central directory;
// libzip itself refuses to write two entries of one name.
void patchName(const std::filesystem::path& path, const std::string& from, const std::string& to) {
  // Equal lengths keep every later offset in the file where it was.
  ASSERT_EQ(from.size(), to.size());
  std::string z = ReadFile(path);
  int patched = 0;
  // Every offset is scanned: a local header's name starts 30 bytes after its signature, a central
  // directory entry's 46 bytes after. Exactly two hits are required, so a name found elsewhere as
  // well fails the test.
  for (size_t at = 0; at + 46 < z.size(); ++at) {
    if (z.compare(at, 4, "PK\x03\x04") == 0 && z.compare(at + 30, from.size(), from) == 0) {
      z.replace(at + 30, to.size(), to);
      ++patched;
    } else if (z.compare(at, 4, "PK\x01\x02") == 0 && z.compare(at + 46, from.size(), from) == 0) {
      z.replace(at + 46, to.size(), to);
      ++patched;
    }
  }
  ASSERT_EQ(patched, 2);
  writeFile(path, z);
}

// Rewrites the uncompressed size that both the local header and the central
// directory give the entry `name`, as a zip bomb lies about it.
void patchDeclaredSize(const std::filesystem::path& path, const std::string& name, uint32_t size) {
  std::string z = ReadFile(path);
  // Writes `size` little-endian over the four bytes at `at`.
  auto le32 = [&](size_t at) {
    for (int i = 0; i < 4; ++i) z[at + i] = static_cast<char>((size >> (8 * i)) & 0xff);
  };
  int patched = 0;
  for (size_t at = 0; at + 46 < z.size(); ++at) {
    if (z.compare(at, 4, "PK\x03\x04") == 0 && z.compare(at + 30, name.size(), name) == 0) {
      // The uncompressed size sits 22 bytes into a local header and 24 bytes into a central
      // directory entry.
      le32(at + 22);
      ++patched;
    } else if (z.compare(at, 4, "PK\x01\x02") == 0 && z.compare(at + 46, name.size(), name) == 0) {
      le32(at + 24);
      ++patched;
    }
  }
  ASSERT_EQ(patched, 2);
  writeFile(path, z);
}

// Its name "shop" is what every successful case below expects back.
const std::string kManifest = R"({"version":"1.0.0","name":"shop","config":{"maxPages":9}})";

TEST(ArchiveTest, PackWritesTwoDeflatedEntriesInOrderWithAnIndentedManifest) {
  TempDir dir;
  std::string db = (dir / "crawl.db").string();
  makeCrawl(db, 3);
  ProjectManifest m;
  m.Version = "1.0.0";
  m.Name = "shop";
  m.Config = CrawlConfig{};
  m.TotalPages = 3;
  std::string dest = (dir / "shop.brightwren").string();
  ASSERT_TRUE(PackProject(db, dest, m).ok());
  // Both temporary files are gone: the archive was renamed and the snapshot removed.
  EXPECT_FALSE(std::filesystem::exists(dest + ".tmp"));
  EXPECT_FALSE(std::filesystem::exists(dest + ".tmp.db"));

  // Each local header in file order: name, method (8 is Deflate), DOS time
  // and date (0 and 0x21: 1980-01-01, the earliest stamp).
  std::string z = ReadFile(dest);
  // Reads a little-endian 16-bit field from the archive bytes.
  auto le16 = [&](size_t at) { return static_cast<uint8_t>(z[at]) | static_cast<uint8_t>(z[at + 1]) << 8; };
  std::string layout;
  for (size_t at = 0; at + 30 < z.size(); ++at) {
    if (z.compare(at, 4, "PK\x03\x04") != 0) continue;
    layout += z.substr(at + 30, le16(at + 26)) + " method " + std::to_string(le16(at + 8)) + " time " +
              std::to_string(le16(at + 10)) + " date " + std::to_string(le16(at + 12)) + "\n";
  }
  // The end of central directory record gives the archive comment's length 20 bytes after its
  // signature.
  size_t end = z.rfind("PK\x05\x06");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(le16(end + 20), 0) << "no archive comment";
  // Date 33 is 0x21: day 1 in bits 0 to 4, month 1 in bits 5 to 8, year 0 counted from 1980.
  EXPECT_EQ(layout, "manifest.json method 8 time 0 date 33\ncrawl_data.db method 8 time 0 date 33\n");

  TempDir out;
  Result<UnpackedProject> back = UnpackProject(dest, (out / "work").string());
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->Manifest, m);
  // The JSON of the manifest keeps version before name, and its config carries every field that
  // ConfigToJson emits.
  std::string json = Json(m).dump(2);
  EXPECT_TRUE(json.starts_with("{\n  \"version\": \"1.0.0\",\n  \"name\": \"shop\",\n")) << json;
  Json written = Json::parse(json);
  EXPECT_EQ(written["config"].size(), ConfigToJson(CrawlConfig{}).size());
  // The unpacked snapshot opens as a crawl database and still holds the three pages made above.
  ASSERT_TRUE(storage::SwitchDatabase(back->DBPath).ok());
  EXPECT_EQ(*storage::GetTotalPagesCount(), 3);
}

TEST(ArchiveTest, PackFailuresLeaveTheDestinationAlone) {
  TempDir dir;
  std::string dest = (dir / "p.brightwren").string();
  writeFile(dest, "old");
  // Fails after the temporary archive was created, yet the old destination keeps its content.
  Error missingDB = PackProject((dir / "none.db").string(), dest, ProjectManifest{});
  EXPECT_EQ(missingDB.message(), "failed to open database for archiving: no database file at '" +
                                     (dir / "none.db").string() + "'");
  EXPECT_EQ(ReadFile(dest), "old");
  // The missing folder fails the temporary file's open before the missing database is ever looked
  // at.
  Error noFolder = PackProject((dir / "none.db").string(), (dir / "no" / "p.brightwren").string(), {});
  EXPECT_EQ(noFolder.message(), "failed to create project archive: open " + (dir / "no" / "p.brightwren.tmp").string() +
                                    ": No such file or directory");
}

TEST(ArchiveTest, UnpackReadsEntriesByCleanNameAndRefusesBadArchives) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;  // Empty: a text file, not a ZIP.
    std::string want;  // Error prefix; "" for success.
  };
  // "manifest in a folder" cleans to "x/manifest.json" and is ignored, so the manifest is missing;
  // both escaping names are refused in the first pass, before anything is written.
  const Case kCases[] = {
      {"not a zip", {}, "invalid or corrupted .brightwren archive: Not a zip archive"},
      {"no manifest", {{"crawl_data.db", "x"}}, "archive does not contain a valid manifest.json"},
      {"manifest in a folder", {{"x/manifest.json", kManifest}}, "archive does not contain a valid manifest.json"},
      {"manifest not json", {{"manifest.json", "{nope"}}, "malformed project manifest: [json.exception.parse_error"},
      {"bad timestamp", {{"manifest.json", R"({"createdAt":"yesterday"})"}}, "malformed project manifest: "},
      {"dot prefix", {{"./manifest.json", kManifest}, {"crawl_data.db", "db"}}, ""},
      {"other names ignored", {{"notes.txt", "x"}, {"manifest.json", kManifest}}, ""},
      {"zip slip", {{"manifest.json", kManifest}, {"../crawl_data.db", "evil"}},
       "archive entry '../crawl_data.db' points outside the project folder"},
      {"absolute name", {{"manifest.json", kManifest}, {"/tmp/evil", "evil"}},
       "archive entry '/tmp/evil' points outside the project folder"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::filesystem::path archive = dir / "a.brightwren";
    if (c.entries.empty()) {
      writeFile(archive, "this is plain text, not an archive");
    } else {
      writeZip(archive, c.entries);
    }
    // Two levels deep, so UnpackProject must create the parents, and "../crawl_data.db" would land
    // in dir/deep, which the check at the loop's end looks for.
    std::filesystem::path target = dir / "deep" / "work";
    Result<UnpackedProject> r = UnpackProject(archive.string(), target.string());
    if (c.want.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->Manifest.Name, "shop");
      EXPECT_EQ(r->DBPath, (target / "crawl_data.db").string());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "deep" / "crawl_data.db"));
  }
}

TEST(ArchiveTest, AManifestWithoutConfigGivesZeroSettingsAndALaterEntryWins) {
  TempDir dir;
  // libzip refuses two entries of one name, so the second pair is written under placeholder names
  // and renamed by patching the bytes.
  writeZip(dir / "a.brightwren", {{"manifest.json", R"({"name":"first"})"},
                                  {"crawl_data.db", "one"},
                                  {"manifest.jsoX", R"({"name":"second","unknown":1})"},
                                  {"crawl_data.dX", "two"}});
  patchName(dir / "a.brightwren", "manifest.jsoX", "manifest.json");
  patchName(dir / "a.brightwren", "crawl_data.dX", "crawl_data.db");
  Result<UnpackedProject> r = UnpackProject((dir / "a.brightwren").string(), (dir / "w").string());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Manifest.Name, "second");
  // Fields absent from the manifest stay zero or empty, and the unknown key is ignored.
  EXPECT_EQ(r->Manifest.Config.MaxPages, 0);
  EXPECT_EQ(r->Manifest.Config.UserAgent, "");
  EXPECT_EQ(r->Manifest.CreatedAt, platform::TimePoint{});
  // The later database entry replaced the earlier one.
  EXPECT_EQ(ReadFile(r->DBPath), "two");

  writeZip(dir / "b.brightwren", {{"manifest.json", R"({"name":"no database"})"}});
  r = UnpackProject((dir / "b.brightwren").string(), (dir / "w2").string());
  ASSERT_TRUE(r.ok());
  // DBPath is still set, but no file was written there.
  EXPECT_FALSE(std::filesystem::exists(r->DBPath));
}

TEST(ArchiveTest, ZipBombsAreStoppedBeforeTheyFillTheDisk) {
  TempDir dir;
  std::filesystem::path archive = dir / "bomb.brightwren";
  // 4 MiB of zero bytes deflates to a small entry, the shape of a bomb.
  writeZip(archive, {{"manifest.json", kManifest}, {"crawl_data.db", std::string(4 << 20, '\0')}});

  // Honest sizes that do not fit: nothing is written.
  UnpackOptions tight;
  tight.freeSpace = [](const std::filesystem::path&) -> uint64_t { return 1000; };
  Result<UnpackedProject> r = UnpackProject(archive.string(), (dir / "w1").string(), tight);
  ASSERT_FALSE(r.ok());
  // 4 << 20 is 4194304, the honest declared size, refused before anything is written.
  EXPECT_EQ(r.error().message(), "archive does not fit the free space: its database needs 4194304 bytes, 1000 are free");
  EXPECT_FALSE(std::filesystem::exists(dir / "w1" / "crawl_data.db"));

  // An entry that inflates past the size it declares is cut off and removed.
  patchDeclaredSize(archive, "crawl_data.db", 10);
  r = UnpackProject(archive.string(), (dir / "w2").string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "entry 'crawl_data.db' is larger than its declared size of 10 bytes");
  EXPECT_FALSE(std::filesystem::exists(dir / "w2" / "crawl_data.db"));

  writeZip(archive, {{"manifest.json", std::string(100, ' ') + "{}"}});
  UnpackOptions small;
  small.maxManifestBytes = 50;
  r = UnpackProject(archive.string(), (dir / "w3").string(), small);
  ASSERT_FALSE(r.ok());
  // 100 spaces and "{}" make 102 bytes, above the limit of 50, refused in the first pass.
  EXPECT_EQ(r.error().message(), "archive entry 'manifest.json' is too large: 102 bytes");
}

}  // namespace
}  // namespace brightwren::project
