#pragma once

// Reading and changing the current crawl database from tests: one value of
// a query, or a statement script. A failure is a test failure that names the
// SQL.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "backend/storage/database.h"

namespace brightwren::testing {

// The first column of the first row as an integer (0 when there is none);
// -1 after a failure.
inline int64_t CountRows(const std::string& sql) {
  int64_t n = -1;
  Error err = storage::WithDB([&](storage::Database& db) -> Error {
    Result<int64_t> r = db.QueryInt(sql);
    if (!r.ok()) return r.error();
    n = *r;
    return {};
  });
  EXPECT_TRUE(err.ok()) << sql << ": " << err.message();
  return n;
}

// The first column of the first row as text; "<none>" when there is no row.
inline std::string QueryText(const std::string& sql) {
  std::string out = "<none>";
  Error err = storage::WithDB([&](storage::Database& db) -> Error {
    Result<storage::Database::Lease> conn = db.Acquire();
    if (!conn.ok()) return conn.error();
    Result<storage::Statement> stmt = (*conn)->Prepare(sql);
    if (!stmt.ok()) return stmt.error();
    Result<bool> row = stmt->Step();
    if (!row.ok()) return row.error();
    if (*row) out = stmt->Text(0);
    return {};
  });
  EXPECT_TRUE(err.ok()) << sql << ": " << err.message();
  return out;
}

// Calls onRow with the statement at each row of sql; a failure is a test
// failure that names the SQL.
template <typename OnRow>
void ForEachRow(std::string_view sql, OnRow&& onRow) {
  Error err = storage::WithDB([&](storage::Database& db) -> Error {
    Result<storage::Database::Lease> conn = db.Acquire();
    if (!conn.ok()) return conn.error();
    Result<storage::Statement> stmt = (*conn)->Prepare(sql);
    if (!stmt.ok()) return stmt.error();
    for (;;) {
      Result<bool> row = stmt->Step();
      if (!row.ok()) return row.error();
      if (!*row) return {};
      onRow(*stmt);
    }
  });
  EXPECT_TRUE(err.ok()) << sql << ": " << err.message();
}

// The first column of every row, as text.
inline std::vector<std::string> QueryColumn(const std::string& sql) {
  std::vector<std::string> values;
  ForEachRow(sql, [&](storage::Statement& stmt) { values.push_back(stmt.Text(0)); });
  return values;
}

inline void ExecSQL(const std::string& sql) {
  Error err = storage::WithDB([&](storage::Database& db) { return db.Exec(sql); });
  EXPECT_TRUE(err.ok()) << sql << ": " << err.message();
}

}  // namespace brightwren::testing
