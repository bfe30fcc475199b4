// Exports of the page table on real crawl databases: CSV and TSV files read
// back byte for byte, XLSX workbooks unzipped and their sheet XML read, and
// the clipboard text through a recording window shell.

#include "backend/api/export.h"

#include <sys/stat.h>
#include <zip.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "backend/api/results_api.h"
#include "backend/project/config.h"
#include "backend/storage/database.h"
#include "tests/support/test_crawl_db.h"
#include "tests/support/test_support.h"

namespace brightwren::api {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::TempDir;
using testing::TestCrawlDB;

// The 22 fixed headers as one CSV line; tests append the rule headers and the line feed.
constexpr std::string_view kHeader =
    "Address,Status Code,Response Time (ms),TTFB (ms),Redirect URI,Title 1,Title Length,Indexability,"
    "Canonical Link,H1-1,H1s,H2-1,H2s,Word Count,Text Ratio (%),Content Hash,Meta Description,Crawl Depth,"
    "Inlinks,Outlinks,PageRank,Charset";

// Replaces the current configuration's extraction rules for one test.
class ScopedRules {
 public:
  // Copies the whole current configuration for the destructor, then keeps only the given rules,
  // each built from its ID and display name.
  explicit ScopedRules(std::vector<std::pair<std::string, std::string>> idAndName) {
    saved_ = *project::CurrentConfig();
    project::UpdateCurrentConfig([&](project::CrawlConfig& c) {
      c.CustomExtractors.clear();
      for (auto& [id, name] : idAndName) c.CustomExtractors.push_back({.ID = id, .Name = name});
    });
  }
  // Restores the copy even when a failed assertion ends the test early.
  ~ScopedRules() { project::SetCurrentConfig(saved_); }

 private:
  project::CrawlConfig saved_;
};

// Sets or unsets an environment variable for one test.
class ScopedEnv {
 public:
  // name is kept as a pointer, so it must outlive the guard; callers pass string literals. A
  // nullopt value unsets the variable.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Puts back the earlier value or unsets the variable; nested guards on one name undo in reverse
  // order.
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// A window shell that records what the services ask of it.
class RecordingShell : public platform::Shell {
 public:
  // Records "name payload-JSON" and wakes EventsUntil; the lock lets services emit from other
  // threads.
  void Emit(std::string_view name, const Json& payload) override {
    std::scoped_lock lock(mu);
    events_.push_back(std::string(name) + " " + payload.dump());
    changed_.notify_all();
  }
  Result<std::string> SaveFileDialog(const platform::DialogOptions&) override { return std::string(); }
  Result<std::string> OpenFileDialog(const platform::DialogOptions&) override { return std::string(); }
  // Records the title and start folder requested, and always answers "/chosen".
  Result<std::string> OpenDirectoryDialog(const platform::DialogOptions& options) override {
    std::scoped_lock lock(mu);
    dialog_ = options.Title + " @ " + options.DefaultDirectory;
    return std::string("/chosen");
  }
  // Keeps the text unless RefuseClipboard was called, in which case it fails with "no clipboard
  // owner".
  Error SetClipboardText(std::string text) override {
    std::scoped_lock lock(mu);
    if (refuseClipboard_) return Errorf("no clipboard owner");
    clipboard_ = std::move(text);
    return {};
  }
  void ToggleFullScreen() override {}
  void Quit() override {}

  void RefuseClipboard() {
    std::scoped_lock lock(mu);
    refuseClipboard_ = true;
  }
  // The events so far, one a line, once one that starts with `last` has
  // arrived or 20 s have passed.
  std::string EventsUntil(std::string_view last) {
    // The predicate rescans every event on each wake; on timeout the events so far are returned
    // anyway, so a missing event shows as a mismatch rather than a hang.
    std::unique_lock lock(mu);
    changed_.wait_for(lock, 20s, [&] {
      for (const std::string& e : events_)
        if (e.starts_with(last)) return true;
      return false;
    });
    std::string out;
    for (const std::string& e : events_) out += e + "\n";
    return out;
  }
  std::string Events() {
    std::scoped_lock lock(mu);
    std::string out;
    for (const std::string& e : events_) out += e + "\n";
    return out;
  }
  std::string Clipboard() {
    std::scoped_lock lock(mu);
    return clipboard_;
  }
  std::string Dialog() {
    std::scoped_lock lock(mu);
    return dialog_;
  }

