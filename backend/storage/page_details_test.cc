/*
 * Tests the per-page detail queries (inlinks, outlinks, redirect hops, orphans, a page's images,
 * hreflang, structured data and the paged image list) against a small seeded crawl file. The
 * fixture switches the process to a fresh database in a temporary directory and seeds it with
 * kCrawl. Its json helper runs a query through WithDB and renders the rows as JSON text, or
 * "error: " plus the message, so every case compares plain strings. Some tests build more files
 * with Connection::Open and the schema scripts, then SwitchDatabase to them and compare their
 * answers.
 */
#include "backend/storage/page_details.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "backend/storage/batch_writer.h"
#include "backend/storage/crawl_file.h"
#include "backend/storage/database.h"
#include "backend/storage/paged_query.h"
#include "backend/storage/schema.h"
#include "backend/storage/summaries.h"
#include "tests/support/sql.h"
#include "tests/support/test_support.h"

namespace brightwren::storage {
namespace {

using brightwren::testing::TempDir;

// A small crawl: a root, pages linked in several ways, a redirect chain that
// passes through a page that redirects itself, shared images.
constexpr std::string_view kCrawl = R"sql(
INSERT INTO pages (url, status_code, description) VALUES
  ('/root', 200, ''), ('/linked', 200, ''), ('/unlinked', 200, ''), ('/only-nofollow', 200, ''),
  ('/failed', 0, 'connection refused'), ('/start', 301, ''), ('/mid', 301, '');
INSERT INTO links (source_url, target_url, anchor_text, link_type) VALUES
  ('/root', '/linked', 'Linked', 'internal'),
  ('/root', 'https://ext.test/', 'Partner', 'external'),
  ('/unlinked', '/linked', 'Again', 'internal'),
  ('/root', '/only-nofollow', 'Sponsored', 'nofollow'),
  ('/root', '/linked', 'Linked twice', 'internal'),
  ('/start', '/mid', 'Redirect (301)', 'internal');
INSERT INTO redirect_hops (initial_url, hop_number, source_url, target_url, status_code, latency_ms, is_loop) VALUES
  ('/start', 1, '/start', '/a', 301, 5, 0),
  ('/start', 2, '/a', '/mid', 301, 6, 0),
  ('/start', 3, '/mid', '/end', 301, 7, 0),
  ('/start', 4, '/end', '/linked', 200, 8, 0),
  ('/mid', 1, '/mid', '/end', 301, 9, 0),
  ('/mid', 2, '/end', '/linked', 200, 10, 0);
INSERT INTO images (page_url, image_url, alt_text, status_code, content_type, size_bytes) VALUES
  ('/root', '/logo.png', 'Logo', 200, 'image/png', 500),
  ('/linked', '/logo.png', NULL, 200, NULL, NULL),
  ('/root', '/hero.jpg', '  ', 404, 'text/html', 200000),
  ('/root', '/long.png', printf('%.101c', 'x'), 200, 'image/png', 102401);
INSERT INTO hreflang_tags (source_url, lang, target_url, is_valid_lang, is_self_ref, is_reciprocal, target_status) VALUES
  ('/root', 'en', '/root', 1, 1, 1, 200),
  ('/root', 'xx-invalid', '/linked', 0, 0, 0, 404),
  ('/linked', 'en', '/linked', 1, 1, 0, 200);
INSERT INTO structured_data (page_url, schema_type, is_valid, error_msg, raw_json) VALUES
  ('/root', 'Organization', 1, '', '{"@type":"Organization"}'),
  ('/root', 'Invalid JSON', 0, 'unexpected end', '{');
)sql";

// Each test starts from its own temporary directory and its own seeded crawl.db, so no test sees
// rows another one wrote.
class PageDetailsTest : public ::testing::Test {
 protected:
  // The switch must come before seeding: exec writes through WithDB, which reaches whichever
  // database is current.
  void SetUp() override {
    ASSERT_TRUE(SwitchDatabase((dir_ / "crawl.db").string()).ok());
    exec(kCrawl);
  }

  // Runs SQL on the current database; a failure carries the database's own message into the test
  // output.
  static void exec(std::string_view sql) {
    Error err = WithDB([&](Database& db) { return db.Exec(sql); });
    ASSERT_TRUE(err.ok()) << err.message();
  }

