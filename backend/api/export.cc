/*
 * Turns the filtered page table into export files and clipboard cells. ForEachExportRow runs one
 * ad hoc SELECT over pages with the filter's WHERE clause and sort, skips rows missing a required
 * number, and fills a reused vector of 22 fixed cells plus one per extraction rule.
 * StreamDelimitedExport and WriteExcelExport both consume that callback, so every file format gets
 * the same cell text. RunExport resolves the request into folder, base and extension, flushes
 * pending crawl writes, then picks XLSX, tab or comma output by extension. Delimited output
 * rotates files through DelimitedPart, whose stdio stream writes through a heap buffer the part
 * owns.
 */
#include "backend/api/export.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <xlsxwriter.h>

#include "backend/platform/app_dir.h"
#include "backend/storage/database.h"
#include "backend/storage/flush_hook.h"
#include "backend/storage/sqlite.h"
#include "backend/text/text.h"

namespace brightwren::api {

namespace {

// Headers in cell order: cells[i] of every row sits under kFixedHeaders[i], and extraction headers
// follow from index kFixedColumns.
constexpr const char* kFixedHeaders[] = {
    "Address",        "Status Code", "Response Time (ms)", "TTFB (ms)",  "Redirect URI",      "Title 1",
    "Title Length",   "Indexability", "Canonical Link",    "H1-1",       "H1s",               "H2-1",
    "H2s",            "Word Count",  "Text Ratio (%)",     "Content Hash", "Meta Description", "Crawl Depth",
    "Inlinks",        "Outlinks",    "PageRank",           "Charset",
};
// 22 entries; extraction cells start at this index in every row vector.
constexpr size_t kFixedColumns = std::size(kFixedHeaders);

// The columns read, in this order: url, status_code, response_time_ms,
// ttfb_ms, redirect_url, title, indexable, canonical, h1, h1_count, h2,
// h2_count, word_count, text_ratio, body_hash, description, depth, inlinks,
// outlinks, pagerank, charset, custom_extractions.
constexpr std::string_view kExportColumns =
    "url, status_code, response_time_ms, ttfb_ms, redirect_url, title, indexable, canonical, h1, h1_count, h2, "
    "h2_count, word_count, text_ratio, body_hash, description, depth, inlinks, outlinks, pagerank, charset, "
    "custom_extractions";

// Columns a row cannot do without: the numbers and the indexable flag.
constexpr int kRequiredColumns[] = {1, 2, 3, 6, 9, 11, 12, 13, 16, 17, 18, 19};

// Byte cap for one clipboard cell before "..." is appended.
constexpr size_t kClipboardCellLimit = 32000;
// Counted by rows within the current part, not across the export: a part is flushed each time its
// own row count reaches a multiple of 2,000.
constexpr int64_t kRowsPerFlush = 2000;
// Size of the full-buffering stdio buffer installed on each part's stream.
constexpr size_t kWriteBuffer = 64 * 1024;
// The most characters an XLSX cell holds.
constexpr size_t kExcelCellChars = 32767;

// fmt::format_int formats without locale into plain decimal with a leading '-' for negatives, e.g.
// -5 gives "-5".
std::string formatInt(int64_t v) { return fmt::format_int(v).str(); }

// The extraction values of a row in rule order; all empty unless the column
// holds a JSON object of texts.
void extractionCells(std::string_view text, const std::vector<project::ExtractionRule>& rules,
                     std::vector<std::string>& cells) {
  // The cells vector is reused across rows, so the extraction slots are cleared first; otherwise a
  // row whose JSON lacks a key would show the previous row's value.
  for (size_t i = 0; i < rules.size(); ++i) cells[kFixedColumns + i].clear();
  // "{}" is the common no-value case and returns with the slots empty without a parse.
  if (rules.empty() || text.empty() || text == "{}") return;
  // Non-throwing parse: malformed text such as "not json" yields a discarded value, which fails
  // the object test below and leaves every slot empty.
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return;
  // All or nothing: one non-string value anywhere in the object, even under a key no rule names,
  // leaves all of the row's extraction cells empty.
  for (const auto& [key, value] : j.items())
    if (!value.is_string()) return;
  // Rules are matched by ID and the cell goes at kFixedColumns plus the rule's position; rules p,
  // s with {"p":"9.99"} give "9.99" then "".
  for (size_t i = 0; i < rules.size(); ++i) {
    auto it = j.find(rules[i].ID);
    if (it != j.end()) cells[kFixedColumns + i] = it->get<std::string>();
  }
}

// The length of the UTF-8 sequence that begins with byte c (1 for a stray
// continuation or invalid byte).
size_t sequenceLength(unsigned char c) {
  // Lead bytes 0xF0 to 0xF4 start four-byte sequences; 0xF5 and above fall through and count as
  // one byte.
  if (c >= 0xF0 && c <= 0xF4) return 4;
  // 0xC0 and 0xC1 are below 0xC2, so they count as single bytes along with ASCII and continuation
  // bytes.
  if (c >= 0xE0) return c <= 0xEF ? 3 : 1;
  if (c >= 0xC2) return 2;
  return 1;
}

// The longest prefix of text of at most `limit` bytes that does not end
// inside a character.
size_t cutAtCharacter(std::string_view text, size_t limit) {
  // A text already within the limit is kept whole, which also keeps text[end] below from reading
  // past the end.
  if (text.size() <= limit) return text.size();
  // text[limit] is the first byte dropped; if it is a continuation byte (10xxxxxx) its character
  // straddles the cut, so step back to the lead byte. With 31,999 'a' then C3 A9 and limit 32,000,
  // text[32000] is A9, end moves to 31,999 and the é is dropped whole.
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

// The byte length of the first `chars` characters of text.
size_t prefixOfChars(std::string_view text, size_t chars) {
  // Walks lead bytes only, trusting each lead's length without checking its continuation bytes.
  size_t pos = 0;
  for (size_t n = 0; n < chars && pos < text.size(); ++n)
    pos += sequenceLength(static_cast<unsigned char>(text[pos]));
  // A truncated last sequence can push pos past the end, so it is clamped to the size.
  return std::min(pos, text.size());
}

// Deleter for FilePtr; unique_ptr never calls it for a null pointer.
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Reads errno when called, so it must come straight after the failing stdio call, before anything
// else can change errno.
Error fileError(std::string_view what, const std::filesystem::path& path) {
  return Errorf("{} {}: {}", what, path.string(), std::strerror(errno));
}

// One part of a delimited export: a file behind a 64 KiB buffer.
class DelimitedPart {
 public:
  // Opened in binary mode so "\n" line ends are written unchanged. The buffer is installed before
  // any write; the heap block keeps its address when the part is moved into the Result, so the
  // stream's buffer pointer stays valid.
  static Result<DelimitedPart> Create(const std::filesystem::path& path) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return fileError("failed creating", path);
    DelimitedPart part(path, FilePtr(f));
    part.buffer_ = std::make_unique<char[]>(kWriteBuffer);
    std::setvbuf(f, part.buffer_.get(), _IOFBF, kWriteBuffer);
    return part;
  }

  // A short fwrite count is reported with the path and the errno text.
  Error Write(std::string_view line) {
    if (std::fwrite(line.data(), 1, line.size(), file_.get()) != line.size()) return fileError("failed writing", path_);
    return {};
  }
  Error Flush() {
    if (std::fflush(file_.get()) != 0) return fileError("failed flushing", path_);
    return {};
  }
  // Flushes first so a write error is reported even when fclose succeeds; the first error wins.
  // Releasing before fclose leaves file_ empty, so neither the destructor nor a later
  // move-assignment closes the stream again.
  Error Close() {
    Error err = Flush();
    FILE* f = file_.release();
    if (std::fclose(f) != 0 && err.ok()) err = fileError("failed closing", path_);
    return err;
  }
  // Data rows in this part, header excluded; StreamDelimitedExport reads and increments it.
  int64_t rows = 0;

 private:
  // Only Create builds a part, so every part starts with an open stream and its buffer.
  DelimitedPart(std::filesystem::path path, FilePtr file) : path_(std::move(path)), file_(std::move(file)) {}

  std::filesystem::path path_;
  std::unique_ptr<char[]> buffer_;  // Declared before the file, so it outlives the stream that uses it.
  FilePtr file_;
};

// Rebuilds the whole line in the caller's string, reusing its capacity row after row; every line
// ends with a bare LF.
void appendLine(std::string& line, const std::vector<std::string>& cells, char delimiter) {
  line.clear();
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i) line += delimiter;
    AppendDelimitedField(line, cells[i], delimiter);
  }
  line += '\n';
}

