/*
 * Exercises ReAuditUrl against a temporary crawl database and a local HTTP server. The fixture
 * switches to a fresh database and sets a config with title extraction off. It also serves a
 * robots.txt that disallows /private, plus a /target page. Most tests first plant an old page with
 * rows in several tables through raw SQL. They then serve a new response, re-audit, and read back
 * concatenated columns to see which tables were replaced, kept or cleared. The last tests check
 * that page sets are updated and that the JobsAPI batch counts only the URLs actually stored.
 */
#include <gtest/gtest.h>

#include "backend/api/jobs_api.h"
#include "backend/orchestrator/engine.h"
#include "backend/project/config.h"
#include "backend/storage/database.h"
#include "backend/storage/page_sets.h"
#include "tests/support/http_test_server.h"
#include "tests/support/sql.h"
#include "tests/support/test_support.h"

namespace brightwren::orchestrator {
namespace {

using testing::CountRows;
using testing::ExecSQL;
using testing::QueryText;

using testing::HttpTestServer;
using testing::TestResponse;

// Runs outside the fixture, so no database has been switched in. Both the function and the JobsAPI
// wrapper report failure.
TEST(ReAuditNoDatabaseTest, FailsWithoutACrawlDatabase) {
  EXPECT_EQ(ReAuditUrl("https://s.test/").message(), "database not initialized");
  EXPECT_FALSE(api::JobsAPI().ReAuditUrl("https://s.test/"));
}

class ReAuditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Error err = storage::SwitchDatabase((dir_.path() / "crawl.db").string());
    ASSERT_TRUE(err.ok()) << err.message();
    project::CrawlConfig config;
    config.TimeoutSec = 5;
    config.ExtractTitle = false;  // The re-audit stores every value whatever the switches.
    project::SetCurrentConfig(config);
    // Makes every URL under /private disallowed, which the robots test relies on.
    server_.Serve("/robots.txt", TestResponse{.ContentType = "text/plain", .Body = "User-agent: *\nDisallow: /private\n"});
    // A plain page used as the redirect target and as one of the URLs in the batch test.
    server_.Serve("/target", TestResponse{.Body = "<title>Target</title>"});
  }




  // A stored page with two images, a JSON-LD block, a link and two old hops.
  void storeOldPage(const std::string& url) {
    // Depth 3, inlinks 7 and pagerank 42.5 are analysis columns, which a re-audit must leave
    // untouched.
    testing::ExecSQL("INSERT INTO pages (url, title, status_code, depth, inlinks, pagerank) VALUES ('" + url +
         "', 'Old title', 200, 3, 7, 42.5)");
    ExecSQL("INSERT INTO images (page_url, image_url) VALUES ('" + url + "', '" + url + "/a.png'), ('" + url + "', '" +
         url + "/b.png')");
    ExecSQL("INSERT INTO structured_data (page_url, schema_type, raw_json) VALUES ('" + url + "', 'Article', '{}')");
    ExecSQL("INSERT INTO links (source_url, target_url, link_type) VALUES ('" + url + "', '" + url + "/x', 'internal')");
    // Two hops whose targets, old1 and old2, differ from any new trace, so a replacement is
    // visible.
    ExecSQL("INSERT INTO redirect_hops (initial_url, hop_number, source_url, target_url, status_code, latency_ms) VALUES ('" + url +
         "', 1, '" + url + "', 'old1', 301, 1), ('" + url + "', 2, 'old1', 'old2', 200, 1)");
  }

  testing::TempDir dir_;
  HttpTestServer server_;
};