  // Runs a query on the current database and renders its rows as JSON text.
  template <typename Query>
  static std::string json(Query&& query) {
    // Filled inside the WithDB callback through the reference capture, and read only when WithDB
    // reports no error.
    std::string out;
    Error err = WithDB([&](Database& db) -> Error {
      auto rows = query(db);
      if (!rows.ok()) return rows.error();
      out = Json(*rows).dump();
      return {};
    });
    // A failing query becomes text too, so a test can expect an exact error message as a string.
    if (err) return "error: " + err.message();
    return out;
  }

  // Holds crawl.db from SetUp and any extra files a test creates.
  TempDir dir_;
};

// Every case uses the seeded crawl. "/linked" has two inlinks from /root and one from /unlinked,
// and /root has four outlinks including one external and one nofollow.
TEST_F(PageDetailsTest, LinksInAndOut) {
  struct Case {
    const char* name;
    std::string got, want;
  };
  // Each got string is computed while the array is built, so all queries run before the first
  // comparison.
  const Case kCases[] = {
      {"inlinks keep duplicates",
       json([](Database& db) { return GetInlinks(db, "/linked"); }),
       R"([{"sourceUrl":"/root","targetUrl":"/linked","anchorText":"Linked","linkType":"internal"},)"
       R"({"sourceUrl":"/unlinked","targetUrl":"/linked","anchorText":"Again","linkType":"internal"},)"
       R"({"sourceUrl":"/root","targetUrl":"/linked","anchorText":"Linked twice","linkType":"internal"}])"},
      // No order among the image rows; sorted here by page.
      {"an image's inlinks are the pages showing it",
       json([](Database& db) {
         // An image counts as a link of type "image" from each page showing it, with the alt text
         // as anchor. /linked's NULL alt comes back as "".
         Result<std::vector<LinkRecord>> rows = GetInlinks(db, "/logo.png");
         if (rows.ok())
           std::sort(rows->begin(), rows->end(),
                     [](const LinkRecord& a, const LinkRecord& b) { return a.SourceURL < b.SourceURL; });
         return rows;
       }),
       R"([{"sourceUrl":"/linked","targetUrl":"/logo.png","anchorText":"","linkType":"image"},)"
       R"({"sourceUrl":"/root","targetUrl":"/logo.png","anchorText":"Logo","linkType":"image"}])"},
      {"outlinks in stored order, without images",
       json([](Database& db) { return GetOutlinks(db, "/root"); }),
       R"([{"sourceUrl":"/root","targetUrl":"/linked","anchorText":"Linked","linkType":"internal"},)"
       R"({"sourceUrl":"/root","targetUrl":"https://ext.test/","anchorText":"Partner","linkType":"external"},)"
       R"({"sourceUrl":"/root","targetUrl":"/only-nofollow","anchorText":"Sponsored","linkType":"nofollow"},)"
       R"({"sourceUrl":"/root","targetUrl":"/linked","anchorText":"Linked twice","linkType":"internal"}])"},
      {"no rows", json([](Database& db) { return GetOutlinks(db, "/nowhere"); }), "[]"},
  };
  // SCOPED_TRACE tags each failure with the case name.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// A generated crawl writes its rows first and its indexes last: the runs
// of each page's links are gathered from the rows then, and the trigger
// keeps them from there on.
TEST_F(PageDetailsTest, OutlinksOfRowsWrittenBeforeTheIndexes) {
  // A separate file, built without SwitchDatabase, so the expected answers can still be read from
  // the seeded crawl.db.
  const std::string path = (dir_ / "generated.db").string();
  {
    // The connection closes at the end of this block, before the file is switched to.
    Result<std::unique_ptr<Connection>> conn = Connection::Open(FileURI(path), {});
    ASSERT_TRUE(conn.ok());
    // The order is tables, then rows, then indexes, so the indexes are built over rows that
    // already exist.
    for (std::string_view script : {kTableScript, kCrawl, kIndexScript})
      ASSERT_TRUE((*conn)->Exec(script).ok());
    // The index script must be repeatable on a file that already has its indexes.
    ASSERT_TRUE((*conn)->Exec(kIndexScript).ok()) << "running the script again changes nothing";
  }
  // The expected answers come from crawl.db, which is still the current database here.
  std::vector<std::string> want;
  const char* kSources[] = {"/root", "/unlinked", "/start", "/linked"};
  for (const char* url : kSources) want.push_back(json([&](Database& db) { return GetOutlinks(db, url); }));
  // From here on, reads and writes go to generated.db.
  ASSERT_TRUE(SwitchDatabase(path).ok());
  // A link written after the indexes. "/linked" had no outlinks before, so its answer must now be
  // this single row.
  exec("INSERT INTO links (source_url, target_url, anchor_text, link_type) VALUES ('/linked', '/root', 'Up', 'internal')");
  // "/linked" is the last source in kSources, so its expectation is replaced.
  want.back() = R"([{"sourceUrl":"/linked","targetUrl":"/root","anchorText":"Up","linkType":"internal"}])";
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(kSources[i]);
    EXPECT_EQ(json([&](Database& db) { return GetOutlinks(db, kSources[i]); }), want[i]);
  }
}

// A new file keeps links by URL id and their anchor texts by id, and images
// by URL id, behind views; a file of the build before, with the texts in the
// link rows and an images table, keeps those, and one with the links table
// of earlier builds keeps that. The same crawl gives the same rows from all
// three, whether the batch writer or SQL wrote them. (A type other than the crawler's four is kept as its text;
// inlinks list such rows after the others, where the links table had them in
// the order of the type names.)
TEST_F(PageDetailsTest, LinksByURLIdAnswerAsTheLinksTableDid) {
  // ids.db is not created here. The checks below expect it to hold the links view and the anchors
  // and image_rows tables, while table.db has no links view.
  const std::string ids = (dir_ / "ids.db").string(), textAnchors = (dir_ / "text-anchors.db").string(),
                    table = (dir_ / "table.db").string();
  // table.db gets the links table layout and text-anchors.db gets the layout with anchor texts in
  // the link rows. Both get their indexes.
  for (const auto& [path, script] : {std::pair{table, std::string(kTableScript) + std::string(kIndexScript)},
                                     std::pair{textAnchors, std::string(kTextAnchorLinkIdTableScript) +
                                                                std::string(kTextImageLinkIdIndexScript)}}) {
    Result<std::unique_ptr<Connection>> conn = Connection::Open(FileURI(path), {});
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE((*conn)->Exec(script).ok());
  }
  // Runs the paged query for a category, optionally after materializing the resource summaries.
  // Then it waits up to ten seconds for the background rebuild, so the next case does not read
  // while it runs.
  auto resources = [](std::string category, bool summary) {
    std::string rows = json([&](Database& db) {
      if (summary) {
        Error err = MaterializeResourceSummaries(&db);
        if (err) return Result<PageResultChunk>(err);
      }
      QueryFilter f;
      f.Category = category;
      return ExecutePagedQuery(&db, f);
    });
    // The raw rows start a rebuild of the summaries in the background.
    EXPECT_TRUE(WaitForBackgroundRebuild(std::chrono::seconds(10)));
    return rows;
  };
  // kURLs mixes an internal page, a non-ASCII path with a query, an external host and, last, an
  // image. The inlink, outlink and image cases ask about all of them.
  const std::string kURLs[] = {"https://a.test/", "https://a.test/b", "https://a.test/ü?q=1", "https://x.test/",
                               "https://a.test/i.png"};
  struct Case {
    const char* name;
    std::function<std::string()> answer;
  };
  // Each answer is a function, so the same queries run again on every file.
  const Case kCases[] = {
      {"the links view", [] { return testing::QueryText(
                                  "SELECT group_concat(id || '|' || source_url || '|' || target_url || '|' || "
                                  "COALESCE(anchor_text, '-') || '|' || link_type, ' ') FROM "
                                  "(SELECT * FROM links ORDER BY id)"); }},
      {"internal links by target", [] { return testing::QueryText(
                                            "SELECT group_concat(source_url, ' ') FROM links WHERE link_type = "
                                            "'internal' AND target_url = 'https://a.test/b'"); }},
      {"inlinks", [&] {
         // The per-URL JSON answers are joined, so one string covers all five URLs.
         std::string out;
         for (const std::string& url : kURLs) out += json([&](Database& db) { return GetInlinks(db, url); });
         return out;
       }},
      {"outlinks", [&] {
         std::string out;
         for (const std::string& url : kURLs) out += json([&](Database& db) { return GetOutlinks(db, url); });
         return out;
       }},
      {"orphans", [] { return json([](Database& db) { return GetOrphanPages(db, "https://a.test/"); }); }},
      {"external rows before the summary", [&] { return resources("external", false); }},
      {"external summary", [&] { return resources("external", true); }},
      {"image rows before the summary", [&] { return resources("images", false); }},
      {"image summary", [&] { return resources("images", true); }},
      {"a page's images", [&] {
         std::string out;
         for (const std::string& url : kURLs) out += json([&](Database& db) { return GetPageImages(db, url); });
         return out;
       }},
      {"image rows and their issues", [] {
         std::string out;
         for (const char* key : {"", "missing_alt"})
           out += json([&](Database& db) { return GetPagedImages(db, key, "", 0, 80); });
         return out + json([](Database& db) { return GetPagedImages(db, "", "ü", 0, 80); });
       }},
  };
  // The answers from the first file (ids.db) become the expectation for the two files after it.
  std::vector<std::string> first;
  for (const std::string& path : {ids, textAnchors, table}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(SwitchDatabase(path).ok());
    // The message calls VerifyCrawlFile a second time only to print its text.
    EXPECT_TRUE(VerifyCrawlFile(path).ok()) << VerifyCrawlFile(path).message();
    EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM sqlite_master WHERE type = 'view' AND name = 'links'"),
              path == table ? 0 : 1);
    EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('anchors', 'image_rows')"),
              path == ids ? 2 : 0);
    // The 404 page lets status-dependent answers, such as orphans, differ from a 200 page.
    exec("INSERT INTO pages (url, status_code) VALUES ('https://a.test/', 200), ('https://a.test/b', 200), "
         "('https://a.test/c', 200), ('https://a.test/ü?q=1', 404)");
    {
      // The queued rows are read only after Close, so they must be in the file by then.
      BatchWriter w(100, std::chrono::hours(1));
      // Another page's links come between two visits of the first one.
      w.QueueLinks({{kURLs[0], kURLs[1], "B", "internal"},
                    {kURLs[0], kURLs[3], "", "external"},
                    {kURLs[0], kURLs[3], "again", "nofollow"},
                    {kURLs[0], kURLs[2], "frame", "iframe"}});
      // This batch comes between the two batches of kURLs[0]'s links. The outlinks must still come
      // back the same from all three files.
      w.QueueLinks({{kURLs[1], kURLs[0], "Home", "internal"}, {kURLs[1], kURLs[3], "X", "external"}});
      // "custom" is not one of the crawler's link types, so it is kept as its text.
      w.QueueLinks({{kURLs[0], kURLs[1], "B again", "internal"}, {kURLs[0], "https://a.test/c", "odd", "custom"}});
      // Two images on kURLs[0]. The second is updated to status 301 by SQL below.
      w.QueueImages({{kURLs[0], kURLs[4], "logo", 0, "", 0}, {kURLs[0], "https://a.test/p.jpg", "", 0, "", 0}});
      w.QueueImages({{kURLs[2], kURLs[4], "", 0, "", 0}});
      // Fills in kURLs[4]'s status, content type and size after its references were queued.
      w.QueueImageUpdates({{kURLs[4], 200, "image/png", 120}});
      w.Close();
    }
    // The same kind of rows are written by SQL as well, including a NULL anchor, to cover writes
    // that do not go through the batch writer.
    exec("INSERT INTO links (source_url, target_url, anchor_text, link_type) VALUES "
         "('https://a.test/c', 'https://a.test/b', 'C', 'internal'), ('https://a.test/c', 'https://y.test/', 'Y', "
         "'nofollow'), ('https://a.test/c', 'https://a.test/', 'B', 'internal'), "
         "('https://a.test/c', 'https://z.test/', NULL, 'external')");
    exec("INSERT INTO images (page_url, image_url, alt_text, status_code) VALUES "
         "('https://a.test/c', 'https://a.test/i.png', 'Logo', 200), ('https://a.test/c', 'https://a.test/ü.gif', NULL, 404)");
    // An UPDATE through images must work whether images is a table or a view over image_rows.
    exec("UPDATE images SET status_code = 301 WHERE image_url = 'https://a.test/p.jpg'");
    for (size_t i = 0; i < std::size(kCases); ++i) {
      SCOPED_TRACE(kCases[i].name);
      std::string got = kCases[i].answer();
      // Only on the first file. An empty answer there would make the later comparisons pass
      // without checking anything.
      if (first.size() <= i) {
        first.push_back(got);
        EXPECT_NE(got, "") << "the case reads something";
      } else {
        EXPECT_EQ(got, first[i]);
      }
    }
  }
}

