/*
 * Gives a test its own crawl database: the constructor switches the current database to a new file
 * in a TempDir, and the helpers then insert pages, links and hreflang rows or dump query results
 * through storage::WithDB. Each failure is reported as a non-fatal test failure naming the SQL, so
 * a test keeps running after a bad statement.
 */
#pragma once

// Test helper: a crawl database of its own in a temporary folder, made the
// current database, with terse ways to add rows and read them back.

#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "backend/storage/database.h"
#include "tests/support/sql.h"
#include "tests/support/test_support.h"

namespace brightwren::testing {

class TestCrawlDB {
 public:
  // dir_ is constructed before this body runs, so the folder exists when the database file is made
  // inside it.
  explicit TestCrawlDB(const std::string& name = "crawl.db") {
    Error err = storage::SwitchDatabase((dir_ / name).string());
    EXPECT_TRUE(err.ok()) << err.message();
  }

  void Exec(std::string_view sql) {
    Error err = storage::WithDB([&](storage::Database& db) { return db.Exec(sql); });
    EXPECT_TRUE(err.ok()) << sql << ": " << err.message();
  }

  // The same inlinks value fills both inlinks and unique_inlinks, and pagerank is always 55.5.
  void AddPage(std::string_view url, int64_t status, int64_t depth = 0, int64_t inlinks = 0) {
    Run("INSERT INTO pages (url, status_code, depth, inlinks, unique_inlinks, pagerank) VALUES (?, ?, ?, ?, ?, 55.5)",
        url, status, depth, inlinks, inlinks);
  }

  void AddLink(std::string_view source, std::string_view target, std::string_view type = "internal") {
    Run("INSERT INTO links (source_url, target_url, anchor_text, link_type) VALUES (?, ?, '', ?)", source, target,
        type);
  }

  // Every flag and target_status is 0; tests that need other values write the row themselves.
  void AddHreflang(std::string_view source, std::string_view lang, std::string_view target) {
    Run("INSERT INTO hreflang_tags (source_url, lang, target_url, is_valid_lang, is_self_ref, is_reciprocal, "
        "target_status) VALUES (?, ?, ?, 0, 0, 0, 0)",
        source, lang, target);
  }

  // Every row of the query, one per line, columns joined by single spaces.
  std::string Dump(std::string_view sql) {
    std::string out;
    ForEachRow(sql, [&](storage::Statement& stmt) {
      // A row of three columns "a", "b" and "c" becomes "a b c\n".
      for (int i = 0; i < stmt.ColumnCount(); ++i) out += (i ? " " : "") + stmt.Text(i);
      out += "\n";
    });
    return out;
  }

 private:
  // Binds the arguments to the placeholders in order and runs the statement once; a lease or
  // prepare failure skips the run and reaches the EXPECT below.
  template <typename... Args>
  void Run(std::string_view sql, const Args&... args) {
    Error err = storage::WithDB([&](storage::Database& db) -> Error {
      Result<storage::Database::Lease> conn = db.Acquire();
      if (!conn.ok()) return conn.error();
      Result<storage::Statement> stmt = (*conn)->Prepare(sql);
      if (!stmt.ok()) return stmt.error();
      return stmt->BindAll(args...).Run();
    });
    EXPECT_TRUE(err.ok()) << sql << ": " << err.message();
  }

  // Lives as long as the object, so the database file is removed only when the TestCrawlDB dies.
  brightwren::testing::TempDir dir_;
};

}  // namespace brightwren::testing
