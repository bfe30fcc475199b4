/*
 * Drives the verifier against a local HTTP server that answers any /img/<lowercase letters or
 * digits>.png with a 1234-byte PNG, each test on its own temporary crawl database. The tests cover
 * checking each URL once, ignoring empty and late URLs, handing results over in bounded batches,
 * filling rows added later, and reusing one connection per worker.
 */
#include "backend/orchestrator/asset_verifier.h"

#include <gtest/gtest.h>

#include "backend/crawler/http/client.h"
#include "backend/storage/database.h"
#include "tests/support/http_test_server.h"
#include "tests/support/sql.h"
#include "tests/support/test_support.h"

namespace brightwren::orchestrator {
namespace {

using testing::CountRows;

using testing::HttpTestServer;
using testing::TestResponse;

class AssetVerifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Error err = storage::SwitchDatabase((dir_.path() / "crawl.db").string());
    ASSERT_TRUE(err.ok()) << err.message();
    server_.Serve("/img/[a-z0-9]+\\.png", TestResponse{.ContentType = "image/png", .Body = std::string(1234, 'x')});
  }

  // Adds one image row per page p<from> to p<from+pages-1>; addImageRows(logo, 25, 25) adds p25 to
  // p49.
  void addImageRows(const std::string& imageURL, int pages, int from = 0) {
    Error err = storage::WithDB([&](storage::Database& db) -> Error {
      for (int i = from; i < from + pages; ++i)
        if (Error e = db.Exec("INSERT INTO images (page_url, image_url) VALUES ('https://s.test/p" +
                              std::to_string(i) + "', '" + imageURL + "')"))
          return e;
      return {};
    });
    ASSERT_TRUE(err.ok()) << err.message();
  }


  testing::TempDir dir_;
  HttpTestServer server_;
};

TEST_F(AssetVerifierTest, EachURLIsCheckedOnceAndEveryRowGetsTheResult) {
  const std::string logo = server_.URL("/img/logo.png");
  addImageRows(logo, 25);
  AssetVerifier verifier;
  verifier.Start(6);
  // Duplicates and the empty URL are dropped in Submit, so logo is queued once across both calls.
  verifier.Submit({logo, "", logo});
  verifier.Submit({logo, server_.URL("/img/missing.gif")});
  verifier.CloseAndWait();
  verifier.Submit({server_.URL("/img/late.png")});  // Ignored after the close.

  EXPECT_EQ(server_.Hits("/img/logo.png"), 1);
  EXPECT_EQ(server_.Hits("/img/late.png"), 0);
  // The two requests are logo.png and missing.gif.
  EXPECT_EQ(server_.Requests().size(), 2u) << "the empty URL is never checked";
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM images WHERE status_code = 200 AND content_type = 'image/png'"
                  " AND size_bytes = 1234"),
            25);

  // Rows that pages add after the result was written are filled in from it.
  addImageRows(logo, 25, 25);
  // Results are written only onto rows present when they arrive, so the 25 new rows are still
  // unchecked.
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM images WHERE status_code = 0"), 25);
  // Copies the stored result onto the unchecked rows of the same URL, bringing all 50 to the
  // checked values.
  ASSERT_TRUE(FillImageRowsFromCheckedOnes().ok());
  EXPECT_EQ(testing::CountRows("SELECT COUNT(*) FROM images WHERE status_code = 200 AND content_type = 'image/png'"
                  " AND size_bytes = 1234"),
            50);
}

TEST_F(AssetVerifierTest, ResultsAreHandedOverInBatchesOfAtMostAHundred) {
  std::vector<std::string> urls;
  for (int i = 0; i < 250; ++i) urls.push_back(server_.URL("/img/i" + std::to_string(i) + ".png"));
  std::vector<size_t> batches;
  size_t written = 0;
  {
    // The writer runs on the flusher thread; batches and written are read only after CloseAndWait
    // has joined it.
    AssetVerifier verifier([&](std::vector<storage::ImageUpdateRecord> batch) {
      batches.push_back(batch.size());
      for (const storage::ImageUpdateRecord& r : batch) written += r.StatusCode == 200 && r.SizeBytes == 1234;
    });
    verifier.Start(6);
    verifier.Submit(urls);
    verifier.CloseAndWait();
    // 250 results at no more than 100 a batch need at least three batches; timer flushes may add
    // more, smaller ones.
    EXPECT_EQ(written, 250u) << "every result is handed over before CloseAndWait returns";
  }
  for (size_t n : batches) EXPECT_TRUE(n >= 1 && n <= 100) << n;
  EXPECT_GE(batches.size(), 3u);
  EXPECT_EQ(server_.Requests().size(), 250u);
}

TEST_F(AssetVerifierTest, EachWorkerKeepsItsConnectionAlive) {
  HttpTestServer server(testing::ServerOptions{.KeepAlive = true});
  server.Serve("/img/[0-9]+\\.png", TestResponse{.ContentType = "image/png", .Body = std::string(1234, 'x')});
  std::vector<std::string> urls;
  for (int i = 0; i < 60; ++i) urls.push_back(server.URL("/img/" + std::to_string(i) + ".png"));
  size_t written = 0;
  const http::TransferCounters before = http::GetTransferCounters();
  {
    AssetVerifier verifier([&](std::vector<storage::ImageUpdateRecord> batch) {
      for (const storage::ImageUpdateRecord& r : batch) written += r.StatusCode == 200 && r.SizeBytes == 1234;
    });
    verifier.Start(3);
    verifier.Submit(urls);
    verifier.CloseAndWait();
  }
  const http::TransferCounters after = http::GetTransferCounters();
  EXPECT_EQ(written, urls.size());
  // The counters are process-wide, so the test compares differences taken around the run.
  EXPECT_EQ(after.Transfers - before.Transfers, 60);
  // Three workers make 60 transfers over at most three new connections, since each worker reuses
  // its own.
  EXPECT_LE(after.NewConnections - before.NewConnections, 3) << "one connection per worker, reused";
}

}  // namespace
}  // namespace brightwren::orchestrator