TEST_F(ReAuditTest, ANewURLGetsItsRowImagesAndJSONLD) {
  server_.Serve("/new", TestResponse{.Body = R"(<html><head><title>Fresh page</title>
      <script type="application/ld+json">{"@context":"https://schema.org","@type":"Product","name":"x"}</script>
      </head><body><h1>Hello</h1><img src="/i1.png" alt="one"><img src="/i2.png"><a href="/target">t</a></body></html>)"});
  const std::string url = server_.URL("/new");
  ASSERT_TRUE(ReAuditUrl(url).ok());
  // Title and h1 come from the body even though ExtractTitle is false. Depth and inlinks are 0
  // from the new row's defaults. There is one outlink, two images and an indexable page. With no
  // extractors configured, custom_extractions encodes as "{}".
  EXPECT_EQ(testing::QueryText("SELECT title || '|' || h1 || '|' || status_code || '|' || depth || '|' || inlinks || '|' ||"
                 " outlinks || '|' || images_count || '|' || indexable || '|' || custom_extractions FROM pages"),
            "Fresh page|Hello|200|0|0|1|2|1|{}");
  // New image rows carry the unverified status 0 written by the re-audit.
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM images WHERE page_url = '" + url + "' AND status_code = 0"), 2);
  EXPECT_EQ(testing::QueryText("SELECT schema_type FROM structured_data WHERE page_url = '" + url + "'"), "Product");
  // The page's anchor is counted in outlinks, but the re-audit never writes link rows.
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM links"), 0) << "links are not touched";
}

TEST_F(ReAuditTest, RedirectsReplaceHopsAndKeepImages) {
  const std::string url = server_.URL("/moved");
  storeOldPage(url);

  // Now a 301: new hops, empty title, old images and JSON-LD kept; the
  // analysis columns keep their stored values.
  server_.Serve("/moved", TestResponse{.Status = 301, .Headers = {{"Location", "/target"}}});
  ASSERT_TRUE(ReAuditUrl(url).ok());
  // The title is empty because a redirect is not parsed, while depth, inlinks and pagerank keep
  // their planted values through the upsert.
  EXPECT_EQ(testing::QueryText("SELECT status_code || '|' || redirect_url || '|' || title || '|' || depth || '|' || inlinks || '|'"
                 " || pagerank FROM pages WHERE url = '" + url + "'"),
            "301|" + server_.URL("/target") + "||3|7|42.5");
  // The two old hops are replaced by the new trace: hop 1 is the 301 to /target, and hop 2 is the
  // final 200 response with an empty target.
  EXPECT_EQ(testing::QueryText("SELECT group_concat(hop_number || ':' || target_url || ':' || status_code, ' ') FROM"
                 " (SELECT * FROM redirect_hops WHERE initial_url = '" + url + "' ORDER BY hop_number)"),
            "1:" + server_.URL("/target") + ":301 2::200");
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM images WHERE page_url = '" + url + "'"), 2);
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM structured_data WHERE page_url = '" + url + "'"), 1);
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM links"), 1);

  // A 3xx without Location deletes the hops and adds none.
  server_.Serve("/moved", TestResponse{.Status = 302});
  // A 302 with no Location header has no redirect URL and produces no trace.
  ASSERT_TRUE(ReAuditUrl(url).ok());
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM redirect_hops WHERE initial_url = '" + url + "'"), 0);
  EXPECT_EQ(testing::QueryText("SELECT status_code || '|' || redirect_url FROM pages WHERE url = '" + url + "'"), "302|");
}

TEST_F(ReAuditTest, AContentPageAfterARedirectKeepsTheOldHops) {
  const std::string url = server_.URL("/back");
  storeOldPage(url);
  testing::ExecSQL("UPDATE pages SET status_code = 301, redirect_url = 'old1' WHERE url = '" + url + "'");
  server_.Serve("/back", TestResponse{.Body = "<title>Back again</title><img src=\"/only.png\">"});
  // A content page rewrites images and structured data but not hops, so the two planted hops
  // survive while redirect_url is cleared.
  ASSERT_TRUE(ReAuditUrl(url).ok());
  EXPECT_EQ(testing::QueryText("SELECT status_code || '|' || redirect_url || '|' || title FROM pages WHERE url = '" + url + "'"),
            "200||Back again");
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM redirect_hops WHERE initial_url = '" + url + "'"), 2);
  EXPECT_EQ(testing::QueryText("SELECT group_concat(image_url) FROM images WHERE page_url = '" + url + "'"),
            server_.URL("/only.png"));
  // The new body has no JSON-LD, so the planted Article block is deleted.
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM structured_data WHERE page_url = '" + url + "'"), 0);
}

TEST_F(ReAuditTest, RobotsBlockedAndFailedFetches) {
  const std::string blocked = server_.URL("/private/page");
  storeOldPage(blocked);
  // The old row is updated in place: status 0, the robots description and not indexable. Its title
  // stays "Old title".
  ASSERT_TRUE(ReAuditUrl(blocked).ok());
  EXPECT_EQ(testing::QueryText("SELECT status_code || '|' || description || '|' || indexable || '|' || title FROM pages WHERE url = '" +
                 blocked + "'"),
            "0|Disallowed by robots.txt|0|Old title");
  // Zero hits proves the blocked page was never fetched.
  EXPECT_EQ(server_.Hits("/private/page"), 0);
  ASSERT_TRUE(ReAuditUrl(server_.URL("/private/never-stored")).ok());
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM pages"), 1) << "a blocked page without a row stays without one";

  // A fetch that fails is stored as status 0, not reported as an error.
  const std::string gone = "http://127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/gone";
  ASSERT_TRUE(ReAuditUrl(gone).ok());
  EXPECT_EQ(testing::CountRows("SELECT status_code FROM pages WHERE url = '" + gone + "'"), 0);
}

// A finished crawl's page sets stay current: the tables and counts read
// them, not their conditions, and the retitled page's group follows it.
TEST_F(ReAuditTest, TheAnalysisPageSetsStayCurrent) {
  const std::string url = server_.URL("/retitled");
  storeOldPage(url);
  testing::ExecSQL("INSERT INTO pages (url, title, status_code) VALUES ('" + server_.URL("/other") +
                   "', 'Old title', 200)");
  Result<std::shared_ptr<storage::Database>> db = storage::GetDB();
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(storage::WritePageSets(db->get()).ok());
  const std::string duplicates = "SELECT COUNT(*) FROM page_sets WHERE name = 'title_duplicate'";
  ASSERT_EQ(testing::CountRows(duplicates), 2);

  server_.Serve("/retitled", TestResponse{.Body = "<title>New title</title>"});
  ASSERT_TRUE(ReAuditUrl(url).ok());
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM page_sets WHERE name = '#current'"), 1);
  EXPECT_EQ(testing::CountRows(duplicates), 0);
}

TEST_F(ReAuditTest, ReAuditUrlsCountsTheURLsStored) {
  // The trigger aborts any insert of a URL ending in /refused, making that one store fail.
  testing::ExecSQL("CREATE TRIGGER refuse BEFORE INSERT ON pages WHEN NEW.url LIKE '%/refused' BEGIN"
       " SELECT RAISE(ABORT, 'refused'); END");
  api::JobsAPI jobs;
  // Of the three URLs, /target and /missing are stored, /missing as its 404, and /refused fails,
  // giving 2.
  EXPECT_EQ(jobs.ReAuditUrls({server_.URL("/target"), server_.URL("/refused"), server_.URL("/missing")}), 2);
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM pages WHERE status_code = 404"), 1);
  // The trigger's abort message comes back as the error from the failed store.
  EXPECT_EQ(ReAuditUrl(server_.URL("/refused")).message(), "refused");
}

}  // namespace
}  // namespace brightwren::orchestrator
