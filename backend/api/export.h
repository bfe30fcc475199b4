#pragma once

// The page table taken out of the program: CSV and TSV files in parts of at
// most a million rows, an XLSX workbook, and tab-separated text for the
// clipboard. Every target shares one column set and one way of writing each
// cell, and selects and orders rows exactly as the results table does.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/error.h"
#include "backend/json.h"
#include "backend/project/config.h"
#include "backend/storage/query_filter.h"

namespace brightwren::api {

// What the interface asks an export for. A plain value.
struct ExportRequest {
  storage::QueryFilter Filter;
  std::string Directory;  // "" means the default export folder.
  std::string FileName;   // Used as a base name only; "" means "crawl_export".
  std::string Format;     // "csv", "tsv", "xlsx" or another short word; "" means "csv".
  bool AutoOpen = false;

  bool operator==(const ExportRequest&) const = default;
};

// JSON keys: filter, directory, fileName, format, autoOpen; absent keys keep
// their zero value.
void to_json(Json& j, const ExportRequest& r);
void from_json(const Json& j, ExportRequest& r);

// A delimited export starts a new file after this many data rows.
inline constexpr int64_t kRowsPerPart = 1000000;

// The 22 fixed headers, then one per extraction rule, in list order.
std::vector<std::string> ExportHeaders(const std::vector<project::ExtractionRule>& rules);

// A number with one decimal, rounded from its exact binary value with ties
// to even: 1.25 gives "1.2", 0.35 (just below in binary) gives "0.3".
std::string FormatOneDecimal(double value);

// One field of a delimited file as written: quoted when it holds the
// delimiter, a double quote, CR or LF, when it begins with white space, or
// when it is exactly "\."; quotes inside are doubled. Empty stays empty.
void AppendDelimitedField(std::string& out, std::string_view field, char delimiter);

// One cell of the clipboard text: line breaks and tabs become spaces, white
// space is trimmed at both ends, a value above 32,000 bytes is cut there (at
// a character boundary) and "..." appended, and a value holding a double
// quote is quoted with its quotes doubled.
std::string EscapeClipboardCell(std::string_view value);

// Calls `row` with the cells of every page the filter selects (offset and
// limit ignored), in the filter's sort order, on the current database under
// its shared lock; `row` runs with the lock held and may stop the scan by
// returning an error, which is returned. Rows with a NULL where a number or
// the indexable flag belongs are skipped.
Error ForEachExportRow(const storage::QueryFilter& filter, const std::vector<project::ExtractionRule>& rules,
                       const std::function<Error(const std::vector<std::string>& cells)>& row);

// Writes folder/base+extension with `delimiter`, starting a new part after
// rowsPerPart data rows: with a second part the first file becomes
// base_part1+extension and the others base_partN+extension, each with its
// own header row. Answers the path of the first file.
Result<std::filesystem::path> StreamDelimitedExport(const std::filesystem::path& folder, const std::string& base,
                                                    const std::string& extension, char delimiter,
                                                    const storage::QueryFilter& filter,
                                                    int64_t rowsPerPart = kRowsPerPart);

// Writes an XLSX workbook holding the one sheet "Crawl Data": a styled
// header row, then every selected row as text cells. Rows stream from the
// query into the file, so memory stays flat however long the table is.
Error WriteExcelExport(const std::filesystem::path& path, const storage::QueryFilter& filter);

// The folder exports go to unless another is chosen: ~/Documents when it is
// a folder, else the home folder, else ".".
std::string DefaultExportDirectory();

// The path an export request writes (the first part's for a delimited
// export), and its delimiter (0 for XLSX). Only the final element of the
// file name counts, so a request cannot leave its folder; a format that is
// not a short alphanumeric word is refused.
struct ExportTarget {
  std::filesystem::path Folder;
  std::string Base;       // Without extension.
  std::string Extension;  // ".csv", ".tsv", ".xlsx", ...
};
Result<ExportTarget> ResolveExportTarget(const ExportRequest& request);

// Runs a whole export request without the window: flushes a running crawl's
// buffered rows, creates the folder, writes the file or files and answers the
// first path. Opening the file afterwards is the caller's business.
Result<std::string> RunExport(const ExportRequest& request);

}  // namespace brightwren::api
