#pragma once

// The crawl database schema: its tables, indexes and triggers, and the columns that
// older files may lack.

#include <string_view>

#include "backend/error.h"
#include "backend/storage/sqlite.h"

namespace brightwren::storage {

extern const std::string_view kTableScript;
extern const std::string_view kIndexScript;

// The frontier's overflow table and its indexes, as the two scripts above
// create them; the frontier runs this when it binds to a file.
extern const std::string_view kQueueOverflowScript;

// The tables in the order they are created and cleared.
inline constexpr std::string_view kTables[] = {
    "pages",           "links",          "redirect_hops",
    "images",          "hreflang_tags",  "structured_data",
    "queue_overflow",  "image_summary",  "external_summary",
    "issue_totals",
};

// Creates what is missing: tables always, missing `pages` columns always,
// indexes only when the file had no `pages` table before. Failures after the
// table script are logged as "[DB WARN]" lines and do not fail the open.
Error InitializeSchema(Connection& conn);

// The table of stored issue counts and the triggers that empty it when a
// table the counts read changes; what exists already is kept.
Error AddIssueTotals(Connection& conn);

// The covering indexes of `images` and `links` that the summary rebuild
// reads; what exists already is kept.
Error AddSummarySourceIndexes(Connection& conn);

// Adds the `pages` columns of the upgrade list that the table lacks.
Error AddMissingColumns(Connection& conn);

}  // namespace brightwren::storage
