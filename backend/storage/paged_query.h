#pragma once

// One page of the results table with the number of rows the filter matches.
// Three branches share the call: page rows (`pages`), the image view (the
// image summary, or the raw `images` table before it is built) and the
// external-link view (the external summary, or the raw `links` table).

#include <cstdint>
#include <vector>

#include "backend/error.h"
#include "backend/json.h"
#include "backend/storage/database.h"
#include "backend/storage/query_filter.h"
#include "backend/storage/records.h"

namespace brightwren::storage {

// A plain value. JSON: {"totalCount": n, "pages": [...]}, the list never null.
struct PageResultChunk {
  int64_t TotalCount = 0;
  std::vector<PageRecord> Pages;

  bool operator==(const PageResultChunk&) const = default;
};

void to_json(Json& j, const PageResultChunk& c);

// A limit below 1 reads as this many rows.
inline constexpr int64_t kDefaultPageLimit = 80;

// Runs the count and the page query of `filter` on `db`. With no handle: an
// empty chunk and no error. The image and external views start a background
// summary build when they find their summary empty and answer this call from
// the raw table. Takes no database lock of its own: callers hold the shared
// lock (WithDB) for the call.
Result<PageResultChunk> ExecutePagedQuery(Database* db, const QueryFilter& filter);

}  // namespace brightwren::storage
