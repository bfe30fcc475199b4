#pragma once

// Hreflang validation after a crawl: fills the language-code verdict, the
// self-reference and reciprocity flags and the target status of every
// `hreflang_tags` row in a few set-based passes, now that the whole site is
// known.

#include <string_view>

#include "backend/error.h"
#include "backend/storage/database.h"

namespace brightwren::analysis {

// True when code, trimmed of white space, is "x-default" or a 2-3 letter
// language with an optional 4-letter script and an optional 2-letter or
// 3-digit region, joined by hyphens; letters in any case.
bool IsValidHreflangLang(std::string_view code);

// Runs the passes on db in order: language codes (overwritten each run),
// self references, reciprocity (flags only ever set, never cleared), and the
// status of targets that are stored pages. Two URLs are the same when equal
// once every "/" is stripped from both ends. Returns an error only when the
// codes cannot be read; later failures are ignored. With no handle: success.
// Takes no lock of its own; the caller keeps db alive.
Error ValidateHreflangTags(storage::Database* db);

}  // namespace brightwren::analysis