// An unset HOME and an empty one both give "".
std::string homeFolder() {
  const char* home = std::getenv("HOME");
  return home && *home ? home : "";
}

// The name's final element, as the one thing of a requested file name that
// is used: a folder part, ".", ".." and control characters never reach the
// path.
std::string baseNameOnly(std::string_view name) {
  // Both separators count as folder breaks on any platform, so "..\\..\\escape.csv" keeps
  // "escape.csv" and "name/" keeps "".
  size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  // An exact "." or ".." names a folder, so "" is returned and the caller falls back to the
  // default name.
  if (name == "." || name == "..") return "";
  std::string out;
  for (char c : name)
    if (static_cast<unsigned char>(c) >= 0x20) out += c;
  return out;
}

// Closes the workbook when an early return drops the unique_ptr; the success path releases it and
// closes it directly to read the status.
struct LxwWorkbookCloser {
  void operator()(lxw_workbook* wb) const { workbook_close(wb); }
};

}  // namespace

// Writes all five keys whatever their values.
void to_json(Json& j, const ExportRequest& r) {
  j = Json{{"filter", r.Filter},
           {"directory", r.Directory},
           {"fileName", r.FileName},
           {"format", r.Format},
           {"autoOpen", r.AutoOpen}};
}

void from_json(const Json& j, ExportRequest& r) {
  // Resets first, so keys that are absent or null leave the default rather than what r held
  // before.
  r = {};
  if (auto it = j.find("filter"); it != j.end() && !it->is_null()) it->get_to(r.Filter);
  if (auto it = j.find("directory"); it != j.end() && !it->is_null()) it->get_to(r.Directory);
  if (auto it = j.find("fileName"); it != j.end() && !it->is_null()) it->get_to(r.FileName);
  if (auto it = j.find("format"); it != j.end() && !it->is_null()) it->get_to(r.Format);
  if (auto it = j.find("autoOpen"); it != j.end() && !it->is_null()) it->get_to(r.AutoOpen);
}

