#pragma once

// Reads the columns of one result row, remembering the first one that cannot
// be read: a NULL where the reader needs a value. Columns that may be NULL are
// read with the *OrEmpty/*OrZero forms. One per row; not thread-safe.

#include <cstdint>
#include <string>

#include "backend/error.h"
#include "backend/storage/sqlite.h"

namespace brightwren::storage {

class RowReader {
 public:
  // `stmt` must stay on its current row while this reader is used.
  explicit RowReader(const Statement& stmt) : stmt_(stmt) {}

  std::string Text(int column) { return require(column) ? stmt_.Text(column) : std::string(); }
  std::string TextOrEmpty(int column) const { return stmt_.Text(column); }
  int64_t Int(int column) { return require(column) ? stmt_.Int(column) : 0; }
  int64_t IntOrZero(int column) const { return stmt_.Int(column); }
  double Double(int column) { return require(column) ? stmt_.Double(column) : 0; }
  bool Bool(int column) { return require(column) && stmt_.Bool(column); }

  // "column <name> is NULL" for the first column that could not be read.
  const Error& error() const { return error_; }

 private:
  bool require(int column) {
    if (!stmt_.IsNull(column)) return true;
    if (error_.ok()) {
      const char* name = sqlite3_column_name(stmt_.get(), column);
      error_ = Errorf("column {} is NULL", name ? name : std::to_string(column));
    }
    return false;
  }

  const Statement& stmt_;
  Error error_;
};

}  // namespace brightwren::storage
