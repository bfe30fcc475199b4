#pragma once

// Crawl database files that are not the current database: another session's
// file, a file chosen on disk, the database inside a project archive. They
// are treated as untrusted input: opened read-only with SQLite's defensive
// mode and without trust in the schema, and checked to be crawl databases
// before anything reads their rows.

#include <memory>
#include <string>

#include "backend/error.h"
#include "backend/storage/sqlite.h"

namespace brightwren::storage {

// The read-only URI of a file: FileURI(path) + "?mode=ro", so a path with
// '#', '?' or '%' names the file it spells.
std::string ReadOnlyURI(const std::string& path);

// Opens `path` read-only, defensively, with no pragmas: nothing is read from
// the file yet, so a file that is not a database fails at its first query
// (CheckCrawlDatabase). A missing file is an error ("unable to open database
// file").
Result<std::unique_ptr<Connection>> OpenCrawlFileReadOnly(const std::string& path);

// Fails unless the connection's main database holds `pages` and `links` as
// ordinary tables: a view or a virtual table in their place is refused
// before it can run ("not a crawl database: \"pages\" is a view"). A file
// that is not a database fails with SQLite's own message.
Error CheckCrawlDatabase(Connection& conn);

// Opens `path` read-only and checks it, then closes it: for a file that is
// about to become the current database.
Error VerifyCrawlFile(const std::string& path);

}  // namespace brightwren::storage
