#include "backend/api/results_api.h"

#include <memory>
#include <utility>

#include "backend/storage/database.h"
#include "backend/storage/flush_hook.h"

namespace brightwren::api {

namespace {

using storage::Database;

// Runs a detail query under the shared database lock.
template <typename T, typename Query>
Result<RowList<T>> underLock(Query&& query) {
  RowList<T> list;
  Error err = storage::WithDB([&](Database& db) -> Error {
    Result<std::vector<T>> rows = query(db);
    if (!rows.ok()) return rows.error();
    list.Rows = std::move(*rows);
    return {};
  });
  if (err) return err;
  return list;
}

// Flushes the batch writer, then runs a detail query on the current database
// without holding its lock; nothing when no database is open.
template <typename T, typename Query>
Result<RowList<T>> afterFlush(Query&& query) {
  storage::FlushPendingWrites();  // Before taking the lock: the flush takes it too.
  Result<std::shared_ptr<Database>> db = storage::GetDB();
  if (!db.ok()) return RowList<T>{};
  Result<std::vector<T>> rows = query(**db);
  if (!rows.ok()) return rows.error();
  return RowList<T>{std::move(*rows)};
}

}  // namespace

Result<storage::PageResultChunk> ResultsAPI::GetPagedPages(const storage::QueryFilter& filter) {
  storage::PageResultChunk chunk;
  Error err = storage::WithDB([&](Database& db) -> Error {
    Result<storage::PageResultChunk> result = storage::ExecutePagedQuery(&db, filter);
    if (!result.ok()) return result.error();
    chunk = std::move(*result);
    return {};
  });
  if (err) return err;
  return chunk;
}

Result<std::vector<storage::PageRecord>> ResultsAPI::GetAllPages() {
  storage::QueryFilter all;
  all.Limit = kAllPagesLimit;
  Result<storage::PageResultChunk> chunk = GetPagedPages(all);
  if (!chunk.ok()) return chunk.error();
  return std::move(chunk->Pages);
}

Result<storage::IssueCounts> ResultsAPI::GetIssueCounts() {
  storage::IssueCounts counts;
  Error err = storage::WithDB([&](Database& db) -> Error {
    Result<storage::IssueCounts> result = storage::ExecuteIssueCounts(&db);
    if (!result.ok()) return result.error();
    counts = *result;
    return {};
  });
  if (err) return err;
  return counts;
}

Result<RowList<storage::LinkRecord>> ResultsAPI::GetInlinks(const std::string& url) {
  return underLock<storage::LinkRecord>([&](Database& db) { return storage::GetInlinks(db, url); });
}

Result<RowList<storage::LinkRecord>> ResultsAPI::GetOutlinks(const std::string& url) {
  return underLock<storage::LinkRecord>([&](Database& db) { return storage::GetOutlinks(db, url); });
}

Result<RowList<storage::RedirectHopRecord>> ResultsAPI::GetRedirectHops(const std::string& url) {
  return underLock<storage::RedirectHopRecord>([&](Database& db) { return storage::GetRedirectHops(db, url); });
}

Result<RowList<std::string>> ResultsAPI::GetOrphanPages(const std::string& rootURL) {
  return underLock<std::string>([&](Database& db) { return storage::GetOrphanPages(db, rootURL); });
}

Result<RowList<storage::ImageRecord>> ResultsAPI::GetPageImages(const std::string& pageURL) {
  return afterFlush<storage::ImageRecord>([&](Database& db) { return storage::GetPageImages(db, pageURL); });
}

Result<RowList<storage::HreflangRecord>> ResultsAPI::GetPageHreflangs(const std::string& pageURL) {
  return afterFlush<storage::HreflangRecord>(
      [&](Database& db) { return storage::GetPageHreflangs(db, pageURL); });
}

Result<RowList<storage::StructuredDataRecord>> ResultsAPI::GetPageStructuredData(const std::string& pageURL) {
  return afterFlush<storage::StructuredDataRecord>(
      [&](Database& db) { return storage::GetPageStructuredData(db, pageURL); });
}

Result<storage::ImageAssetChunk> ResultsAPI::GetPagedImages(const std::string& filterKey, const std::string& search,
                                                            int64_t offset, int64_t limit) {
  storage::FlushPendingWrites();  // Before taking the lock: the flush takes it too.
  Result<std::shared_ptr<Database>> db = storage::GetDB();
  if (!db.ok()) return storage::ImageAssetChunk{};
  return storage::GetPagedImages(**db, filterKey, search, offset, limit);
}

}  // namespace brightwren::api
