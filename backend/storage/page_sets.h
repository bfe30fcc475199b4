#pragma once

// The page sets of the post-crawl analysis (PageSets in query_filter.h):
// the ids of the pages that conditions reading other tables or grouping the
// pages select, written once per analysis so that tables, counts and issue
// lists read them instead.

#include <functional>
#include <string>
#include <string_view>

#include "backend/error.h"

#include "backend/storage/database.h"
#include "backend/storage/query_filter.h"

namespace brightwren::storage {

// The SELECT of the ids of a set: the rows of its condition, found a quicker
// way where there is one (duplicates by a walk of the column's sort index,
// canonical loops by looking up partners only for pages canonicalised
// elsewhere).
std::string PageSetSelect(Connection& conn, const PageSet& set);

// Runs `write`, a change to the stored page `url` (its row, inserted or
// updated, and its own rows in the tables the sets read), in one
// transaction. When the sets were current before it, they stay current:
// only the pages the write can move in or out of a set are evaluated again
// (the page, those sharing its title, H1 or body hash before or after, and
// those that name it as their canonical or hreflang target), which costs a
// few lookups instead of the analysis's pass over every page. A failure
// rolls everything back.
Error WritePageKeepingSets(Connection& conn, std::string_view url, const std::function<Error(Connection&)>& write);

// Writes every set anew, and the marker that says they are current, in one
// transaction; on failure the old sets stay (and stay stale). With no
// handle: success, nothing done.
Error WritePageSets(Database* db);

// Counts every page view (PageViews) that no stored set holds whole, and
// each condition of IssuePageConditions, in one scan of the pages, and keeps
// the counts beside the issue totals, which any write to what they read
// removes. Call it with the sets current.
Error WriteViewCounts(Database* db);

// The name of a view's stored count: "#view" and the view's WHERE clause.
std::string ViewCountName(std::string_view whereSQL);

// Whether the stored sets match the file's rows: the marker is there. False
// for a file without the table, or with an earlier build's (one opened
// read-only).
bool PageSetsCurrent(Connection& conn);

}  // namespace brightwren::storage