 private:
  std::mutex mu;  // Guards the fields below.
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::string clipboard_;
  std::string dialog_;
  bool refuseClipboard_ = false;
};

// The pages of the format tests, inserted in this order.
void addFormatPages(TestCrawlDB& db) {
  // Five pages, two of which the export skips: null-status lacks a status code and null-indexable
  // lacks the flag. Page a has a title with a comma, quotes and a line feed plus a price; b has a
  // negative response time, a NULL title, an H2 with a leading space and extraction text that is
  // not JSON; d has the title "\." and both extraction values.
  db.Exec(R"sql(
    INSERT INTO pages (url, status_code, response_time_ms, ttfb_ms, redirect_url, title, indexable, canonical,
                       h1, h1_count, h2, h2_count, word_count, text_ratio, body_hash, description, depth,
                       inlinks, outlinks, pagerank, charset, custom_extractions)
    VALUES
      ('https://s.test/a', 200, 120, 40, NULL, 'Shoes, "best"' || char(10) || 'cheap', 0, 'https://s.test/a',
       'H', 1, NULL, 0, 300, 0, 'abc', NULL, 1, 2, 3, 1.25, 'utf-8', '{"p":"9.99"}'),
      ('https://s.test/b', 301, -5, 0, 'https://s.test/c', NULL, 1, NULL,
       NULL, 0, ' lead', 2, 0, 12.345, '', 'Desc', 0, 0, 0, 0.35, NULL, 'not json'),
      ('https://s.test/null-status', NULL, 1, 1, NULL, 'skipped', 1, NULL,
       NULL, 0, NULL, 0, 0, 0, '', NULL, 0, 0, 0, 0, NULL, NULL),
      ('https://s.test/null-indexable', 200, 1, 1, NULL, 'skipped', NULL, NULL,
       NULL, 0, NULL, 0, 0, 0, '', NULL, 0, 0, 0, 0, NULL, NULL),
      ('https://s.test/d', 404, 7, 3, NULL, '\.', 1, NULL,
       NULL, 0, NULL, 0, 0, 99.95, '', NULL, 0, 0, 0, 100, NULL, '{"p":"1","s":"X-1"}')
  )sql");
}

// Every cell of the first worksheet of an XLSX file by its reference ("A1"),
// plus the sheet list, the header style and row 1's height as read from the
// package's XML.
struct Workbook {
  // Cell text by reference, with XML entities undone.
  std::map<std::string, std::string> cells;
  std::string sheets;      // The sheet names of workbook.xml, joined by ",".
  std::string row1Height;  // The ht attribute of row 1.
  std::string styles;      // xl/styles.xml.
};

// Reads a whole entry in 64 KiB chunks; an entry that cannot be opened gives "".
std::string zipEntry(zip_t* zip, const char* name) {
  zip_file_t* f = zip_fopen(zip, name, 0);
  if (!f) return "";
  std::string out;
  char buf[65536];
  for (zip_int64_t n; (n = zip_fread(f, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  zip_fclose(f);
  return out;
}

// "&amp;" comes last so an escaped entity such as "&amp;lt;" becomes "&lt;" rather than "<"; each
// search resumes after the inserted text, so it is never rescanned.
std::string unescapeXML(std::string s) {
  const std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
  for (auto [from, to] : kEntities)
    for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
      s.replace(pos, from.size(), to);
  return s;
}

Workbook readWorkbook(const std::filesystem::path& path) {
  Workbook wb;
  int err = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!zip) {
    ADD_FAILURE() << "not a zip file: " << path;
    return wb;
  }
  // The first worksheet is stored as sheet1.xml; only that sheet's cells are read.
  std::string sheet = zipEntry(zip, "xl/worksheets/sheet1.xml");
  std::string book = zipEntry(zip, "xl/workbook.xml");
  wb.styles = zipEntry(zip, "xl/styles.xml");
  zip_close(zip);

  re2::StringPiece input(sheet);
  std::string ref, value;
  // Constant-memory workbooks store strings inline, as <is><t> inside each cell, so this one
  // pattern reads every text cell with its reference.
  static const RE2 kCell(R"re(<c r="([A-Z]+[0-9]+)"[^>]*><is><t(?: [^>]*)?>([^<]*)</t></is></c>)re");
  while (RE2::FindAndConsume(&input, kCell, &ref, &value)) wb.cells[ref] = unescapeXML(value);
  // The ht attribute of the row element numbered 1, the header row.
  RE2::PartialMatch(sheet, R"re(<row r="1"[^>]* ht="([0-9.]+)")re", &wb.row1Height);
  re2::StringPiece names(book);
  std::string name;
  // Sheet names in the order workbook.xml lists them.
  while (RE2::FindAndConsume(&names, R"re(<sheet name="([^"]*)")re", &name))
    wb.sheets += (wb.sheets.empty() ? "" : ",") + name;
  return wb;
}

// 1.25, 0.25, 0.75 and 2.5 are exact in binary, so 1.25 and 0.25 tie down to an even digit and
// 0.75 ties up to 0.8. 0.35 is stored just below and gives 0.3, while 0.45, 0.05 and 99.95 are
// stored just above and round up, the last carrying to "100.0".
TEST(ExportFormatTest, OneDecimalRoundsTheExactBinaryValueTiesToEven) {
  struct Case {
    double in;
    const char* want;
  };
  const Case kCases[] = {
      {0, "0.0"},      {1.25, "1.2"},    {0.25, "0.2"},   {0.75, "0.8"},   {-1.25, "-1.2"},
      {12.345, "12.3"}, {0.35, "0.3"},   {0.45, "0.5"},   {0.05, "0.1"},   {99.95, "100.0"},
      {2.5, "2.5"},    {1e6, "1000000.0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(FormatOneDecimal(c.in), c.want);
  }
}

// Tab and comma each need quotes only as the active delimiter; a leading tab is quoted in CSV as
// leading white space, and "\." needs quotes only when it is the whole field.
TEST(ExportFormatTest, DelimitedFieldsAreQuotedOnlyWhenTheyMustBe) {
  struct Case {
    const char* name;
    std::string in;
    char delimiter;
    std::string want;
  };
  const Case kCases[] = {
      {"plain", "plain text", ',', "plain text"},
      {"empty never quoted", "", ',', ""},
      {"comma", "a,b", ',', "\"a,b\""},
      {"comma in TSV", "a,b", '\t', "a,b"},
      {"tab in TSV", "a\tb", '\t', "\"a\tb\""},
      {"tab in CSV", "a\tb", ',', "a\tb"},
      {"quote doubled", "say \"hi\"", ',', "\"say \"\"hi\"\"\""},
      {"line feed kept", "a\nb", ',', "\"a\nb\""},
      {"carriage return", "a\rb", ',', "\"a\rb\""},
      {"leading space", " lead", ',', "\" lead\""},
      {"leading tab in CSV", "\tx", ',', "\"\tx\""},
      {"leading no-break space", "\xC2\xA0x", ',', "\"\xC2\xA0x\""},
      {"trailing space", "trail ", ',', "trail "},
      {"backslash dot", "\\.", ',', "\"\\.\""},
      {"backslash dot and more", "\\.x", ',', "\\.x"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out;
    AppendDelimitedField(out, c.in, c.delimiter);
    EXPECT_EQ(out, c.want);
  }
}

// The 31,999-byte case puts a two-byte é across the 32,000-byte line, so the cut falls before it;
// the last case shows the cut precedes quoting, since the leading quote counts toward the 32,000
// bytes and is doubled afterwards.
TEST(ExportFormatTest, ClipboardCellsAreOneLineAndCut) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const std::string a40k(40000, 'a');
  const std::string a32k(32000, 'a');
  const Case kCases[] = {
      {"empty", "", ""},
      {"CR LF is one space", "a\r\nb", "a b"},
      {"LF CR are two", "a\n\rb", "a  b"},
      {"tab", "a\tb", "a b"},
      {"trimmed", " \n x \t", "x"},
      {"quoted for a quote", "Shoes, \"best\"\ncheap", "\"Shoes, \"\"best\"\" cheap\""},
      {"comma alone is not quoted", "a,b", "a,b"},
      {"cut at 32,000 bytes", a40k, a32k + "..."},
      {"exactly 32,000 kept", a32k, a32k},
      {"cut before a split character", std::string(31999, 'a') + "\xC3\xA9" + "b", std::string(31999, 'a') + "..."},
      {"cut then quoted", "\"" + a40k, "\"\"\"" + std::string(31999, 'a') + "...\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeClipboardCell(c.in), c.want);
  }
}

// Every case uses the directory " /exports ", so the trimmed folder is checked along with the
// name; "error" marks a format the resolver refuses.
TEST(ExportFormatTest, TargetKeepsTheFileInsideTheChosenFolder) {
  struct Case {
    const char* name;
    std::string fileName, format;
    std::string want;  // The file name written, or "error".
  };
  const Case kCases[] = {
      {"defaults", "", "", "crawl_export.csv"},
      {"extension replaced", "report.csv", "xlsx", "report.xlsx"},
      {"dot and case of the format", " report.csv ", ".TSV", "report.tsv"},
      {"last extension only", "archive.tar.gz", "csv", "archive.tar.csv"},
      {"any word writes commas under its name", "report", "txt", "report.txt"},
      {"only a dot", "report", ".", "report.csv"},
      {"folder part dropped", "sub/dir/name.txt", "csv", "name.csv"},
      {"parent steps dropped", "../../escape", "csv", "escape.csv"},
      {"backslash folder dropped", "..\\..\\escape.csv", "csv", "escape.csv"},
      {"dot dot alone", "..", "csv", "crawl_export.csv"},
      {"trailing slash", "name/", "csv", "crawl_export.csv"},
      {"hidden name", ".profile", "csv", "crawl_export.csv"},
      {"format with a slash", "x", "c/sv", "error"},
      {"format with dots", "x", "../csv", "error"},
      {"format too long", "x", "abcdefghijk", "error"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<ExportTarget> t = ResolveExportTarget({.Directory = " /exports ", .FileName = c.fileName, .Format = c.format});
    if (!t.ok()) {
      EXPECT_EQ("error", c.want) << t.error().message();
      continue;
    }
    EXPECT_EQ(t->Folder, "/exports");
    EXPECT_EQ(t->Base + t->Extension, c.want);
  }
}

// Goes through ResultsAPI so the whole request path runs; the file name's ".xlsx" gives way to the
// csv format.
TEST(ExportFileTest, CsvAndTsvWriteEveryCellAsTheTableShowsIt) {
  TempDir dir;
  TestCrawlDB db;
  addFormatPages(db);
  ScopedRules rules({{"p", "Price"}, {"s", "SKU"}});
  ResultsAPI api;

  Result<std::string> csv = api.ExecuteExport({.Directory = dir.path().string(), .FileName = "report.xlsx", .Format = "csv"});
  ASSERT_TRUE(csv.ok()) << csv.error().message();
  EXPECT_EQ(*csv, (dir / "report.csv").string());
  // Row a: title length 19, text ratio "0.0%", PageRank 1.25 as "1.2", SKU empty. Row b: response
  // -5, empty title of length 0, " lead" quoted, "12.3%", 0.35 as "0.3", no extraction values from
  // "not json". Row d: "\." quoted with length 2, 99.95 as "100.0%". Both pages with a NULL
  // required column are absent.
  EXPECT_EQ(ReadFile(*csv),
            std::string(kHeader) + ",Price,SKU\n" +
                "https://s.test/a,200,120,40,,\"Shoes, \"\"best\"\"\ncheap\",19,Non-Indexable,https://s.test/a,H,1,,0,"
                "300,0.0%,abc,,1,2,3,1.2,utf-8,9.99,\n"
                "https://s.test/b,301,-5,0,https://s.test/c,,0,Indexable,,,0,\" lead\",2,0,12.3%,,Desc,0,0,0,0.3,,,\n"
                "https://s.test/d,404,7,3,,\"\\.\",2,Indexable,,,0,,0,0,100.0%,,,0,0,0,100.0,,1,X-1\n");

  // ".TSV" resolves to tab output; quoting works the same way with the tab as delimiter.
  Result<std::string> tsv = api.ExecuteExport({.Directory = dir.path().string(), .FileName = "report", .Format = ".TSV"});
  ASSERT_TRUE(tsv.ok()) << tsv.error().message();
  EXPECT_EQ(*tsv, (dir / "report.tsv").string());
  std::string tsvText = ReadFile(*tsv);
  EXPECT_TRUE(tsvText.starts_with("Address\tStatus Code\t")) << tsvText;
  EXPECT_NE(tsvText.find("https://s.test/a\t200\t120\t40\t\t\"Shoes, \"\"best\"\"\ncheap\"\t19\tNon-Indexable"),
            std::string::npos)
      << tsvText;

  // The filter's search, sort and direction choose and order the rows.
  storage::QueryFilter filter{.Search = "s.test/", .SortBy = "statusCode", .SortDesc = true};
  // Status code descending puts 404 (d) before 301 (b) before 200 (a).
  Result<std::string> sorted =
      api.ExecuteExport({.Filter = filter, .Directory = dir.path().string(), .FileName = "sorted", .Format = "csv"});
  ASSERT_TRUE(sorted.ok()) << sorted.error().message();
  std::string text = ReadFile(*sorted);
  size_t d = text.find("https://s.test/d,"), b = text.find("https://s.test/b,"), a = text.find("https://s.test/a,");
  EXPECT_TRUE(d < b && b < a) << text;

  // A filter that matches nothing writes the header alone.
  Result<std::string> none = api.ExecuteExport(
      {.Filter = {.Search = "no such page"}, .Directory = dir.path().string(), .FileName = "none"});
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_EQ(ReadFile(*none), std::string(kHeader) + ",Price,SKU\n");
}

TEST(ExportFileTest, LongTablesAreSplitIntoPartsWithTheirOwnHeaders) {
  TempDir dir;
  TestCrawlDB db;
  // Five pages s.test/1 to s.test/5 in insertion order, with only url, status and indexable given.
  db.Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5) "
      "INSERT INTO pages (url, status_code, indexable) SELECT 'https://s.test/' || i, 200, 1 FROM n");
  ScopedRules rules({});
  // Collects the text before the first comma of each line, so a part reads as "Address" then its
  // URLs.
  auto rowsOf = [](const std::filesystem::path& p) {
    std::string text = ReadFile(p);
    std::string urls;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) urls += line.substr(0, line.find(',')) + " ";
    return urls;
  };

  // rowsPerPart 2 over five rows gives parts of 2, 2 and 1; the first is renamed to _part1 when
  // part 2 starts, and the answer names it.
  Result<std::filesystem::path> first = StreamDelimitedExport(dir.path(), "report", ".csv", ',', {}, 2);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(*first, dir / "report_part1.csv");
  EXPECT_FALSE(std::filesystem::exists(dir / "report.csv"));
  EXPECT_EQ(rowsOf(dir / "report_part1.csv"), "Address https://s.test/1 https://s.test/2 ");
  EXPECT_EQ(rowsOf(dir / "report_part2.csv"), "Address https://s.test/3 https://s.test/4 ");
  EXPECT_EQ(rowsOf(dir / "report_part3.csv"), "Address https://s.test/5 ");

  // Exactly a part's worth stays one file under its plain name.
  Result<std::filesystem::path> whole = StreamDelimitedExport(dir.path(), "whole", ".csv", ',', {}, 5);
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  EXPECT_EQ(*whole, dir / "whole.csv");
  // With five rows and a limit of five, no sixth row ever arrives to trigger a rotation.
  EXPECT_FALSE(std::filesystem::exists(dir / "whole_part2.csv"));
}

TEST(ExportFileTest, XlsxHoldsOneStyledSheetOfTextCells) {
  TempDir dir;
  TestCrawlDB db;
  addFormatPages(db);
  // SQLite's printf with "%.*c" repeats 'x' 40,000 times, making d's title longer than one XLSX
  // cell holds.
  db.Exec("UPDATE pages SET title = printf('%.*c', 40000, 'x') WHERE url = 'https://s.test/d'");
  ScopedRules rules({{"p", "Price"}, {"s", "SKU"}});

  // "report.csv" yields report.xlsx because the format, not the name, decides the extension.
  Result<std::string> path =
      ResultsAPI().ExecuteExport({.Directory = dir.path().string(), .FileName = "report.csv", .Format = "xlsx"});
  ASSERT_TRUE(path.ok()) << path.error().message();
  EXPECT_EQ(*path, (dir / "report.xlsx").string());
  Workbook wb = readWorkbook(*path);
  EXPECT_EQ(wb.sheets, "Crawl Data");
  EXPECT_EQ(wb.row1Height, "24");
  // These look for the styles.xml markup of bold, a white font, the solid fill in ARGB form and
  // the combined alignment.
  EXPECT_NE(wb.styles.find("<b/>"), std::string::npos) << wb.styles;
  EXPECT_NE(wb.styles.find("FFFFFFFF"), std::string::npos) << wb.styles;
  EXPECT_NE(wb.styles.find("<patternFill patternType=\"solid\"><fgColor rgb=\"FF7A2E2E\"/>"), std::string::npos)
      << wb.styles;
  EXPECT_NE(wb.styles.find("<alignment horizontal=\"left\" vertical=\"center\"/>"), std::string::npos) << wb.styles;

  // Rows 2, 3 and 4 are pages a, b and d; columns follow header order, so G is Title Length, L is
  // H2-1, O is Text Ratio, U is PageRank, and W and X are the two rules.
  const std::map<std::string, std::string> kWant = {
      {"A1", "Address"},          {"V1", "Charset"},       {"W1", "Price"},         {"X1", "SKU"},
      {"A2", "https://s.test/a"}, {"B2", "200"},           {"F2", "Shoes, \"best\"\ncheap"},
      {"G2", "19"},               {"H2", "Non-Indexable"}, {"O2", "0.0%"},          {"U2", "1.2"},
      {"W2", "9.99"},             {"C3", "-5"},            {"L3", " lead"},         {"O3", "12.3%"},
      {"U3", "0.3"},              {"G4", "40000"},         {"X4", "X-1"},
  };
  for (const auto& [ref, want] : kWant) EXPECT_EQ(wb.cells[ref], want) << ref;
  // Empty strings are not written, so the cell is absent rather than empty.
  EXPECT_EQ(wb.cells.count("X2"), 0u) << "a row without a SKU leaves its cell empty";
  // Only three pages pass the NULL check, so row 5 never exists.
  EXPECT_EQ(wb.cells.count("A5"), 0u) << "rows with a NULL number are skipped";
  // A cell holds at most 32,767 characters.
  EXPECT_EQ(wb.cells["F4"], std::string(32767, 'x'));
}

TEST(ExportFileTest, RequestsWriteInsideTheChosenFolderOnly) {
  TempDir root;
  // The folder does not exist yet; the export creates it.
  const std::filesystem::path folder = root / "a" / "b";
  TestCrawlDB db;
  db.Exec("INSERT INTO pages (url, status_code, indexable) VALUES ('https://s.test/', 200, 1)");
  ResultsAPI api;
  // Every name reduces to "escape" except "..", which reduces to nothing and takes the default
  // name; the repeats overwrite one file.
  for (const char* name : {"../../escape", "../b2/escape", "/tmp/escape", "..\\escape", ".."}) {
    SCOPED_TRACE(name);
    Result<std::string> path = api.ExecuteExport({.Directory = folder.string(), .FileName = name});
    ASSERT_TRUE(path.ok()) << path.error().message();
    EXPECT_EQ(std::filesystem::path(*path).parent_path(), folder);
  }
  // A format that names a path is refused before anything is written.
  Result<std::string> bad = api.ExecuteExport({.Directory = folder.string(), .FileName = "x", .Format = "/../../x"});
  EXPECT_FALSE(bad.ok());
  std::vector<std::string> written;
  // Walks the whole root, so a file written anywhere above the chosen folder would show up here.
  for (const auto& e : std::filesystem::recursive_directory_iterator(root.path()))
    if (e.is_regular_file()) written.push_back(std::filesystem::relative(e.path(), root.path()).string());
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, (std::vector<std::string>{"a/b/crawl_export.csv", "a/b/escape.csv"}));
}

TEST(ExportFileTest, DefaultFolderIsDocumentsThenHomeAndTheFinishedFileOpens) {
  TempDir home;
  TestCrawlDB db;
  db.Exec("INSERT INTO pages (url, status_code, indexable) VALUES ('https://s.test/', 200, 1)");
  ResultsAPI api;
  {
    // With HOME pointing at an empty folder the default is the home itself, until a Documents
    // folder appears.
    ScopedEnv env("HOME", home.path().string());
    EXPECT_EQ(api.GetDefaultExportDirectory(), home.path().string());
    std::filesystem::create_directory(home / "Documents");
    EXPECT_EQ(api.GetDefaultExportDirectory(), (home / "Documents").string());

    const std::filesystem::path opener = home / "opener.sh", log = home / "opened.log";
    // A shell script that appends its first argument to the log; an AutoOpen export is expected to
    // run the program named by BRIGHTWREN_OPENER with the written path.
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log.string() << "'\n";
    ASSERT_EQ(::chmod(opener.c_str(), 0755), 0);
    ScopedEnv openerEnv("BRIGHTWREN_OPENER", opener.string());
    // An empty request takes the default folder, name and format, here Documents/crawl_export.csv.
    Result<std::string> path = api.ExecuteExport({.AutoOpen = true});
    ASSERT_TRUE(path.ok()) << path.error().message();
    EXPECT_EQ(*path, (home / "Documents" / "crawl_export.csv").string());
    // The opener runs after ExecuteExport returns, so the log is polled for up to five seconds.
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         ReadFile(log).empty() && std::chrono::steady_clock::now() < deadline;)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ReadFile(log), *path + "\n");
  }
  // Declared after the inner block has put HOME back; with HOME unset the default folder is ".".
  ScopedEnv noHome("HOME", std::nullopt);
  EXPECT_EQ(api.GetDefaultExportDirectory(), ".");
}

// No TestCrawlDB exists here, so both the file export and the clipboard copy fail with the
// database error instead of writing.
TEST(ExportNoDatabaseTest, ExportsFailWithTheDatabaseError) {
  TempDir dir;
  ResultsAPI api;
  Result<std::string> file = api.ExecuteExport({.Directory = dir.path().string()});
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().message(), "database is not initialized or closed");
  Result<int64_t> copy = api.CopyTableToClipboard({});
  ASSERT_FALSE(copy.ok());
  EXPECT_EQ(copy.error().message(), "database is not initialized or closed");
}

TEST(ClipboardTest, CopyReportsProgressAndPutsOneLinePerRow) {
  TestCrawlDB db;
  // 12,000 pages yield progress at 5,000 and 10,000 rows and one completion; page 1's title needs
  // flattening and quoting.
  db.Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12000) "
      "INSERT INTO pages (url, status_code, indexable, title) SELECT 'https://s.test/' || i, 200, 1, "
      "CASE i WHEN 1 THEN 'Shoes, \"best\"' || char(10) || 'cheap' ELSE 't' END FROM n");
  ScopedRules rules({});
  auto shell = std::make_shared<RecordingShell>();
  ResultsAPI api;
  api.SetContext(shell);

