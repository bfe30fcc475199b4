#pragma once

// The tokenizer of the short-search index: it lets a search of one or two
// characters find its rows through the index instead of reading every page.

#include <sqlite3.h>

#include <string_view>

#include "backend/error.h"

namespace brightwren::storage {

// The tokenizer's name, as the index's CREATE statement names it.
inline constexpr std::string_view kShortRunsTokenizer = "short_runs";

// Registers the tokenizer on a connection. A text is read the way LIKE reads
// it (a UTF-8 lead byte with the continuation bytes after it is one
// character) with ASCII letters folded to lower case, as LIKE folds them; a
// stored value yields every character and every pair of adjacent characters,
// and a query's quoted string is one token, so a one- or two-character phrase
// finds exactly the rows whose values hold it.
Error RegisterShortRunsTokenizer(sqlite3* db);

}  // namespace brightwren::storage
