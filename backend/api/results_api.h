#pragma once

// The results service the interface calls for its tables, issue counts and
// detail panel. It only turns calls into storage queries on the current crawl
// database and hands their records back; every argument and result converts
// to and from JSON with the keys the interface uses.

#include <cstdint>
#include <string>
#include <vector>

#include "backend/error.h"
#include "backend/json.h"
#include "backend/storage/issue_counts.h"
#include "backend/storage/page_details.h"
#include "backend/storage/paged_query.h"
#include "backend/storage/query_filter.h"
#include "backend/storage/records.h"

namespace brightwren::api {

// A list of rows that crosses to the interface as JSON null when it holds
// none; the interface treats null and an empty list alike.
template <typename T>
struct RowList {
  std::vector<T> Rows;

  bool operator==(const RowList&) const = default;
};

template <typename T>
void to_json(Json& j, const RowList<T>& list) {
  if (list.Rows.empty()) {
    j = nullptr;
  } else {
    j = list.Rows;
  }
}

// Stateless for now; its methods may run concurrently on any threads.
class ResultsAPI {
 public:
  // GetAllPages returns at most this many rows.
  static constexpr int64_t kAllPagesLimit = 100000;

  // One page of the results table under the shared database lock.
  Result<storage::PageResultChunk> GetPagedPages(const storage::QueryFilter& filter);
  // Every row of `pages`, external ones included, in insertion order.
  Result<std::vector<storage::PageRecord>> GetAllPages();
  Result<storage::IssueCounts> GetIssueCounts();

  // These four hold the shared database lock and fail with "database is not
  // initialized or closed" when no database is open.
  Result<RowList<storage::LinkRecord>> GetInlinks(const std::string& url);
  Result<RowList<storage::LinkRecord>> GetOutlinks(const std::string& url);
  Result<RowList<storage::RedirectHopRecord>> GetRedirectHops(const std::string& url);
  Result<RowList<std::string>> GetOrphanPages(const std::string& rootURL);

  // These four flush the running crawl's buffered records first, so pages
  // just crawled are included, then read without the database lock; with no
  // database open they return nothing and no error.
  Result<RowList<storage::ImageRecord>> GetPageImages(const std::string& pageURL);
  Result<RowList<storage::HreflangRecord>> GetPageHreflangs(const std::string& pageURL);
  Result<RowList<storage::StructuredDataRecord>> GetPageStructuredData(const std::string& pageURL);
  Result<storage::ImageAssetChunk> GetPagedImages(const std::string& filterKey, const std::string& search,
                                                  int64_t offset, int64_t limit);
};

}  // namespace brightwren::api