// Headers use each rule's display Name while cells look values up by ID, so the two lists line up
// only through rule order.
std::vector<std::string> ExportHeaders(const std::vector<project::ExtractionRule>& rules) {
  std::vector<std::string> headers(std::begin(kFixedHeaders), std::end(kFixedHeaders));
  for (const project::ExtractionRule& rule : rules) headers.push_back(rule.Name);
  return headers;
}

std::string FormatOneDecimal(double value) {
  // printf converts the exact binary value and rounds ties to even.
  char buf[512];
  // "%.1f" of the largest finite double is a little over 310 characters, so 512 bytes always
  // suffices.
  int n = std::snprintf(buf, sizeof buf, "%.1f", value);
  // snprintf returns the length it wanted, so the count is clamped to the buffer; a negative
  // return gives an empty string.
  return std::string(buf, n > 0 ? std::min<size_t>(n, sizeof buf - 1) : 0);
}

// An empty field writes nothing, so an empty value and an absent one look the same in the file.
void AppendDelimitedField(std::string& out, std::string_view field, char delimiter) {
  if (field.empty()) return;
  // Leading white space as text::SpaceLengthAt measures it, including a no-break space, forces
  // quotes; trailing space does not.
  bool quote = field == "\\." || text::SpaceLengthAt(field, 0) > 0;
  // The scan stops at the first character needing quotes; a tab counts only when it is the
  // delimiter, so "a\tb" stays bare in CSV.
  for (char c : field) {
    if (quote) break;
    quote = c == delimiter || c == '"' || c == '\r' || c == '\n';
  }
  if (!quote) {
    out += field;
    return;
  }
  out += '"';
  // Quotes are doubled inside the quoted field: say "hi" becomes "say ""hi""" with the outer
  // quotes.
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// Flatten, trim, cut, then quote, in that order: trimming sees the spaces made from line breaks,
// and the length limit applies before quote doubling can grow the text.
std::string EscapeClipboardCell(std::string_view value) {
  if (value.empty()) return {};
  std::string flat;
  flat.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    // CR followed by LF consumes both and emits one space; LF then CR are two breaks and give two
    // spaces.
    if (c == '\r' && i + 1 < value.size() && value[i + 1] == '\n') ++i;
    flat += (c == '\r' || c == '\n' || c == '\t') ? ' ' : c;
  }
  // Trims after flattening, so " \n x \t" becomes "x".
  std::string out(text::TrimSpace(flat));
  // Measured in bytes: 40,000 'a' become 32,000 'a' plus "...", while exactly 32,000 bytes are
  // kept unchanged.
  if (out.size() > kClipboardCellLimit) {
    out.resize(cutAtCharacter(out, kClipboardCellLimit));
    out += "...";
  }
  // Only a double quote triggers quoting here; tabs have already become spaces, so commas and the
  // rest stay bare.
  if (out.find('"') == std::string::npos) return out;
  std::string quoted = "\"";
  for (char c : out) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

Error ForEachExportRow(const storage::QueryFilter& filter, const std::vector<project::ExtractionRule>& rules,
                       const std::function<Error(const std::vector<std::string>& cells)>& row) {
  // No LIMIT or OFFSET is added, so every matching row comes back; the clause's args are bound
  // below to its placeholders from index 1 in order.
  storage::WhereClause where = storage::BuildWhereClause(filter);
  std::string sql = fmt::format("SELECT {} FROM pages{} ORDER BY {} {}", kExportColumns, where.sql,
                                storage::MapSortColumn(filter.SortBy), filter.SortDesc ? "DESC" : "ASC");
  return storage::WithDB([&](storage::Database& db) -> Error {
    // The lease is held for the whole lambda, so the row callback runs while the connection is
    // held.
    Result<storage::Database::Lease> conn = db.Acquire();
    if (!conn.ok()) return conn.error();
    // Prepared for this call only: the filter's text varies, and the
    // connection's cache would keep every variant.
    sqlite3_stmt* raw = nullptr;
    if (int rc = sqlite3_prepare_v2((*conn)->raw(), sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr);
        rc != SQLITE_OK)
      return Wrap(storage::SqliteError((*conn)->raw(), rc), "failed to execute export query");
    // The Statement takes ownership of raw; the early return above happens before a statement
    // exists.
    storage::Statement stmt{storage::StmtPtr(raw)};
    int index = 0;
    for (const std::string& arg : where.args) stmt.Bind(++index, arg);

    // One vector reused for every row; a callback must copy whatever it keeps.
    std::vector<std::string> cells(kFixedColumns + rules.size());
    for (;;) {
      Result<bool> more = stmt.Step();
      if (!more.ok()) return Wrap(more.error(), "failed reading export rows");
      // Step answers false once rows run out, ending the scan with success; an empty result calls
      // row zero times.
      if (!*more) return {};
      bool complete = true;
      // A row is skipped unless status, response time, TTFB, indexable, H1 and H2 counts, word
      // count, text ratio, depth, inlinks, outlinks and PageRank are all non-NULL.
      for (int column : kRequiredColumns) complete = complete && !stmt.IsNull(column);
      if (!complete) continue;
      // Title Length is computed, not selected, so cells from index 7 on read the column one
      // lower: cells[7] from column 6 up to cells[21] from column 20.
      std::string_view title = stmt.TextView(5);
      cells[0] = stmt.TextView(0);
      cells[1] = formatInt(stmt.Int(1));
      cells[2] = formatInt(stmt.Int(2));
      cells[3] = formatInt(stmt.Int(3));
      cells[4] = stmt.TextView(4);
      cells[5] = title;
      // Bytes, not characters: 'Shoes, "best"\ncheap' gives 19, and a 40,000-byte title gives
      // 40000 even where the XLSX cell is cut.
      cells[6] = formatInt(static_cast<int64_t>(title.size()));
      cells[7] = stmt.Bool(6) ? "Indexable" : "Non-Indexable";
      cells[8] = stmt.TextView(7);
      cells[9] = stmt.TextView(8);
      cells[10] = formatInt(stmt.Int(9));
      cells[11] = stmt.TextView(10);
      cells[12] = formatInt(stmt.Int(11));
      cells[13] = formatInt(stmt.Int(12));
      // Text ratio gets a percent sign, so 12.345 gives "12.3%"; PageRank below has none.
      cells[14] = FormatOneDecimal(stmt.Double(13)) + "%";
      cells[15] = stmt.TextView(14);
      cells[16] = stmt.TextView(15);
      cells[17] = formatInt(stmt.Int(16));
      cells[18] = formatInt(stmt.Int(17));
      cells[19] = formatInt(stmt.Int(18));
      cells[20] = FormatOneDecimal(stmt.Double(19));
      cells[21] = stmt.TextView(20);
      extractionCells(stmt.TextView(21), rules, cells);
      // An error from the callback ends the scan and is passed back unchanged.
      if (Error err = row(cells)) return err;
    }
  });
}

Result<std::filesystem::path> StreamDelimitedExport(const std::filesystem::path& folder, const std::string& base,
                                                    const std::string& extension, char delimiter,
                                                    const storage::QueryFilter& filter, int64_t rowsPerPart) {
  // A copy, so the rule list behind headers and cells stays fixed for the whole export.
  const std::vector<project::ExtractionRule> rules = project::CurrentConfig()->CustomExtractors;
  std::string line;
  appendLine(line, ExportHeaders(rules), delimiter);
  // Kept aside to repeat at the top of every part.
  const std::string header = line;

  std::filesystem::path first = folder / (base + extension);
  // The answer is the plain name unless a second part is opened.
  std::filesystem::path answer = first;
  Result<DelimitedPart> opened = DelimitedPart::Create(first);
  if (!opened.ok()) return opened.error();
  DelimitedPart part = std::move(*opened);
  // The header goes out before any row, so a filter matching nothing still leaves a file holding
  // the header line.
  if (Error err = part.Write(header)) return err;
  int partNumber = 1;

  Error err = ForEachExportRow(filter, rules, [&](const std::vector<std::string>& cells) -> Error {
    // Rotation happens only when another row arrives with the part full, so exactly rowsPerPart
    // rows stay one file under the plain name; five rows with rowsPerPart 2 give parts of 2, 2 and
    // 1.
    if (part.rows >= rowsPerPart) {
      if (Error closed = part.Close()) return closed;
      ++partNumber;
      // The first file is renamed only when part 2 starts, the first moment the export is known to
      // span parts.
      if (partNumber == 2) {
        // A failed rename leaves the first part under its plain name; the
        // answer names the part all the same.
        answer = folder / fmt::format("{}_part1{}", base, extension);
        std::error_code ec;
        // The error_code overload reports failure through ec instead of throwing, and ec is not
        // checked.
        std::filesystem::rename(first, answer, ec);
      }
      Result<DelimitedPart> next = DelimitedPart::Create(folder / fmt::format("{}_part{}{}", base, partNumber, extension));
      if (!next.ok()) return next.error();
      // Move-assigns over a part already closed, whose file_ is empty, so only its old buffer is
      // freed.
      part = std::move(*next);
      if (Error written = part.Write(header)) return written;
    }
    appendLine(line, cells, delimiter);
    if (Error written = part.Write(line)) return written;
    // Counts the row into the part, then flushes every 2,000 rows; a flush error ends the scan.
    if (++part.rows % kRowsPerFlush == 0) return part.Flush();
    return {};
  });
  // After a failed scan the part is not closed here; its FilePtr closes the stream when part goes
  // out of scope.
  if (err) return err;
  // Close's flush and fclose errors reach the caller, so a failure writing the last buffer still
  // fails the export.
  if (Error closed = part.Close()) return closed;
  return answer;
}

Error WriteExcelExport(const std::filesystem::path& path, const storage::QueryFilter& filter) {
  const std::vector<project::ExtractionRule> rules = project::CurrentConfig()->CustomExtractors;
  const std::vector<std::string> headers = ExportHeaders(rules);

  // Constant-memory mode writes each row to a temporary file as soon as the
  // next one starts, so rows must come in order, which they do.
  lxw_workbook_options options{.constant_memory = LXW_TRUE, .tmpdir = nullptr, .use_zip64 = LXW_TRUE};
  // A null workbook means the file could not be set up; nothing has been written before this
  // check.
  std::unique_ptr<lxw_workbook, LxwWorkbookCloser> workbook(workbook_new_opt(path.c_str(), &options));
  if (!workbook) return Errorf("failed creating workbook {}", path.string());
  // Only a named sheet is added, so there is no default "Sheet1" to delete.
  lxw_worksheet* sheet = workbook_add_worksheet(workbook.get(), "Crawl Data");
  if (!sheet) return Errorf("failed adding the worksheet to {}", path.string());
  worksheet_activate(sheet);

  // libxlsxwriter writes colors in ARGB form with an FF alpha, as "FF7A2E2E" in styles.xml.
  lxw_format* style = workbook_add_format(workbook.get());
  format_set_bold(style);
  format_set_font_color(style, 0xFFFFFF);
  format_set_pattern(style, LXW_PATTERN_SOLID);
  format_set_bg_color(style, 0x7A2E2E);
  format_set_align(style, LXW_ALIGN_VERTICAL_CENTER);
  // Horizontal and vertical alignment are separate settings, so the two calls combine rather than
  // override each other.
  format_set_align(style, LXW_ALIGN_LEFT);

  // Turns a non-success libxlsxwriter status into an Error naming the workbook.
  auto check = [&](lxw_error rc) -> Error {
    if (rc == LXW_NO_ERROR) return {};
    return Errorf("failed writing workbook {}: {}", path.string(), lxw_strerror(rc));
  };
  // Row 0 is 24 points high and has no row format.
  if (Error err = check(worksheet_set_row(sheet, 0, 24, nullptr))) return err;
  for (size_t c = 0; c < headers.size(); ++c)
    if (Error err = check(worksheet_write_string(sheet, 0, static_cast<lxw_col_t>(c), headers[c].c_str(), style)))
      return err;

  // Row 0 holds the headers; incrementing before use puts the first data row at index 1.
  lxw_row_t rowIndex = 0;
  std::string cut;
  Error err = ForEachExportRow(filter, rules, [&](const std::vector<std::string>& cells) -> Error {
    // An index reaching LXW_ROW_MAX cannot be written, so the export fails rather than drop rows;
    // the message gives LXW_ROW_MAX - 1, the data rows that fit.
    if (++rowIndex >= LXW_ROW_MAX)
      return Errorf("failed writing workbook {}: the table has more rows than one worksheet holds ({})",
                    path.string(), LXW_ROW_MAX - 1);
    for (size_t c = 0; c < cells.size(); ++c) {
      // Empty cells are not written, so the sheet has no cell element for them.
      if (cells[c].empty()) continue;
      const std::string* value = &cells[c];
      // A cell holds at most 32,767 characters; a longer text keeps its
      // beginning rather than failing the whole workbook.
      if (value->size() > kExcelCellChars) {
        // The byte test only prefilters: a text above 32,767 bytes may still have at most 32,767
        // characters, in which case end equals its size and it is written whole.
        size_t end = prefixOfChars(*value, kExcelCellChars);
        if (end < value->size()) {
          // cut is reused across cells; value points into it only until the write below.
          cut.assign(*value, 0, end);
          value = &cut;
        }
      }
      if (Error e = check(worksheet_write_string(sheet, rowIndex, static_cast<lxw_col_t>(c), value->c_str(), nullptr)))
        return e;
    }
    return {};
  });
  if (err) return err;
  // Released first so the deleter does not close again; closing finishes the file, so its status
  // is the save error.
  lxw_error rc = workbook_close(workbook.release());
  if (rc != LXW_NO_ERROR) return Errorf("failed saving workbook {}: {}", path.string(), lxw_strerror(rc));
  return {};
}

// The error_code keeps a failing directory test from throwing; any failure falls back to the home
// folder.
std::string DefaultExportDirectory() {
  std::string home = homeFolder();
  if (home.empty()) return ".";
  std::error_code ec;
  std::filesystem::path documents = std::filesystem::path(home) / "Documents";
  if (std::filesystem::is_directory(documents, ec)) return documents.string();
  return home;
}

Result<ExportTarget> ResolveExportTarget(const ExportRequest& request) {
  ExportTarget target;
  std::string_view directory = text::TrimSpace(request.Directory);
  // The directory is used as given after trimming; only the file name is cut down to its final
  // element.
  target.Folder = directory.empty() ? std::filesystem::path(DefaultExportDirectory()) : std::filesystem::path(directory);

  std::string base = baseNameOnly(text::TrimSpace(request.FileName));
  // Drops the last extension only: "archive.tar.gz" becomes "archive.tar", while ".profile"
  // becomes "" and falls back to "crawl_export".
  if (size_t dot = base.rfind('.'); dot != std::string::npos) base.erase(dot);
  target.Base = base.empty() ? "crawl_export" : base;

  std::string format = text::ToLowerASCII(text::TrimSpace(request.Format));
  if (format.starts_with('.')) format.erase(0, 1);
  // The default comes after the dot is dropped, so a format of "." means csv.
  if (format.empty()) format = "csv";
  // At most ten lowercase ASCII letters or digits after lowercasing, so ".TSV" passes as "tsv",
  // while "c/sv" or "../csv" is refused before anything is written.
  bool word = format.size() <= 10;
  for (char c : format) word = word && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
  if (!word) return Errorf("invalid export format \"{}\": expected a short word of letters and digits", request.Format);
  target.Extension = "." + format;
  return target;
}

Result<std::string> RunExport(const ExportRequest& request) {
  Result<ExportTarget> target = ResolveExportTarget(request);
  if (!target.ok()) return target.error();
  storage::FlushPendingWrites();  // Before taking the database lock: the flush takes it too.
  // A folder that cannot be made shows up as the file's creation error.
  (void)platform::EnsureDir(target->Folder);
  if (target->Extension == ".xlsx") {
    std::filesystem::path path = target->Folder / (target->Base + target->Extension);
    if (Error err = WriteExcelExport(path, request.Filter)) return err;
    return path.string();
  }
  // Only ".tsv" uses tabs; any other accepted word, "txt" for one, writes commas under that
  // extension.
  char delimiter = target->Extension == ".tsv" ? '\t' : ',';
  Result<std::filesystem::path> first =
      StreamDelimitedExport(target->Folder, target->Base, target->Extension, delimiter, request.Filter);
  if (!first.ok()) return first.error();
  return first->string();
}

}  // namespace brightwren::api
