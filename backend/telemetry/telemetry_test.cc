/*
 * Checks the logger's line format, file location, append mode and whole lines under concurrent
 * writers, the trace ring's size and order, and the metrics counters and snapshot keys. Log files
 * are read back through readLines, which parses each line as JSON. The metrics test expects both
 * counters still at zero, so nothing in the process may count a fetch before it runs.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/platform/app_dir.h"
#include "backend/telemetry/logger.h"
#include "backend/telemetry/metrics.h"
#include "backend/telemetry/traces.h"
#include "tests/support/test_support.h"

namespace brightwren::telemetry {
namespace {

std::vector<Json> readLines(const std::string& path) {
  std::vector<Json> lines;
  std::string text = testing::ReadFile(path);
  size_t start = 0;
  // Splits on '\n' only; a trailing piece with no line feed is left unparsed and flagged by the
  // check below.
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(Json::parse(text.substr(start, end - start)));
  EXPECT_EQ(start, text.size()) << "every line ends with a line feed";
  return lines;
}

TEST(LoggerTest, WritesOneOrderedObjectPerLineInTheDataFolder) {
  Logger& log = GetLogger();
  EXPECT_EQ(log.GetFilePath(), (platform::AppDataDir() / "logs" / "crawler.log").string());
  LogWarn("Crawled URL returned error or non-200 status", {{"url", "https://a.test/x"}, {"statusCode", 404}});
  LogInfo("plain");
  LogInfo("bad bytes", {{"url", "https://a.test/\xff"}});

  std::vector<Json> lines = readLines(log.GetFilePath());
  // Exactly three lines, so the data folder's log has to be empty when this test starts.
  ASSERT_EQ(lines.size(), 3u);
  std::string keys;
  for (const auto& [key, value] : lines[0].items()) keys += key + " ";
  // The entry's keys keep the order they were written in, while the fields object's keys come
  // sorted, statusCode before url.
  EXPECT_EQ(keys, "timestamp level message fields ");
  EXPECT_EQ(lines[0]["level"], "WARN");
  EXPECT_EQ(lines[0]["fields"].dump(), R"({"statusCode":404,"url":"https://a.test/x"})");
  EXPECT_TRUE(platform::ParseRFC3339(lines[0]["timestamp"].get<std::string>()));
  EXPECT_EQ(lines[1]["level"], "INFO");
  EXPECT_FALSE(lines[1].contains("fields"));
  // The invalid byte 0xff was replaced with U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(lines[2]["fields"]["url"], "https://a.test/\xEF\xBF\xBD");
}

TEST(LoggerTest, ConcurrentWritersNeverInterleaveAndAppendOnly) {
  testing::TempDir dir;
  std::string path = (dir / "crawler.log").string();
  { Logger(path).Write(kInfo, "before"); }
  Logger log(path);
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) log.Write(kInfo, std::string(300, 'a' + t), {{"i", i}});
    });
  for (auto& w : writers) w.join();
  std::vector<Json> lines = readLines(path);
  // 8 writers × 200 lines plus the earlier line make 1601, and every line parsed whole, so no two
  // writes mixed.
  ASSERT_EQ(lines.size(), 1601u);
  EXPECT_EQ(lines[0]["message"], "before");
}

TEST(LoggerTest, UnopenableFileDropsEntriesQuietly) {
  Logger log("/nonexistent-folder/crawler.log");
  log.Write(kWarn, "dropped");
  EXPECT_EQ(log.GetFilePath(), "/nonexistent-folder/crawler.log");
}

TEST(TracesTest, RingKeepsTheNewestHundredInOrder) {
  TraceCollector traces;
  // 101 records into a ring of 100 drop only u1.
  for (int i = 1; i <= 101; ++i) traces.Record("u" + std::to_string(i), 200, i, 2 * i);
  std::vector<URLTrace> recent = traces.GetRecentTraces();
  ASSERT_EQ(recent.size(), 100u);
  EXPECT_EQ(recent.front().URL, "u2");
  EXPECT_EQ(recent.back().URL, "u101");
  EXPECT_EQ(Json(recent.back()).dump().substr(0, 63),
            R"({"url":"u101","statusCode":200,"ttfbMs":101,"totalFetchMs":202,)");
}

TEST(MetricsTest, CountersStartAtZeroAndOnlyGrow) {
  SystemMetrics before = GetSystemMetrics();
  EXPECT_EQ(before.Requests, 0);
  EXPECT_EQ(before.TotalBytes, 0);
  EXPECT_GE(before.NumThreads, 1);
  EXPECT_GT(before.SysMB, 0);
  CountFetch(1000);
  // A body of zero bytes counts a request but adds no bytes.
  CountFetch(0);
  SystemMetrics after = FreeSystemMemory();
  EXPECT_EQ(after.Requests, 2);
  EXPECT_EQ(after.TotalBytes, 1000);
  // FreeSystemMemory performs exactly one release before it takes its snapshot.
  EXPECT_EQ(after.NumGC, before.NumGC + 1);
  // The peak resident size is never below the current resident size.
  EXPECT_GE(after.TotalAllocMB, after.SysMB);
  std::string keys;
  Json j = after;
  for (const auto& [key, value] : j.items()) keys += key + " ";
  EXPECT_EQ(keys, "allocMb totalAllocMb sysMb numGc numThreads totalBytes requests ");
}

TEST(MetricsTest, HeapProfileLandsInDiagnosticsOrExplainsWhy) {
  Result<std::string> path = DumpHeapProfile();
  if (path.ok()) {
    EXPECT_EQ(std::filesystem::path(*path).parent_path(), platform::AppDataDir() / "diagnostics");
    EXPECT_FALSE(testing::ReadFile(*path).empty());
  } else {
    // Without tcmalloc, the wrapped message joins the context and the cause with ': '.
    EXPECT_EQ(path.error().message(), "failed writing heap profile: heap profiles need the tcmalloc build");
  }
}

}  // namespace
}  // namespace brightwren::telemetry