  Result<int64_t> count = api.CopyTableToClipboard({});
  ASSERT_TRUE(count.ok()) << count.error().message();
  EXPECT_EQ(*count, 12000);
  // Waits for the completion event, so every progress event before it is already recorded.
  EXPECT_EQ(shell->EventsUntil("clipboard:complete"),
            "clipboard:progress {\"copied\":5000,\"total\":12000}\n"
            "clipboard:progress {\"copied\":10000,\"total\":12000}\n"
            "clipboard:complete 12000\n");
  std::string text = shell->Clipboard();
  // One line for the header and one per page, each ending in LF.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 12001);
  EXPECT_TRUE(text.starts_with("Address\tStatus Code\tResponse Time (ms)\t")) << text.substr(0, 200);
  // Page 1's line feed became a space and its quotes were doubled inside a quoted cell, while
  // Title Length keeps the original 19 bytes.
  EXPECT_NE(text.find("\nhttps://s.test/1\t200\t0\t0\t\t\"Shoes, \"\"best\"\" cheap\"\t19\tIndexable\t"),
            std::string::npos)
      << text.substr(0, 600);

  // Nothing matches: no copy and no event.
  auto quiet = std::make_shared<RecordingShell>();
  api.SetContext(quiet);
  Result<int64_t> none = api.CopyTableToClipboard({.Search = "no such page"});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0);
  // The short sleep gives any late event time to arrive before checking that none came.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(quiet->Events(), "");