TEST_F(PageDetailsTest, RedirectHopsOfAURLInsideAnotherChain) {
  // Flattens each hop to "initial#number source>target ". json renders the string as a JSON
  // string, hence the quotes in the expected values.
  auto hops = [](std::string url) {
    return json([&](Database& db) -> Result<std::string> {
      Result<std::vector<RedirectHopRecord>> rows = GetRedirectHops(db, url);
      if (!rows.ok()) return rows.error();
      std::string out;
      for (const RedirectHopRecord& h : *rows)
        out += h.InitialURL + "#" + std::to_string(h.HopNumber) + " " + h.SourceURL + ">" + h.TargetURL + " ";
      return out;
    });
  };
  // Its own chain plus the hop of /start's chain that leaves from it.
  EXPECT_EQ(hops("/mid"), R"("/mid#1 /mid>/end /mid#2 /end>/linked /start#3 /mid>/end ")");
  // No other chain has a hop leaving from /start, so only its own four hops come back.
  EXPECT_EQ(hops("/start"), R"("/start#1 /start>/a /start#2 /a>/mid /start#3 /mid>/end /start#4 /end>/linked ")");
  // One full record, to check the field names and that is_loop 0 reads as false.
  EXPECT_EQ(Json::parse(json([](Database& db) { return GetRedirectHops(db, "/start"); }))[0].dump(),
            R"({"initialUrl":"/start","hopNumber":1,"sourceUrl":"/start","targetUrl":"/a","statusCode":301,)"
            R"("latencyMs":5,"isLoop":false})");
}

// The seeded pages are /root, /linked, /unlinked, /only-nofollow, /failed (status 0), /start and
// /mid. /linked and /mid are internal link targets, which leaves three orphans.
TEST_F(PageDetailsTest, OrphansAreLiveAndLeaveOutTheRootAndFailures) {
  // /root: the root; /linked: an internal target; /failed: no response.
  // Only internal links count, so a page linked nofollow is an orphan.
  EXPECT_EQ(json([](Database& db) { return GetOrphanPages(db, "/root"); }),
            R"(["/unlinked","/only-nofollow","/start"])");
  // With /unlinked as the root, /root takes its place among the orphans.
  EXPECT_EQ(json([](Database& db) { return GetOrphanPages(db, "/unlinked"); }),
            R"(["/root","/only-nofollow","/start"])");
}

TEST_F(PageDetailsTest, PerPageImagesHreflangAndStructuredData) {
  // The NULL alt, content type and size come back as "" and 0.
  EXPECT_EQ(json([](Database& db) { return GetPageImages(db, "/linked"); }),
            R"([{"pageUrl":"/linked","imageUrl":"/logo.png","altText":"","statusCode":200,"contentType":"",)"
            R"("sizeBytes":0}])");
  EXPECT_EQ(json([](Database& db) { return GetPageHreflangs(db, "/root"); }),
            R"([{"sourceUrl":"/root","lang":"en","targetUrl":"/root","isValidLang":true,"isSelfRef":true,)"
            R"("isReciprocal":true,"targetStatus":200},)"
            R"({"sourceUrl":"/root","lang":"xx-invalid","targetUrl":"/linked","isValidLang":false,)"
            R"("isSelfRef":false,"isReciprocal":false,"targetStatus":404}])");
  EXPECT_EQ(json([](Database& db) { return GetPageStructuredData(db, "/root"); }),
            R"([{"pageUrl":"/root","schemaType":"Organization","isValid":true,"errorMsg":"",)"
            R"("rawJson":"{\"@type\":\"Organization\"}"},)"
            R"({"pageUrl":"/root","schemaType":"Invalid JSON","isValid":false,"errorMsg":"unexpected end",)"
            R"("rawJson":"{"}])");
  // An unknown URL and an empty URL both give empty lists from every per-page query.
  for (const char* url : {"/nowhere", ""}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(json([&](Database& db) { return GetPageImages(db, url); }), "[]");
    EXPECT_EQ(json([&](Database& db) { return GetPageHreflangs(db, url); }), "[]");
    EXPECT_EQ(json([&](Database& db) { return GetPageStructuredData(db, url); }), "[]");
    EXPECT_EQ(json([&](Database& db) { return GetRedirectHops(db, url); }), "[]");
    EXPECT_EQ(json([&](Database& db) { return GetInlinks(db, url); }), "[]");
  }
}

// The four image references are /logo.png on /root (alt "Logo"), /logo.png on /linked (NULL alt),
// /hero.jpg on /root (blank alt, 404, 200000 bytes) and /long.png on /root (101-character alt,
// 102401 bytes). 102401 is just over 100 × 1024 = 102400.
TEST_F(PageDetailsTest, PagedImages) {
  struct Case {
    const char* name;
    const char* key;
    const char* search;
    int64_t offset, limit;
    // The total is the count before offset and limit are applied; then come the page's rows in
    // order.
    const char* want;  // "total: image@page ..."
  };
  const Case kCases[] = {
      {"all references, oldest first", "", "", 0, 10, "4: /logo.png@/root /logo.png@/linked /hero.jpg@/root /long.png@/root"},
      {"broken", "broken", "", 0, 10, "1: /hero.jpg@/root"},
      {"over100kb", "over100kb", "", 0, 10, "2: /hero.jpg@/root /long.png@/root"},
      {"alt_over100", "alt_over100", "", 0, 10, "1: /long.png@/root"},
      {"missing_alt: NULL or blank", "missing_alt", "", 0, 10, "2: /logo.png@/linked /hero.jpg@/root"},
      {"image_ keys are not aliases here", "image_broken", "", 0, 10,
       "4: /logo.png@/root /logo.png@/linked /hero.jpg@/root /long.png@/root"},
      {"search over URL and alt", "", "LOGO", 0, 10, "2: /logo.png@/root /logo.png@/linked"},
      {"search is not trimmed", "", " logo", 0, 10, "0: "},
      {"search and key", "missing_alt", "logo", 0, 10, "1: /logo.png@/linked"},
      {"offset beyond the total", "", "", 10, 10, "4: "},
      {"limit 0 reads as 80, negative offset as 0", "", "", -5, 0,
       "4: /logo.png@/root /logo.png@/linked /hero.jpg@/root /long.png@/root"},
      {"a middle page", "", "", 1, 2, "4: /logo.png@/linked /hero.jpg@/root"},
      {"hostile search", "", "'; DROP TABLE images; --", 0, 10, "0: "},
  };
  // Each case reads the same seeded file, since none of them writes.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string got;
    Error err = WithDB([&](Database& db) -> Error {
      Result<ImageAssetChunk> chunk = GetPagedImages(db, c.key, c.search, c.offset, c.limit);
      if (!chunk.ok()) return chunk.error();
      // TotalCount stays 4 even when the offset skips every row, as the "offset beyond the total"
      // case expects.
      got = std::to_string(chunk->TotalCount) + ":";
      for (const ImageRecord& i : chunk->Images) got += " " + i.ImageURL + "@" + i.PageURL;
      // A trailing space for an empty page, so the result matches the "N: " form.
      if (chunk->Images.empty()) got += " ";
      return {};
    });
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(got, c.want);
  }
}

// A NULL anchor in a link row makes GetInlinks fail, and the database's message comes back as it
// is.
TEST_F(PageDetailsTest, FailuresComeBackUnwrapped) {
  exec("INSERT INTO links (source_url, target_url, anchor_text, link_type) VALUES ('/x', '/linked', NULL, 'internal')");
  EXPECT_EQ(json([](Database& db) { return GetInlinks(db, "/linked"); }), "error: column anchor_text is NULL");
  // The hop query's error names the missing table.
  exec("DROP TABLE redirect_hops");
  EXPECT_EQ(json([](Database& db) { return GetRedirectHops(db, "/start"); }), "error: no such table: redirect_hops");
  // The paged image list turns a failed count into an empty chunk.
  exec("DROP TABLE image_rows");
  // The table is dropped from the seeded crawl.db, the current database.
  std::string got = json([](Database& db) { return GetPagedImages(db, "", "", 0, 10); });
  EXPECT_EQ(got, R"({"totalCount":0,"images":[]})");
}

}  // namespace
}  // namespace brightwren::storage
