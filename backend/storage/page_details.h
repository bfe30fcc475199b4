#pragma once

// Read-only queries behind the detail panel of one URL: its inlinks and
// outlinks, redirect hops, images, hreflang annotations and JSON-LD blocks,
// plus the live orphan list and the paged list of image references. Each
// takes the handle it runs on and no database lock of its own; an empty list
// means no rows. Query errors come back unwrapped.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/error.h"
#include "backend/json.h"
#include "backend/storage/database.h"
#include "backend/storage/records.h"

namespace brightwren::storage {

// One page of image references. JSON: {"totalCount": n, "images": [...]}.
struct ImageAssetChunk {
  int64_t TotalCount = 0;
  std::vector<ImageRecord> Images;

  bool operator==(const ImageAssetChunk&) const = default;
};

void to_json(Json& j, const ImageAssetChunk& c);

// The links that point to `url`, then every image reference to it as a
// link of type "image" from the page that shows it (alt text as anchor).
Result<std::vector<LinkRecord>> GetInlinks(Database& db, std::string_view url);

// The links found on `url`, in the order they were stored; images excluded.
Result<std::vector<LinkRecord>> GetOutlinks(Database& db, std::string_view url);

// The hops of the chain that started at `url` and of every chain passing
// through it, by hop number.
Result<std::vector<RedirectHopRecord>> GetRedirectHops(Database& db, std::string_view url);

// Pages other than `rootURL` with a response that no internal link targets,
// tested live against `links` (the orphan filter uses the stored counts).
// Rows that cannot be read are skipped.
Result<std::vector<std::string>> GetOrphanPages(Database& db, std::string_view rootURL);

// The image references of one page, in the order they were stored.
Result<std::vector<ImageRecord>> GetPageImages(Database& db, std::string_view pageURL);

// The hreflang annotations found on one page, in the order they were stored.
Result<std::vector<HreflangRecord>> GetPageHreflangs(Database& db, std::string_view pageURL);

// The JSON-LD blocks of one page, in the order they were stored.
Result<std::vector<StructuredDataRecord>> GetPageStructuredData(Database& db, std::string_view pageURL);

// Image references (one row each, oldest first) narrowed by a search over
// URL and alt text and by one of the keys broken, over100kb, alt_over100 and
// missing_alt; other keys narrow nothing. A failed or empty count gives an
// empty chunk and no error; rows that cannot be read are skipped.
Result<ImageAssetChunk> GetPagedImages(Database& db, std::string_view filterKey, std::string_view search,
                                       int64_t offset, int64_t limit);

}  // namespace brightwren::storage
