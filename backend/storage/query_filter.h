#pragma once

// The result-table filter and its translation to SQL. A category tab, a
// sub-filter within it, or an issue from the sidebar narrows the page rows;
// a free-text search narrows any of them. Only the search text ever reaches
// SQL, and only as bound parameters: every other key is looked up in fixed
// tables, and a key that is not listed adds no condition.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/json.h"

namespace brightwren::storage {

// What the interface asks the results table for. A plain value.
struct QueryFilter {
  std::string Category;     // category tab; empty means none
  std::string SubFilter;    // key within the category; "all" or empty means its default
  std::string ActiveIssue;  // issue key; when set it replaces category and sub-filter for page rows
  std::string Search;       // free text; empty means no search
  std::string SortBy;       // a PageRecord JSON key
  bool SortDesc = false;
  int64_t Offset = 0;
  int64_t Limit = 0;

  bool operator==(const QueryFilter&) const = default;
};

// JSON keys: category, subFilter, activeIssue, search, sortBy, sortDesc,
// offset, limit. Absent keys keep their zero value; a value of the wrong type
// throws nlohmann::json::exception.
void to_json(Json& j, const QueryFilter& f);
void from_json(const Json& j, QueryFilter& f);

// A WHERE clause over `pages` with the values for its placeholders.
struct WhereClause {
  std::string sql;                // " WHERE a AND b", or empty when nothing narrows
  std::vector<std::string> args;  // the search patterns, in placeholder order
  // True when the conditions test nothing but is_external and status_code
  // (the columns every sort index carries).
  bool statusOnly = true;
  // An index that finds the rows of one of the conditions without reading
  // the table (a sort index whose key that condition bounds); empty when no
  // condition has one.
  std::string_view narrowingIndex;
  // The stored page set that holds exactly the clause's rows (see
  // PageSets), when the clause was built with the sets current; empty else.
  std::string storedSet;
};

// A set of page ids that the post-crawl analysis stores in `page_sets`:
// the rows of Condition, a condition that BuildWhereClause uses and that
// reads other tables or groups the pages, so that a table, a count or an
// issue list reads the ids instead of evaluating it. Each set of a condition
// that does not itself require internal pages has a second set, its rows
// limited to internal pages, for the category tabs (Internal is the key
// with the suffix "@internal").
struct PageSet {
  std::string Key;
  std::string Condition;  // over `pages`; for the internal set, the condition that reads the first
};

// Every stored set, in the order they are written (an internal set after
// the set it narrows).
const std::vector<PageSet>& PageSets();

// Every page view without a search: each category with each of its
// sub-filter keys and with none, and each page issue.
std::vector<QueryFilter> PageViews();

// The condition that reads a stored set: "id IN (SELECT ... )".
std::string StoredSetCondition(std::string_view key);

// The page-row conditions of a filter: the search first, then the active
// issue's condition or else the category's. Offset, limit and sort play no
// part. Pure. With setsCurrent, the conditions that a stored set answers
// read it instead, and storedSet names the set that holds the whole
// clause's rows, if one does.
WhereClause BuildWhereClause(const QueryFilter& filter, bool setsCurrent = false);

// The SQL expression that orders page rows for a sort key; `id` (insertion
// order) for any key not in the table, including the empty one.
std::string_view MapSortColumn(std::string_view sortKey);

// The index that holds page rows in the order of MapSortColumn(sortKey) with
// `id` as the tie-break (the schema's sort indexes).
std::string_view SortIndexName(std::string_view sortKey);

// A full-text query that finds at least every page row the search's LIKE
// patterns match, and the index it is for: every three-character run of the
// parts of the trimmed text between LIKE wildcards ('%', '_') in the search
// index; when no part is that long, the parts themselves in the short-search
// index (there it finds exactly the matching rows of a text without
// wildcards). Match is empty when the text is all wildcards or holds a NUL.
struct SearchIndexQuery {
  bool Short = false;  // for the short-search index
  std::string Match;
};
SearchIndexQuery SearchIndexMatch(std::string_view search);

// The page-row condition of an issue key, as the issue definitions give it
// and BuildWhereClause appends it for that active issue; empty for the image
// keys and for unknown keys.
std::string_view IssueCondition(std::string_view issueKey);

// The image issue key an image-view short name stands for ("broken",
// "over100kb", "alt_over100", "missing_alt"); empty for any other text.
std::string_view ImageIssueKey(std::string_view shortName);

// The image-row condition of an image issue key; empty for any other key.
std::string_view ImageIssueCondition(std::string_view issueKey);

// The search pattern: "%" + the text with surrounding white space trimmed +
// "%". Callers test the untrimmed text for emptiness first.
std::string SearchPattern(std::string_view search);

}  // namespace brightwren::storage