  // A clipboard that refuses the text reports one error.
  auto refusing = std::make_shared<RecordingShell>();
  refusing->RefuseClipboard();
  api.SetContext(refusing);
  // The copy call itself succeeds; the shell's refusal arrives as a single clipboard:error event
  // carrying its message.
  Result<int64_t> refused = api.CopyTableToClipboard({.Search = "s.test/1"});
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refusing->EventsUntil("clipboard:error"), "clipboard:error \"no clipboard owner\"\n");
}

TEST(ExportDialogTest, FolderChooserOpensAtTheDefaultFolder) {
  ResultsAPI api;
  // Without a shell the chooser fails with "context not initialized".
  Result<std::string> none = api.SelectExportDirectory("");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "context not initialized");

  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  auto shell = std::make_shared<RecordingShell>();
  api.SetContext(shell);
  // An empty start folder means the default export folder, here HOME since it has no Documents.
  Result<std::string> chosen = api.SelectExportDirectory("");
  ASSERT_TRUE(chosen.ok());
  EXPECT_EQ(*chosen, "/chosen");
  EXPECT_EQ(shell->Dialog(), "Select Destination Folder @ " + home.path().string());
  ASSERT_TRUE(api.SelectExportDirectory("/start").ok());
  EXPECT_EQ(shell->Dialog(), "Select Destination Folder @ /start");
}

}  // namespace
}  // namespace brightwren::api
