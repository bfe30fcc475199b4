#pragma once

// The crawl database schema: its tables, indexes, triggers and search index, and the columns that
// older files may lack.

#include <string>
#include <string_view>

#include "backend/error.h"
#include "backend/storage/sqlite.h"

namespace brightwren::storage {

// The tables and indexes with `links` as a table of URL text, as earlier
// builds wrote it (every build opens such files).
extern const std::string_view kTableScript;
extern const std::string_view kIndexScript;

// The same with links stored by URL id (`urls`, `link_rows`, and `links` as
// a view of them with the same columns): what a new file gets.
extern const std::string_view kLinkIdTableScript;
extern const std::string_view kLinkIdIndexScript;
// The view `links` of such a file as SQLite keeps it in the schema.
extern const std::string_view kLinksViewSQL;

// The tables of links by URL id as the build before wrote them, with each
// link's anchor text in its row rather than in `anchors` (every build opens
// such files; kLinkIdIndexScript serves them too), and their view `links`.
extern const std::string_view kTextAnchorLinkIdTableScript;
extern const std::string_view kTextAnchorLinksViewSQL;
// The indexes of files that keep `images` as a table of URL text (the
// scripts above, and files of the build before that kept links by id).
extern const std::string_view kTextImageLinkIdIndexScript;

// The indexes of `links` and `images` that a running crawl goes without (they
// are part of kIndexScript too): a crawl drops them as it starts and builds
// them in bulk when it ends.
extern const std::string_view kDeferredIndexScript;

// Drops the deferred indexes and the external summary's source index, if
// the file has them, with the sort indexes of `pages` other than the id's
// and the search index (and its triggers): a running crawl writes its pages
// without them too. The single-column indexes of `pages` that the sort
// indexes stand in for come back first.
Error DropDeferredIndexes(Connection& conn);

// Creates the deferred indexes the file lacks, with the summary rebuild's
// source indexes (AddSummarySourceIndexes), each in one sort. The sort
// and the page cache of `conn` stay within a few megabytes while it runs
// (SQLite's sorter spills to temporary files), so the memory needed does not
// grow with the number of rows.
Error BuildDeferredIndexes(Connection& conn);

// Creates the sort indexes and the search index of `pages` that the file
// lacks, each in one pass over the rows, within the same bounds, and drops
// the single-column indexes that the sort indexes' prefixes serve. A crawl
// calls this when it ends (after the analysis has written its columns); a
// writable open of a file left without them does the same.
Error BuildDeferredPageIndexes(Connection& conn);

// Sorts anew the indexes that a crawl fills a row at a time, in the order
// its rows come (link targets, URLs and anchors, page URLs, images by page
// and by image, structured data by page), where the file has them: split
// pages of random inserts give way to full ones, about a tenth of their
// size. The rows and the indexes' names stay; each one is a sort within the
// bounds of a deferred index's build, in its own transaction, and readers
// keep using the old entries until it commits. A crawl calls this when it
// ends, before BuildDeferredPageIndexes, whose indexes take the pages it
// frees.
Error RepackCrawlIndexes(Connection& conn);

// The frontier's overflow table and its indexes, as the two scripts above
// create them; the frontier runs this when it binds to a file.
extern const std::string_view kQueueOverflowScript;

// The tables in the order they are created and cleared.
inline constexpr std::string_view kTables[] = {
    "pages",           "links",          "redirect_hops",
    "images",          "hreflang_tags",  "structured_data",
    "queue_overflow",  "image_summary",  "external_summary",
    "issue_totals",    "image_issue_totals",
    "page_sets",
};

// Creates what is missing: tables always, missing `pages` columns always,
// the script's indexes only when the file had no `pages` table before, and
// then, when the file can be written, drops the indexes older files had that
// another index's prefix serves (idx_links_target, idx_images_image) and runs
// the upgrade steps below (BuildDeferredPageIndexes among them, and for a
// file that had rows the partial index of images without alt text, unless
// skipPageIndexes). Failures after the
// table script are logged as "[DB WARN]" lines and do not fail the open.
Error InitializeSchema(Connection& conn, bool skipPageIndexes = false);

// The full-text index of the search box (trigrams of url, title, h1, h2),
// and the one of searches shorter than three characters (single characters
// and pairs of the same columns).
inline constexpr std::string_view kSearchTable = "pages_search";
inline constexpr std::string_view kShortSearchTable = "pages_search_short";
// One row while the short-search index holds every page as it is.
inline constexpr std::string_view kShortSearchCurrentTable = "pages_search_short_current";

// The runs of consecutive `links` rows of each source page, through which
// files of this build find a page's outlinks (older files have an index of
// `links` by source instead).
inline constexpr std::string_view kLinkSpansTable = "link_spans";

// Steps of the upgrade that every writable open runs, in this order; each is
// idempotent. AddSearchIndex and AddShortSearchIndex build their index from
// the stored pages when the file has none, so the crawl generator calls them
// after writing its rows.
Error DropRetiredIndexes(Connection& conn);
Error AddSortIndexes(Connection& conn);
Error AddSearchIndex(Connection& conn);
Error AddShortSearchIndex(Connection& conn);

// Whether the file has the search table / the named index (a file opened
// read-only may lack them).
Result<bool> HasSearchIndex(Connection& conn);
// Whether the file has the short-search index and it is current (AddShortSearchIndex rebuilds a stale one).
Result<bool> HasShortSearchIndex(Connection& conn);
Result<bool> HasIndex(Connection& conn, std::string_view name);
// The partial index that holds exactly the rows of a page issue (its key),
// built with the sort indexes; empty for an issue without one.
std::string PageIssueIndexName(std::string_view issueKey);
// Whether the file finds outlinks through the link runs table.
Result<bool> HasLinkSpans(Connection& conn);

// The table of links by URL id; `links` is a view of it in files that have it.
inline constexpr std::string_view kLinkRowsTable = "link_rows";
// Whether the file stores links by URL id.
Result<bool> HasLinkIds(Connection& conn);

// The table of anchor texts, each stored once; `link_rows` of files that
// have it refer to a text by its id (`anchor_id`, NULL for no text) instead
// of holding it (`anchor_text`).
inline constexpr std::string_view kAnchorsTable = "anchors";
// Whether the file keeps anchor texts in their table.
Result<bool> HasAnchorIds(Connection& conn);
// The table of images by URL id; `images` is a view of it in files that
// have it (new files).
inline constexpr std::string_view kImageRowsTable = "image_rows";
Result<bool> HasImageIds(Connection& conn);
// What a query reads the columns of `images` from, for either layout: in a
// file with image ids, rows that a count without the URLs reads without
// looking them up.
std::string ImagesSource(bool imageIds);
// The statement that stores an image check's result (status, type, size)
// in every row of its image URL (the fourth parameter), and the one that
// copies each checked image's result to its rows still unchecked.
std::string_view ImageCheckUpdateSQL(bool imageIds);
std::string_view FillCheckedImagesSQL(bool imageIds);
// The SQL expression of the anchor text of the `link_rows` row named `row`
// in a query, for either layout.
std::string AnchorTextOf(bool anchorIds, std::string_view row);

// The codes of the link types in `link_rows` (another type is stored as its
// text), and the SQL expression that turns column `column` of such a row
// back into the type's name.
int LinkTypeCode(std::string_view type);
std::string LinkTypeName(std::string_view column);
// The table of stored issue counts and the triggers that empty it when a
// table the counts read changes; what exists already is kept.
Error AddIssueTotals(Connection& conn);

// The table of stored page sets (see PageSets in query_filter.h) and the
// triggers that mark them stale when a table or column they read changes.
// Deletes from `pages` are left out, as for the issue totals: only the clear
// deletes pages, and it empties the sets itself. A table of an earlier
// build, which kept each entry's set by name, moves to codes (PageSetCode)
// in one transaction.
Error AddPageSets(Connection& conn);

// The name of the marker row of `page_sets`: present while the stored sets
// match the crawl's rows (the triggers above remove it).
inline constexpr std::string_view kPageSetsCurrent = "#current";

// The code under which `page_sets` keeps the entries of the set `name` (a
// key of PageSets, or the marker, whose code is 0); -1 for a name that has
// none. Files keep the codes; the table's `name` column gives each entry's
// name back.
int PageSetCode(std::string_view name);

// The covering indexes of `images` and `links` that the summary rebuild
// reads; what exists already is kept.
Error AddSummarySourceIndexes(Connection& conn);

// Empties both summary tables for a rebuild and drops their sort indexes;
// a table of an earlier build, kept by rowid, is created anew keyed by its
// URL. Run inside the rebuild's transaction.
Error ResetSummaryTables(Connection& conn);

// Sorts the summary tables' indexes once their rows are written.
Error BuildSummaryIndexes(Connection& conn);

// Adds the `pages` columns of the upgrade list that the table lacks.
Error AddMissingColumns(Connection& conn);

}  // namespace brightwren::storage
