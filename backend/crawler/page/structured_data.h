#pragma once

// ParseStructuredData: the JSON-LD blocks of one page turned into
// structured-data rows, one per schema.org object a block describes. Bad JSON
// and missing types are reported through the rows themselves; nothing
// fails. Pure functions, safe on any number of threads.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/storage/records.h"

namespace brightwren::page {

// JSON nesting deeper than this is refused as a decoding error, so hostile
// blocks cannot exhaust the stack of the re-serialiser.
inline constexpr int kMaxJSONDepth = 512;

// The rows of every non-blank block, in block order and, within a block, in
// object order. A block that does not decode gives one "Invalid JSON" row; one
// that describes no object gives one "Missing @type" row.
std::vector<storage::StructuredDataRecord> ParseStructuredData(std::string_view pageURL,
                                                               const std::vector<std::string>& blocks);

// The rows of one decoded value: the objects of a top-level "@graph" list,
// of a top-level list, or the top-level object itself. Other values give none.
std::vector<storage::StructuredDataRecord> extractTypesFromJSON(std::string_view pageURL,
                                                                const nlohmann::json& value,
                                                                std::string_view rawText);

// The type an object names under "@type" (else "type"): a string trimmed, or
// a list's strings trimmed and joined with ", "; "" when it names none.
std::string getSchemaType(const nlohmann::json& object);

// value as indented JSON: two spaces, keys in byte order, every number as a
// 64-bit float in its shortest form, and <, > and & escaped as \u003c,
// \u003e and \u0026.
std::string ReserializeJSON(const nlohmann::json& value);

}  // namespace brightwren::page
