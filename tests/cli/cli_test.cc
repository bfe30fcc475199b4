// The brightwren command line, run as a real process against sites served
// on 127.0.0.1.

#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sqlite3.h>
#include <zip.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "backend/json.h"
#include "tests/support/http_test_server.h"
#include "tests/support/run_program.h"
#include "tests/support/test_support.h"

namespace brightwren {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestServer;
using testing::Program;
using testing::ProgramResult;
using testing::RunProgram;
using testing::TempDir;
using testing::TestRequest;
using testing::TestResponse;

// A home page linking to /p/1 .. /p/<pages> and to a missing page. Page 3
// has no title and pages 5 and 6 share theirs. While `slow`, every page
// takes `delay` to answer.
class Site {
 public:
  // Registers three routes: a robots.txt that allows every path, the home page, and a pattern for
  // the numbered pages. Any other path, such as /missing, gets no handler, which is what makes it
  // the crawl's single 4xx page in these tests.
  explicit Site(int pages, std::chrono::milliseconds delay = 0ms) : pages_(pages), delay_(delay) {
    server_.Serve("/robots.txt", TestResponse{.ContentType = "text/plain", .Body = "User-agent: *\nAllow: /\n"});
    server_.Get("/", [this](const TestRequest&) { return page(0); });
    // substr(3) drops the "/p/" prefix, so "/p/12" serves page 12. The pattern also matches
    // numbers above `pages`, which the list and sitemap test relies on for /p/5 to /p/16.
    server_.Get("/p/[0-9]+", [this](const TestRequest& r) { return page(std::stoi(r.Path.substr(3))); });
  }

  // Defaults to the home page, since most tests start a crawl there.
  std::string URL(const std::string& path = "/") const { return server_.URL(path); }
  void Serve(const std::string& path, TestResponse response) { server_.Serve(path, std::move(response)); }
  // Flipped from the test thread while the server's handlers read `slow_`, which is why that field
  // is atomic.
  void SetSlow(bool slow) { slow_ = slow; }
  // Requests per page path ("/" and "/p/<n>").
  std::map<std::string, int> PageHits() const {
    std::map<std::string, int> hits;
    for (const TestRequest& r : server_.Requests())
      if (r.Path == "/" || r.Path.starts_with("/p/")) ++hits[r.Path];
    return hits;
  }

 private:
  // Builds page `n`, with 0 as the home page. For Site(6), page 3 has an empty title and pages 5
  // and 6 share one. That yields title_missing 1 and title_duplicate 2, the counts the first test
  // expects.
  TestResponse page(int n) {
    // While slow, the delay applies to the home page too, and it runs on the server's request
    // thread.
    if (slow_) std::this_thread::sleep_for(delay_);
    // Every generated title is at most 41 characters, so title_over60 stays at zero. The --fail-on
    // checks below depend on that.
    std::string title = n == 3   ? ""
                        : n >= 5 && n <= 6 ? "A title that two pages of this site share"
                                           : "Page " + std::to_string(n) + " of the command-line fixture";
    std::string body = "<html><head><title>" + title + "</title></head><body><h1>Page " + std::to_string(n) +
                       "</h1><p>Words on the page.</p>";
    // Only the home page links anywhere. The numbered pages are leaves, so a crawl from "/" finds
    // exactly pages + 2 URLs: the home page, the numbered pages and /missing.
    if (n == 0) {
      for (int i = 1; i <= pages_; ++i) body += "<a href=\"/p/" + std::to_string(i) + "\">p</a>";
      body += "<a href=\"/missing\">gone</a>";
    }
    return TestResponse{.Body = body + "</body></html>"};
  }

  HttpTestServer server_;
  const int pages_;
  const std::chrono::milliseconds delay_;
  // Starts slow. With the default zero delay this changes nothing, so SetSlow only matters for
  // sites built with a delay.
  std::atomic<bool> slow_{true};
};

// Parses without throwing. On bad text the failure is recorded against the test, and the discarded
// value is still returned so the test can go on.
Json parseJSON(const std::string& text) {
  // The trailing `false` turns off exceptions, so invalid text gives a discarded value rather than
  // a throw.
  Json j = Json::parse(text, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << text;
  return j;
}

// The id of the first session the catalog in `data` lists, once it does.
std::string waitForSession(const std::filesystem::path& data) {
  for (int i = 0; i < 600; ++i) {
    Json list = Json::parse(testing::ReadFile(data / "crawls" / "catalog.json"), nullptr, false);
    // Takes the first entry, which is enough in the tests that call this, because each uses a
    // fresh data folder with one crawl.
    if (list.is_array() && !list.empty()) return list[0]["id"];
    std::this_thread::sleep_for(50ms);
  }
  ADD_FAILURE() << "no session was catalogued";
  return {};
}

// The number a COUNT query gives on a crawl database; 0 when it cannot be
// read yet.
int64_t countIn(const std::filesystem::path& db, const char* sql) {
  sqlite3* raw = nullptr;
  int64_t n = 0;
  // A read-only open does not create a missing file, so polling never leaves an empty database
  // where the program will write its own.
  if (sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(raw, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
      n = sqlite3_column_int64(stmt, 0);
    // Finalizing a null statement is a no-op, so this is reached even when preparing failed.
    sqlite3_finalize(stmt);
  }
  // Closes the handle even when the open failed, because SQLite can hand back a handle on error.
  // Closing a null handle does nothing.
  sqlite3_close(raw);
  return n;
}

// Answered pages in a crawl database.
int64_t answeredPages(const std::filesystem::path& db) {
  // Rows whose status_code is still 0 are not counted as answered.
  return countIn(db, "SELECT COUNT(*) FROM pages WHERE status_code != 0");
}

// Waits until the crawl database holds `pages` answered pages.
void waitForPages(const std::filesystem::path& db, int64_t pages) {
  // Waits up to about 30 s. The count is read once more afterwards, so a crawl that reaches the
  // target on the last try does not fail.
  for (int i = 0; i < 600 && answeredPages(db) < pages; ++i) std::this_thread::sleep_for(50ms);
  if (answeredPages(db) < pages) ADD_FAILURE() << "the crawl stored fewer than " << pages << " pages";
}

// Counts newline characters, so a final line without a newline is not counted. The one-line error
// checks therefore also require the message to end in a newline.
int lineCount(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

// A small tmpfs mounted on a fresh folder for as long as the object lives.
// Mounting needs root; `mounted()` is false where it is not allowed.
class Tmpfs {
 public:
  // The mount point is a subfolder of a fresh TempDir. `ok_` stays false when mount() fails, for
  // instance without the needed privilege, and tests then skip.
  explicit Tmpfs(const std::string& options) {
    std::filesystem::create_directories(dir_ / "mnt");
    ok_ = mount("tmpfs", path().c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~Tmpfs() {
    // The destructor body runs before `dir_` is destroyed, so the mount is gone before the TempDir
    // removes its folder. The lazy detach lets the unmount go through even if something still
    // holds a file there.
    if (ok_) umount2(path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return ok_; }
  std::filesystem::path path() const { return dir_ / "mnt"; }
  // Makes the mount read-only (or writable again).
  bool SetReadOnly(bool readOnly) {
    // MS_REMOUNT changes the flags of the mount already in place. Passing no MS_RDONLY makes it
    // writable again.
    return mount("tmpfs", path().c_str(), "tmpfs", MS_REMOUNT | (readOnly ? MS_RDONLY : 0), nullptr) == 0;
  }

 private:
  TempDir dir_;
  bool ok_ = false;
};

// A site of `pages` pages that each link to 150 others with long anchors,
// so that every page stores some 50 KB of rows. Each page takes `delay`.
class HeavySite {
 public:
  // Page /p/n links to /p/n through /p/n+149, wrapped modulo `pages`, each with a 150-letter
  // anchor. With 300 pages, /p/299 links to itself and then /p/0 to /p/148. With 3 pages, each
  // target repeats 50 times.
  explicit HeavySite(int pages, std::chrono::milliseconds delay = 0ms) {
    server_.Get("/p/[0-9]+", [pages, delay](const TestRequest& r) {
      // The delay is captured by value and applied on every request, unlike Site, which can be
      // made fast later.
      std::this_thread::sleep_for(delay);
      std::string body = "<title>" + r.Path + "</title><h1>" + r.Path + "</h1>";
      const int from = std::stoi(r.Path.substr(3));
      // `i` picks both the target and the anchor's letter, cycling 'a' to 'z'. Neighbouring links
      // therefore differ in text as well as target.
      for (int i = from; i < from + 150; ++i)
        body += "<a href=\"/p/" + std::to_string(i % pages) + "\">" + std::string(150, 'a' + i % 26) + "</a>";
      return TestResponse{.Body = body};
    });
  }
  std::string URL(const std::string& path) const { return server_.URL(path); }
  // Counts every request to a numbered page, repeats included, so it also tells whether any fetch
  // happened at all.
  int Hits() const {
    int n = 0;
    for (const TestRequest& r : server_.Requests()) n += r.Path.starts_with("/p/");
    return n;
  }

 private:
  HttpTestServer server_;
};

TEST(CommandLineTest, CrawlPrintsItsSummaryAndReportReadsTheStoredCrawl) {
  TempDir data;
  Site site(6, 0ms);

  // --json makes standard output a single JSON summary that the rest of the test reads.
  ProgramResult crawl = RunProgram(data.path(), {"crawl", site.URL("/"), "--json"});
  ASSERT_EQ(crawl.ExitCode, 0) << crawl.Err;
  Json summary = parseJSON(crawl.Out);
  EXPECT_EQ(summary["status"], "Complete");
  // Six numbered pages plus the home page plus /missing.
  EXPECT_EQ(summary["pages"], 8) << "the home page, six pages and the missing one";
  const Json& counts = summary["counts"];
  // Every page but /missing answers 200, and /missing is the single 4xx count.
  EXPECT_EQ(counts["status_2xx"], 7);
  EXPECT_EQ(counts["status_4xx_5xx"], 1);
  EXPECT_EQ(counts["title_missing"], 1);
  EXPECT_EQ(counts["title_duplicate"], 2);
  EXPECT_EQ(counts["redirect_loop"], 0);
  EXPECT_EQ(summary["groups"][1]["name"], "Titles & Snippets");
  const std::string id = summary["sessionId"];
  const std::string db = summary["database"];
  EXPECT_TRUE(std::filesystem::exists(db));

  // The table, and --fail-on over the same crawl.
  ProgramResult table = RunProgram(data.path(), {"crawl", "--fail-on", "title_over60,title_missing", site.URL("/")});
  EXPECT_EQ(table.ExitCode, 1) << table.Err;
  EXPECT_NE(table.Out.find("Status    Complete, 8 pages in "), std::string::npos) << table.Out;
  EXPECT_NE(table.Out.find("\nTitles & Snippets\n  Titles: Missing                            1  title_missing\n"),
            std::string::npos)
      << table.Out;
  EXPECT_NE(table.Out.find("Failed: title_missing found."), std::string::npos) << table.Out;

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
  };
  // Each report must give the same counts as the first crawl. The first case takes the newest
  // session, which is the table crawl above. A space after the comma in --fail-on is accepted.
  // Only the database case lists a key that is present (status_4xx_5xx = 1), so only it exits 1,
  // and it still prints its JSON.
  const Case kReports[] = {
      {"newest session", {"report", "--json"}, 0},
      {"session by id", {"report", id, "--json", "--fail-on", "title_over60, h1_missing"}, 0},
      {"database file", {"report", db, "--json", "--fail-on", "status_4xx_5xx"}, 1},
  };
  for (const Case& c : kReports) {
    SCOPED_TRACE(c.name);
    ProgramResult r = RunProgram(data.path(), c.args);
    EXPECT_EQ(r.ExitCode, c.exitCode) << r.Err;
    Json report = parseJSON(r.Out);
    EXPECT_EQ(report["counts"], counts);
    EXPECT_EQ(report["pages"], 8);
  }

  // Reads the list from standard input. The blank line and the "#" line are skipped, and the
  // padded line is trimmed, leaving two URLs. Only they are crawled, because list crawls do not
  // follow links. This makes a third session.
  ProgramResult list = RunProgram(data.path(), {"crawl", "--list", "-", "--json"},
                                  {.Input = site.URL("/p/1") + "\n\n# skipped\n  " + site.URL("/p/3") + "  \n"});
  ASSERT_EQ(list.ExitCode, 0) << list.Err;
  EXPECT_EQ(parseJSON(list.Out)["pages"], 2);

  ProgramResult sessions = RunProgram(data.path(), {"sessions", "--json"});
  ASSERT_EQ(sessions.ExitCode, 0);
  Json all = parseJSON(sessions.Out);
  // The JSON crawl, the table crawl and the list crawl. Newest comes first, so the first crawl is
  // last.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2]["id"], id) << "newest first";
  for (const Json& s : all) EXPECT_EQ(s["status"], "Complete");
  // The listing leaves out each session's configuration.
  EXPECT_FALSE(all[0].contains("config"));
  ProgramResult listed = RunProgram(data.path(), {"sessions"});
  // The text form prints one line per session plus one more.
  EXPECT_EQ(lineCount(listed.Out), 4) << listed.Out;
}

// ASSERT_EQ in a void helper returns from the helper only. A failed statement reports SQLite's
// message, and that message is always freed.
void execSQL(const std::filesystem::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* msg = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
  sqlite3_free(msg);
  sqlite3_close(db);
}

TEST(CommandLineTest, CompareTakesSessionsDatabaseFilesAndProjectArchives) {
  TempDir data;
  Site site(4, 0ms);
  ProgramResult crawl = RunProgram(data.path(), {"crawl", site.URL("/"), "--json"});
  ASSERT_EQ(crawl.ExitCode, 0) << crawl.Err;
  const std::string id = parseJSON(crawl.Out)["sessionId"];
  // The database of this crawl is the comparison's baseline, both as a session id and as a file.
  const std::filesystem::path db = std::string(parseJSON(crawl.Out)["database"]);

  // A later crawl of the site: one page gone, one new, one now missing with a new title.
  const std::filesystem::path later = data.path() / "later#1.db";
  std::filesystem::copy_file(db, later);
  // Builds the later crawl: /p/2 becomes a 404 titled "Gone", /p/4 is removed and /p/9 is added.
  // The totals stay at 6 on both sides (home, four pages, /missing). The SQL is built by
  // concatenation, which works because the fixture URLs hold no quotes.
  execSQL(later, "UPDATE pages SET status_code = 404, title = 'Gone' WHERE url = '" + site.URL("/p/2") +
                     "'; DELETE FROM pages WHERE url = '" + site.URL("/p/4") +
                     "'; INSERT INTO pages (url, status_code, title) VALUES ('" + site.URL("/p/9") + "', 200, 'New')");
  const std::string laterBytes = testing::ReadFile(later);
  const std::string manifest = R"({"name":"Later"})";
  // A project archive is a ZIP holding manifest.json, which gives the label "Later", and
  // crawl_data.db.
  const std::filesystem::path archive = data.path() / "later.brightwren";
  {
    int code = 0;
    zip_t* z = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    ASSERT_NE(z, nullptr);
    // With freep 0 the buffers are not taken over by libzip and are read at zip_close. Both
    // strings outlive this block.
    zip_file_add(z, "manifest.json", zip_source_buffer(z, manifest.data(), manifest.size(), 0), 0);
    zip_file_add(z, "crawl_data.db", zip_source_buffer(z, laterBytes.data(), laterBytes.size(), 0), 0);
    ASSERT_EQ(zip_close(z), 0);
  }

  // The differences every form of the comparison must report, key by key.
  const Json changes = Json::parse(R"({"addedPages":[")" + site.URL("/p/9") + R"("],"removedPages":[")" +
                                   site.URL("/p/4") + R"("],"statusChanges":[{"url":")" + site.URL("/p/2") +
                                   R"(","oldStatus":200,"newStatus":404}],"titleChanges":[{"url":")" +
                                   site.URL("/p/2") +
                                   R"(","oldValue":"Page 2 of the command-line fixture","newValue":"Gone"}]})");
  struct Case {
    const char* name;
    std::string current, label;
  };
  // The label of a database file is its stem, and the label of an archive is the name in its
  // manifest.
  const Case kCases[] = {{"database file", later.string(), "later#1"}, {"project archive", archive.string(), "Later"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ProgramResult r = RunProgram(data.path(), {"compare", id, c.current, "--json"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    Json d = parseJSON(r.Out);
    // A session's label is its start URL.
    EXPECT_EQ(d["baselineProject"], site.URL("/"));
    EXPECT_EQ(d["currentProject"], c.label);
    EXPECT_EQ(d["totalBaseline"], 6);
    EXPECT_EQ(d["totalCurrent"], 6);
    for (const auto& [key, want] : changes.items()) EXPECT_EQ(d[key], want) << key;
  }

  // The text form with two database files: the labels are both file stems, and each section is
  // headed by its count.
  ProgramResult text = RunProgram(data.path(), {"compare", db.string(), later.string()});
  ASSERT_EQ(text.ExitCode, 0) << text.Err;
  EXPECT_EQ(text.Out, "Baseline  " + db.stem().string() + ", 6 pages\nCurrent   later#1, 6 pages\n\nAdded pages: 1\n  " +
                          site.URL("/p/9") + "\n\nRemoved pages: 1\n  " + site.URL("/p/4") +
                          "\n\nStatus changes: 1\n  " + site.URL("/p/2") + "  200 -> 404\n\nTitle changes: 1\n  " +
                          site.URL("/p/2") + "\n    was: Page 2 of the command-line fixture\n    now: Gone\n");

  // A session compared with itself has no added pages.
  ProgramResult same = RunProgram(data.path(), {"compare", id, id, "--json"});
  ASSERT_EQ(same.ExitCode, 0) << same.Err;
  EXPECT_EQ(parseJSON(same.Out)["addedPages"], Json::array());

  // An argument that is neither a session id nor an existing file is a usage error with status 2.
  ProgramResult unknown = RunProgram(data.path(), {"compare", "crawl_nope", id});
  EXPECT_EQ(unknown.ExitCode, 2);
  EXPECT_EQ(unknown.Err,
            "brightwren: no crawl session, database file or project archive \"crawl_nope\" (\"brightwren sessions\" "
            "lists the sessions)\n");
  // A file with a database name but no database content gets past the lookup and fails at SQLite's
  // query, still with status 2.
  std::filesystem::path text2 = data.path() / "notes.db";
  { std::ofstream(text2) << std::string(200, 'x'); }
  ProgramResult notDB = RunProgram(data.path(), {"compare", id, text2.string()});
  EXPECT_EQ(notDB.ExitCode, 2);
  EXPECT_EQ(notDB.Err, "brightwren: failed querying comparison pages: file is not a database\n");
}

TEST(CommandLineTest, EachBadInputGetsOneLineAndStatusTwo) {
  TempDir data, files;
  Site site(2, 0ms);
  // Writes a fixture file under `files` and returns its path as a string.
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(files / name) << text;
    return (files / name).string();
  };
  // maxPages is a known key. The message must name both unknown keys, in the order the file gives
  // them.
  const std::string unknownKeys = write("unknown.json", R"({"maxPages": 5, "maxPagez": 1, "fooBar": true})");
  const std::string badValue = write("bad-value.json", R"({"maxPages": "many"})");
  const std::string notJSON = write("not.json", "maxPages = 5");
  const std::string badList = write("urls.txt", site.URL("/") + "\nftp://example.com/file\n");
  // A list holding only a comment and a blank line gives no URL at all.
  const std::string emptyList = write("empty.txt", "# nothing yet\n\n");
  const std::string text = write("notes.txt", "not a database at all");
  // A real SQLite file that lacks the crawl's tables.
  const std::string otherDB = (files / "other.db").string();
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(otherDB.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE notes (body TEXT)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);
  const std::string url = site.URL("/");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  };
  const Case kCases[] = {
      {"unparsable URL", {"crawl", "http://exa mple.com/"}, "is not a URL to crawl: it holds a space"},
      {"URL without scheme", {"crawl", "example.com"}, "\"example.com\" is not a URL to crawl: it needs http://"},
      {"bad port", {"crawl", "http://example.com:99999/"}, "its port is not a number up to 65535"},
      {"bad sitemap URL", {"crawl", "--sitemap", "sitemap.xml"}, "\"sitemap.xml\" is not a URL to crawl"},
      {"no start", {"crawl"}, "crawl needs exactly one of"},
      {"two starts", {"crawl", url, "--list", badList}, "crawl needs exactly one of"},
      {"missing list", {"crawl", "--list", (files / "nope.txt").string()}, "cannot read URL list"},
      {"bad list line", {"crawl", "--list", badList}, "line 2: \"ftp://example.com/file\" is not a URL to crawl"},
      {"missing config", {"crawl", url, "--config", (files / "nope.json").string()}, "cannot read configuration"},
      {"config not JSON", {"crawl", url, "--config", notJSON}, "is not valid JSON"},
      {"endless config", {"crawl", url, "--config", "/dev/zero"}, "configuration \"/dev/zero\" is larger than 1024 KB"},
      {"endless list line", {"crawl", "--list", "/dev/zero"}, "line 1 is longer than 64 KB: not a URL to crawl"},
      {"list without a URL", {"crawl", "--list", emptyList}, "URL list \"" + emptyList + "\" holds no URL"},
      {"unknown config keys", {"crawl", url, "--config", unknownKeys}, "unknown settings \"maxPagez\", \"fooBar\""},
      {"bad config value", {"crawl", url, "--config", badValue}, "invalid value for setting \"maxPages\""},
      {"unknown --set key", {"crawl", url, "--set", "speed=3"}, "--set speed=3: unknown setting \"speed\""},
      {"bad --set value", {"crawl", url, "--set", "respectRobots=maybe"}, "invalid value for setting \"respectRobots\""},
      {"--set without value", {"crawl", url, "--set", "maxPages"}, "expected key=value"},
      {"bad scope", {"crawl", url, "--scope", "planet"}, "--scope"},
      {"zero pages", {"crawl", url, "--max-pages", "0"}, "--max-pages"},
      {"negative --set number", {"crawl", url, "--set", "maxPages=-5"}, "maxPages must be a whole number from 1 up, not -5"},
      {"out of range", {"crawl", url, "--set", "maxPerHost=99"}, "maxPerHost must be a whole number from 1 to 30"},
      {"huge delay", {"crawl", url, "--set", "crawlSpeedMs=10000000000000"}, "crawlSpeedMs must be a whole number from 0"},
      {"bad include pattern", {"crawl", url, "--set", "includeRegex=(unclosed"},
       "includeRegex \"(unclosed\" does not compile: missing )"},
      {"bad exclude pattern", {"crawl", url, "--set", "excludeRegex=a**"}, "excludeRegex \"a**\" does not compile"},
      {"start refused by the rules", {"crawl", url + std::string(3000, 'a')},
       "is refused by the crawl's settings: it is longer than maxURLLength, 2048 bytes"},
      {"start excluded", {"crawl", url, "--set", "excludeRegex=127"}, "is refused by the crawl's settings: it matches excludeRegex"},
      {"unknown option", {"crawl", url, "--frobnicate"}, "--frobnicate"},
      {"unknown --fail-on key", {"crawl", url, "--fail-on", "title_missing,typos"}, "unknown issue key \"typos\""},
      {"unknown session", {"resume", "crawl_20200101_000000_deadbeef"}, "no crawl session \"crawl_20200101_000000_deadbeef\""},
      {"unknown report", {"report", "crawl_nope"}, "no crawl session or database file \"crawl_nope\""},
      {"no crawls to report", {"report"}, "no crawls yet"},
      {"text file", {"report", text}, "is not a crawl database: failed opening SQLite database"},
      {"other database", {"report", otherDB}, "is not a crawl database: it has no pages and links tables"},
      {"export without format", {"export", otherDB}, "--format is required"},
      {"unknown export format", {"export", "--format", "pdf"}, "--format"},
      {"no crawls to export", {"export", "--format", "csv"}, "no crawls yet"},
      {"unknown export crawl", {"export", "crawl_nope", "--format", "csv"}, "no crawl session or database file \"crawl_nope\""},
      {"export of another database", {"export", otherDB, "--format", "csv"}, "it has no pages and links tables"},
      {"unknown export issue", {"export", "--format", "csv", "--issue", "typos"}, "unknown issue key \"typos\""},
      {"unknown export sort", {"export", "--format", "csv", "--sort", "colour"}, "unknown sort column \"colour\""},
      {"unknown export category", {"export", "--format", "csv", "--category", "misc"}, "unknown category \"misc\""},
  };
  // Every bad input must give status 2, exactly one stderr line starting "brightwren: " and
  // holding the expected fragment, and nothing on standard output.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ProgramResult r = RunProgram(data.path(), c.args);
    EXPECT_EQ(r.ExitCode, 2);
    EXPECT_EQ(lineCount(r.Err), 1) << r.Err;
    EXPECT_TRUE(r.Err.starts_with("brightwren: ")) << r.Err;
    EXPECT_NE(r.Err.find(c.message), std::string::npos) << r.Err;
    EXPECT_EQ(r.Out, "");
  }
  // No case got as far as fetching a page.
  EXPECT_EQ(site.PageHits().size(), 0u) << "no bad input starts a crawl";
  // No case left a session behind.
  EXPECT_EQ(RunProgram(data.path(), {"sessions", "--json"}).Out, "[]\n");
}

TEST(CommandLineTest, ExportWritesTheFilteredTableOfAStoredCrawl) {
  TempDir data, files;
  Site site(3, 0ms);
  ProgramResult crawl = RunProgram(data.path(), {"crawl", site.URL("/"), "--json"});
  ASSERT_EQ(crawl.ExitCode, 0) << crawl.Err;
  Json summary = parseJSON(crawl.Out);
  const std::string id = summary["sessionId"], db = summary["database"];
  // The first cell of each line: the header's, then the paths of the rows.
  auto firstCells = [&](const std::string& text, char delimiter) {
    std::string out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      std::string cell = line.substr(0, line.find(delimiter));
      out += (out.empty() ? "" : " ") + (cell.starts_with(site.URL("/")) ? cell.substr(site.URL("/").size() - 1) : cell);
    }
    return out;
  };

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string file;  // Relative to `files`.
    std::string firstCells;
  };
  // Site(3) gives /, /missing and /p/1 to /p/3. With --out "." the export is written into that
  // folder under a default name. "found.txt" in csv format is written as found.csv, with its
  // missing parent folders made. "broken" gains the .csv extension. The internal category with the
  // errors filter leaves only /missing.
  const Case kCases[] = {
      {"session by id, sorted", {"export", id, "--format", "csv", "--sort", "url", "--out", "pages.csv"}, "pages.csv",
       "Address / /missing /p/1 /p/2 /p/3"},
      {"database file, one issue, into a folder", {"export", db, "--format", "tsv", "--issue", "title_missing", "--out", "."},
       "crawl_export.tsv", "Address /p/3"},
      {"newest crawl, search, descending", {"export", "--format", "csv", "--search", "/p/", "--sort", "url", "--desc",
       "--out", "new/sub/found.txt"}, "new/sub/found.csv", "Address /p/3 /p/2 /p/1"},
      {"category and sub-filter", {"export", id, "--format", "csv", "--category", "internal", "--filter", "errors",
       "--out", "broken"}, "broken.csv", "Address /missing"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    // Relative --out paths are read from the program's folder: make them absolute here.
    args.back() = (files.path() / args.back()).string();
    ProgramResult r = RunProgram(data.path(), args);
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    // Standard output is one line: the normalised path of the file written.
    EXPECT_EQ(r.Out, (files.path() / c.file).lexically_normal().string() + "\n");
    // The tab delimiter goes with the .tsv export and the comma with the others.
    EXPECT_EQ(firstCells(testing::ReadFile(files / c.file), c.file.ends_with(".tsv") ? '\t' : ','), c.firstCells);
  }

  // An xlsx export replaces the extension given in --out.
  ProgramResult xlsx = RunProgram(data.path(), {"export", id, "--format", "xlsx", "--out", (files / "book.csv").string()});
  ASSERT_EQ(xlsx.ExitCode, 0) << xlsx.Err;
  EXPECT_EQ(xlsx.Out, (files / "book.xlsx").string() + "\n");
  // ZIP files, which xlsx packages are, begin with the bytes "PK".
  EXPECT_TRUE(testing::ReadFile(files / "book.xlsx").starts_with("PK")) << "a ZIP package";
}

TEST(CommandLineTest, InterruptPausesResumablyAndResumeFetchesNoPageTwice) {
  TempDir data;
  // 60 pages at 400 ms each make the crawl long enough to be interrupted partway through.
  const int kPages = 60;
  Site site(kPages, 400ms);

  // The page cap is set above the site's size, so only the interrupt can end this crawl early.
  Program crawl(data.path(), {"crawl", site.URL("/"), "--max-pages", "1000", "--json"});
  // Interrupt once the first plain progress line shows the crawl under way.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // Waits up to 60 s for a plain progress line on standard error. Standard error is not a terminal
  // here, so progress appears as lines.
  while (crawl.ErrSoFar().find("progress: ") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  ASSERT_NE(crawl.ErrSoFar().find("progress: "), std::string::npos) << crawl.ErrSoFar();
  ASSERT_EQ(kill(crawl.pid(), SIGINT), 0);
  ProgramResult stopped = crawl.Wait();
  // 130 is 128 plus SIGINT's number, the shell's way of reporting an interrupt.
  ASSERT_EQ(stopped.ExitCode, 130) << stopped.Err;
  Json summary = parseJSON(stopped.Out);
  EXPECT_EQ(summary["status"], "Stopped");
  const std::string id = summary["sessionId"];
  EXPECT_EQ(summary["resumeCommand"], "brightwren resume " + id);
  EXPECT_NE(stopped.Err.find("Pausing"), std::string::npos) << stopped.Err;
  EXPECT_NE(stopped.Err.find("\n  brightwren resume " + id + "\n"), std::string::npos) << stopped.Err;
  // Fewer pages than the site has, so the interrupt and not the end of the site stopped the crawl.
  int64_t before = summary["pages"];
  EXPECT_GT(before, 0);
  EXPECT_LT(before, kPages) << "the crawl ended early";
  // Counts that need the link analysis are pending, not every page an orphan.
  EXPECT_TRUE(summary["counts"]["orphans"].is_null()) << summary["counts"];
  EXPECT_TRUE(summary["counts"]["hreflang_missing_self"].is_null());
  EXPECT_TRUE(summary["counts"]["title_missing"].is_number());
  ProgramResult report = RunProgram(data.path(), {"report", id});
  EXPECT_NE(report.Out.find("pending  orphans\n"), std::string::npos) << report.Out;
  EXPECT_NE(report.Out.find("resume it to finish"), std::string::npos) << report.Out;

  // The catalog agrees with the summary on the status and the page count.
  Json sessions = parseJSON(RunProgram(data.path(), {"sessions", "--json"}).Out);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["status"], "Stopped");
  EXPECT_EQ(sessions[0]["pageCount"], before);

  // The resume then runs without delays.
  site.SetSlow(false);
  ProgramResult resumed = RunProgram(data.path(), {"resume", id, "--json"});
  ASSERT_EQ(resumed.ExitCode, 0) << resumed.Err;
  Json done = parseJSON(resumed.Out);
  EXPECT_EQ(done["status"], "Complete");
  EXPECT_EQ(done["sessionId"], id);
  // 60 pages plus the home page and /missing.
  EXPECT_EQ(done["pages"], kPages + 2) << "the home page, the pages and the missing one";
  EXPECT_TRUE(done["counts"]["orphans"].is_number()) << "a completed crawl has its analysis";
  std::map<std::string, int> hits = site.PageHits();
  // The home page and the 60 numbered pages, each requested exactly once across the interrupted
  // run and the resume. The resume re-fetched nothing already stored.
  EXPECT_EQ(hits.size(), static_cast<size_t>(kPages + 1));
  for (const auto& [path, n] : hits) EXPECT_EQ(n, 1) << path;
}

// The crawls stay reachable whatever happens to the list of them: a data
// folder whose name is not UTF-8, and a catalog that cannot be read.
TEST(CommandLineTest, SessionsStayReachableWhateverHappensToTheCatalog) {
  TempDir root;
  // The byte 0xE9 alone is not valid UTF-8, so the data folder's path cannot be read as UTF-8.
  const std::filesystem::path data = root / "caf\xe9";
  Site site(2, 0ms);
  ProgramResult crawl = RunProgram(data, {"crawl", site.URL("/"), "--json"});
  ASSERT_EQ(crawl.ExitCode, 0) << crawl.Err;
  const std::string id = parseJSON(crawl.Out)["sessionId"];
  ProgramResult report = RunProgram(data, {"report", id});
  EXPECT_EQ(report.ExitCode, 0) << report.Err;

  // Truncated JSON, so the catalog can no longer be parsed.
  std::ofstream(data / "crawls" / "catalog.json", std::ios::trunc) << "[{\"id\": ";
  ProgramResult sessions = RunProgram(data, {"sessions", "--json"});
  EXPECT_EQ(sessions.ExitCode, 0);
  // One warning line, and the exit status stays 0.
  EXPECT_EQ(lineCount(sessions.Err), 1) << sessions.Err;
  EXPECT_TRUE(sessions.Err.starts_with("brightwren: warning: the list of crawls")) << sessions.Err;
  // The session is listed again, start URL included, though the catalog was unreadable.
  Json list = parseJSON(sessions.Out);
  ASSERT_EQ(list.size(), 1u) << sessions.Out;
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(list[0]["startUrl"], site.URL("/"));
  report = RunProgram(data, {"report", id});
  EXPECT_EQ(report.ExitCode, 0) << report.Err;
  // A later run prints no warning, so the warning is given once and not on every run.
  EXPECT_EQ(report.Err, "") << "told once";
}

// A list or sitemap crawl killed outright and resumed crawls exactly its own
// URLs: those not fetched before the kill, and none of the pages they link to.
TEST(CommandLineTest, AListOrSitemapCrawlKilledAndResumedFinishesItsOwnURLs) {
  // The same scenario runs once with a URL list and once with a sitemap.
  for (bool sitemap : {false, true}) {
    SCOPED_TRACE(sitemap ? "sitemap" : "list");
    TempDir data, files;
    Site site(4, 300ms);  // "/" links /p/1 to /p/4 and /missing; the list names none of them.
    // The listed paths are "/" and /p/5 to /p/16, 13 in all. The home page links to /p/1 to /p/4
    // and /missing, and none of those may be fetched.
    std::set<std::string> listed = {"/"};
    std::string list, xml = "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">";
    for (int i = 5; i <= 16; ++i) listed.insert("/p/" + std::to_string(i));
    for (const std::string& path : listed) {
      list += site.URL(path) + "\n";
      xml += "<url><loc>" + site.URL(path) + "</loc></url>";
    }
    // The sitemap gives the same URLs as the list file.
    site.Serve("/sitemap.xml", TestResponse{.ContentType = "application/xml", .Body = xml + "</urlset>"});
    std::ofstream(files / "urls.txt") << list;
    std::vector<std::string> args = {"crawl", "--json"};
    args.insert(args.end(), {sitemap ? "--sitemap" : "--list", sitemap ? site.URL("/sitemap.xml") : (files / "urls.txt").string()});

    Program crawl(data.path(), args);
    const std::string id = waitForSession(data.path());
    // Waits until three pages are stored, then SIGKILL stops the process with no chance to save
    // anything on the way out.
    waitForPages(data / "crawls" / (id + ".db"), 3);
    ASSERT_EQ(kill(crawl.pid(), SIGKILL), 0);
    crawl.Wait();
    site.SetSlow(false);

    ProgramResult resumed = RunProgram(data.path(), {"resume", id, "--json"});
    ASSERT_EQ(resumed.ExitCode, 0) << resumed.Err;
    // The resumed crawl holds exactly the 13 listed pages.
    EXPECT_EQ(parseJSON(resumed.Out)["pages"], listed.size());
    std::set<std::string> fetched;
    for (const auto& [path, n] : site.PageHits()) fetched.insert(path);
    // The fetched paths across both runs equal the listed ones. Neither run followed the home
    // page's links.
    EXPECT_EQ(fetched, listed);
  }
}

// A list on standard input that never ends is not held: its URLs reach the
// session while more keep coming, and Ctrl+C stops the reading with them
// kept for a resume.
TEST(CommandLineTest, AnEndlessListOnStandardInputIsKeptAsItIsRead) {
  TempDir data;
  Site site(1);
  int fds[2];
  // One end of the pair becomes the program's standard input. The other is the feeder's. CLOEXEC
  // keeps both from leaking into other processes started.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // With a 1 s send timeout, a blocked send returns EAGAIN, so the feeder rechecks `done` at least
  // once a second.
  timeval patience{.tv_sec = 1, .tv_usec = 0};  // So the feeder sees `done` even when nobody reads.
  setsockopt(fds[0], SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  Program crawl(data.path(), {"crawl", "--list", "-", "--json"}, {.InputFd = fds[1]});
  // Closes the test's copy of the program's end, so sends fail once the program has gone.
  close(fds[1]);
  std::atomic<bool> done{false};
  std::thread feed([&] {
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    std::string chunk;
    // Feeds numbered page URLs in chunks of 1000 lines. It stops after 5 million URLs, after 90 s,
    // or when `done` is set.
    for (int n = 0; n < 5'000'000 && !done && std::chrono::steady_clock::now() < deadline;) {
      chunk.clear();
      for (int i = 0; i < 1000; ++i) chunk += site.URL("/p/" + std::to_string(++n)) + "\n";
      for (size_t sent = 0; sent < chunk.size() && !done;) {
        // MSG_NOSIGNAL turns a closed reader into an error return instead of SIGPIPE.
        ssize_t k = send(fds[0], chunk.data() + sent, chunk.size() - sent, MSG_NOSIGNAL);
        if (k < 0 && errno != EAGAIN && errno != EINTR) return;  // The reader is gone.
        if (k > 0) sent += static_cast<size_t>(k);
      }
    }
  });
  const std::string id = waitForSession(data.path());
  const std::filesystem::path db = data.path() / "crawls" / (id + ".db");
  int64_t kept = 0;
  // Waits up to about 60 s for 5000 URLs to be stored as seeds while the input is still open.
  for (int i = 0; i < 1200 && (kept = countIn(db, "SELECT COUNT(*) FROM session_seeds")) < 5000; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_GE(kept, 5000) << "the URLs read so far are with the session";
  ASSERT_EQ(kill(crawl.pid(), SIGINT), 0);
  ProgramResult stopped = crawl.Wait(std::chrono::seconds(60));
  // `done` is set only after the program has exited, so the feeder keeps writing through the whole
  // stop.
  done = true;
  feed.join();
  close(fds[0]);
  ASSERT_EQ(stopped.ExitCode, 130) << stopped.Err;
  EXPECT_EQ(parseJSON(stopped.Out)["status"], "Stopped");
  // Stopping kept at least every URL seen as stored before the interrupt.
  EXPECT_GE(countIn(db, "SELECT COUNT(*) FROM session_seeds"), kept);
  EXPECT_NE(stopped.Err.find("brightwren resume " + id), std::string::npos) << stopped.Err;
}

// A session runs in one process at a time: resuming it while it runs
// elsewhere is refused, and once that process is killed the resume goes on.
TEST(CommandLineTest, ResumeOfASessionRunningElsewhereIsRefused) {
  TempDir data;
  // 30 pages at 500 ms keep the first process running while the second resume is tried.
  Site site(30, 500ms);  // Some seconds to run: the second resume comes while it does.
  Program crawl(data.path(), {"crawl", site.URL("/"), "--json"});
  const std::string id = waitForSession(data.path());
  // The session is still running in the first process, so this resume is refused with status 2.
  ProgramResult second = RunProgram(data.path(), {"resume", id});
  EXPECT_EQ(second.ExitCode, 2);
  EXPECT_EQ(second.Err, "brightwren: crawl session \"" + id + "\" is running in another process\n");
  // Once the owning process is killed, the refusal no longer applies and the resume below runs.
  ASSERT_EQ(kill(crawl.pid(), SIGKILL), 0);
  crawl.Wait();
  site.SetSlow(false);
  ProgramResult resumed = RunProgram(data.path(), {"resume", id, "--json"});
  ASSERT_EQ(resumed.ExitCode, 0) << resumed.Err;
  // The home page, 30 numbered pages and /missing.
  EXPECT_EQ(parseJSON(resumed.Out)["pages"], 32);
}

// A session's credentials are its own: the catalog (owner-only) never holds
// them, a resume sends them from the session's protected store and from
// nowhere else, and when that store lost them the resume asks for them and
// takes them through --set.
TEST(CommandLineTest, ResumeSendsTheSessionsOwnCredentialsWhichTheCatalogNeverHolds) {
  HttpTestServer site;
  std::atomic<bool> slow{true};
  // Answers 401 unless a request carries both the expected Authorization value and the X-Token
  // header. Any request sent without the session's credentials therefore stores an error page
  // rather than content.
  auto answer = [&](const TestRequest& r, std::string body) {
    if (r.Header("Authorization") != "Basic YW5uOnMzY3JldA==" || r.Header("X-Token") != "tok-123")
      return TestResponse{.Status = 401, .Body = "who are you?"};
    // `slow` is atomic because the handlers read it on the server's threads while the test changes
    // it.
    return TestResponse{.Body = std::move(body), .Delay = slow ? 300ms : 0ms};
  };
  // The home page links 16 pages, /p0 to /p15, with no missing link, so a full crawl holds 17
  // pages.
  site.Get("/", [&](const TestRequest& r) {
    std::string body = "<title>Home of the locked site</title>";
    for (int i = 0; i < 16; ++i) body += "<a href=\"/p" + std::to_string(i) + "\">p</a>";
    return answer(r, body);
  });
  site.Get("/p[0-9]+", [&](const TestRequest& r) { return answer(r, "<title>A page of the locked site</title>"); });
  TempDir data;
  const std::filesystem::path secrets = data / "secrets";
  // No desktop bus: the secrets go to their file, whatever this machine runs.
  const testing::ProgramOptions noBus{.Env = {"DBUS_SESSION_BUS_ADDRESS="}};
  // Runs until `more` pages have been stored, then kills the process.
  auto crawlUntil = [&](std::vector<std::string> args, const std::string& id, int more) {
    const int64_t before = id.empty() ? 0 : answeredPages(data / "crawls" / (id + ".db"));
    Program run(data.path(), args, noBus);
    const std::string session = id.empty() ? waitForSession(data.path()) : id;
    waitForPages(data / "crawls" / (session + ".db"), before + more);
    EXPECT_EQ(kill(run.pid(), SIGKILL), 0);
    run.Wait();
    return session;
  };

  // A first crawl with all three secrets, killed after three answered pages.
  const std::string id = crawlUntil({"crawl", site.URL("/"), "--set", "basicAuthUser=ann", "--set",
                                     "basicAuthPassword=s3cret", "--set", "customHeaders=X-Token: tok-123"},
                                    "", 3);
  const std::filesystem::path catalog = data / "crawls" / "catalog.json";
  const std::string stored = testing::ReadFile(catalog);
  ASSERT_NE(stored.find(id), std::string::npos);
  // None of the three secret values appears anywhere in the catalog's text.
  for (const char* secret : {"ann", "s3cret", "tok-123"}) EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
  const auto ownerOnly = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  // Masking with perms::all keeps only the permission bits, which must be owner read and write and
  // nothing else.
  EXPECT_EQ(std::filesystem::status(catalog).permissions() & std::filesystem::perms::all, ownerOnly);
  // Each session's secrets live in their own file under "secrets", named by the session id.
  ASSERT_TRUE(std::filesystem::exists(secrets / (id + ".json")));
  EXPECT_EQ(std::filesystem::status(secrets / (id + ".json")).permissions() & std::filesystem::perms::all, ownerOnly);

  // The store lost them: the resume says which, and takes them through --set.
  std::filesystem::remove(secrets / (id + ".json"));
  ProgramResult refused = RunProgram(data.path(), {"resume", id}, noBus);
  EXPECT_EQ(refused.ExitCode, 2);
  // The message lists each missing key and the exact --set arguments that supply them.
  EXPECT_EQ(refused.Err, "brightwren: the saved credentials of crawl session \"" + id +
                             "\" are missing (basicAuthUser, basicAuthPassword, customHeaders); give them again: "
                             "brightwren resume " + id +
                             " --set basicAuthUser=... --set basicAuthPassword=... --set customHeaders=...\n");
  // A resume that takes the secrets through --set writes the session's secrets file again. The
  // next step renames that file, so it relies on this.
  crawlUntil({"resume", id, "--set", "basicAuthUser=ann", "--set", "basicAuthPassword=s3cret", "--set",
              "customHeaders=X-Token: tok-123"},
             id, 2);

  // An entry from before the protected store (the user in clear, no list of
  // secrets) asks for the password rather than crawl without it.
  const std::string current = testing::ReadFile(catalog);
  // Makes an older catalog entry: no list of secret keys, the user in clear in the configuration,
  // and the secrets file moved away.
  Json older = Json::parse(current);
  older[0].erase("secretKeys");
  older[0]["config"]["basicAuthUser"] = "ann";
  std::ofstream(catalog, std::ios::trunc) << older.dump(2);
  const std::filesystem::path kept = data / "kept.json";
  std::filesystem::rename(secrets / (id + ".json"), kept);
  refused = RunProgram(data.path(), {"resume", id}, noBus);
  EXPECT_EQ(refused.ExitCode, 2);
  // The user is in clear in the entry, so only the password is reported missing.
  EXPECT_NE(refused.Err.find("are missing (basicAuthPassword)"), std::string::npos) << refused.Err;
  // Restores the catalog and the secrets file for the final resume.
  std::ofstream(catalog, std::ios::trunc) << current;
  std::filesystem::rename(kept, secrets / (id + ".json"));

  // Kept again for the next resume.
  slow = false;
  ProgramResult resumed = RunProgram(data.path(), {"resume", id, "--json"}, noBus);
  ASSERT_EQ(resumed.ExitCode, 0) << resumed.Err;
  // The home page and its 16 pages.
  EXPECT_EQ(parseJSON(resumed.Out)["pages"], 17);
  int withoutCredentials = 0;
  // Across every run, including the killed ones, each page request carried both credentials.
  for (const TestRequest& r : site.Requests())
    if ((r.Path == "/" || r.Path.starts_with("/p")) &&
        (r.Header("Authorization") != "Basic YW5uOnMzY3JldA==" || r.Header("X-Token") != "tok-123"))
      ++withoutCredentials;
  EXPECT_EQ(withoutCredentials, 0);

  // A user and password in the start URL are secrets too.
  ProgramResult inURL = RunProgram(data.path(), {"crawl", "--json", "--max-pages", "1", "--set",
                                                 "customHeaders=X-Token: tok-123",
                                                 "http://ann:s3cret@" + site.URL("/").substr(7)},
                                 noBus);
  ASSERT_EQ(inURL.ExitCode, 0) << inURL.Err;
  // A 2xx answer means the credentials taken from the URL were sent, since the site answers 401
  // without them.
  EXPECT_EQ(parseJSON(inURL.Out)["counts"]["status_2xx"], 1) << "the crawl used them";
  // The password given in the URL is not stored in the catalog.
  EXPECT_EQ(testing::ReadFile(catalog).find("s3cret"), std::string::npos);
}

TEST(CommandLineTest, DemoCrawlsTheBundledSiteAndShowsEveryKindOfIssue) {
  TempDir data;
  // Standard error is a terminal here, so progress takes its terminal form.
  ProgramResult demo = RunProgram(data.path(), {"demo", "--json"}, {.ErrOnTerminal = true});
  ASSERT_EQ(demo.ExitCode, 0) << demo.Err;
  // A carriage return and the ANSI erase-line sequence redraw the bar in place.
  EXPECT_NE(demo.Err.find("\r\x1b[2K["), std::string::npos) << "a live bar on a terminal: " << demo.Err;
  EXPECT_NE(demo.Err.find("/100 pages  "), std::string::npos) << demo.Err;
  EXPECT_EQ(demo.Err.find("progress: "), std::string::npos) << "and no plain lines";
  Json summary = parseJSON(demo.Out);
  EXPECT_EQ(summary["status"], "Complete");
  EXPECT_GE(summary["pages"].get<int>(), 30);
  // The bundled site must produce at least one of every listed issue, the link-analysis ones
  // included.
  for (const char* key :
       {"status_3xx", "status_4xx_5xx", "title_missing", "title_duplicate", "title_over60", "title_under30",
        "desc_missing", "desc_over160", "h1_missing", "h1_duplicate", "h1_multiple", "h2_missing",
        "body_hash_duplicate", "canonicalized", "noindex", "blocked_robots", "redirect_chain", "redirect_loop",
        "canonical_redirect", "canonical_broken", "canonical_loop", "sitemap_non_indexable", "image_missing_alt",
        "image_alt_over100", "hreflang_missing_self", "hreflang_non_reciprocal", "hreflang_invalid_lang",
        "hreflang_target_broken", "schema_invalid_json", "schema_missing_type", "orphans"}) {
    EXPECT_GT(summary["counts"][key].get<int>(), 0) << key;
  }
  EXPECT_EQ(RunProgram(data.path(), {"report", summary["sessionId"], "--json"}).ExitCode, 0);
}

// What a newcomer on a machine without a display gets from the run command:
// the demo crawl, then the interface in the browser mode showing it.
TEST(CommandLineTest, DemoShowWithoutADisplayServesTheFinishedCrawl) {
  TempDir data;
  // Empty DISPLAY and WAYLAND_DISPLAY make the program see no display, so the interface is served
  // for a browser.
  Program demo(data.path(), {"demo", "--show"}, {.Env = {"DISPLAY=", "WAYLAND_DISPLAY="}});
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + 120s;
  // Polls standard output for up to 120 s for the line with the local address and its token.
  while (line.empty() && std::chrono::steady_clock::now() < deadline) {
    std::istringstream out(demo.OutSoFar());
    for (std::string l; std::getline(out, l);)
      if (l.starts_with("http://127.0.0.1:") && l.find("/?token=") != std::string::npos) line = l;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(line.empty()) << demo.OutSoFar() << demo.ErrSoFar();
  // The crawl summary is printed before the address.
  EXPECT_NE(demo.OutSoFar().find("Complete"), std::string::npos) << "the summary comes first";
  const size_t portStart = std::string("http://127.0.0.1:").size();
  // stoi stops at the '/', so it reads only the port.
  const int port = std::stoi(line.substr(portStart));
  // The token runs to the end of the line, and getline has already removed the newline.
  const std::string token = line.substr(line.find("/?token=") + 8);
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(20s);
  // Calls a service the way the interface does, with the token in a header. At least 30 pages show
  // that the finished demo crawl is the one served.
  httplib::Result call = client.Post("/api/call", {{"X-Brightwren-Token", token}},
                                     R"({"service":"ResultsAPI","method":"GetPagedPages","args":[{"limit":5}]})",
                                     "application/json");
  ASSERT_TRUE(call) << httplib::to_string(call.error());
  Json answer = Json::parse(call->body, nullptr, false);
  EXPECT_GE(answer["result"]["totalCount"].get<int64_t>(), 30) << call->body;
  // SIGTERM ends the serving with status 0.
  ASSERT_EQ(kill(demo.pid(), SIGTERM), 0);
  EXPECT_EQ(demo.Wait(60s).ExitCode, 0);
}

// Quitting the interface in the middle of a crawl loses nothing: the crawl
// is stopped with its pages written and can be resumed.
TEST(CommandLineTest, QuittingTheBrowserModeMidCrawlKeepsTheCrawlResumable) {
  HttpTestServer site;
  // 40 slow pages keep the crawl running well past the 2.5 s before quitting.
  site.Get("/", [](const TestRequest&) {
    std::string body = "<title>Home</title>";
    for (int i = 0; i < 40; ++i) body += "<a href=\"/p" + std::to_string(i) + "\">p</a>";
    return TestResponse{.Body = body};
  });
  site.Get("/p.*", [](const TestRequest& r) { return TestResponse{.Body = "<title>" + r.Path + "</title>", .Delay = 300ms}; });
  TempDir data;
  // --no-renderer starts the server without the renderer sidecar.
  Program serve(data.path(), {"serve", "--no-renderer"});
  std::string line;
  // Waits for standard output to end in a newline, then takes its first line as the address.
  for (int i = 0; i < 600 && line.empty(); ++i) {
    std::string out = serve.OutSoFar();
    if (out.ends_with("\n")) line = out.substr(0, out.find('\n'));
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(line.starts_with("http://127.0.0.1:")) << line << serve.ErrSoFar();
  const int port = std::stoi(line.substr(std::string("http://127.0.0.1:").size()));
  const std::string token = line.substr(line.find("/?token=") + 8);
  // The call is built with the JSON library, so the URL is escaped properly.
  const std::string startCall =
      Json{{"service", "JobsAPI"}, {"method", "StartCrawl"}, {"args", {site.URL("/")}}}.dump();
  // The call returns only when the crawl ends or the server goes, so it runs on its own thread and
  // its result is not checked.
  std::thread crawl([&] {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(60s);
    client.Post("/api/call", {{"X-Brightwren-Token", token}}, startCall, "application/json");
  });
  // Let some pages be crawled, then quit.
  std::this_thread::sleep_for(2500ms);
  ASSERT_EQ(kill(serve.pid(), SIGTERM), 0);
  ProgramResult done = serve.Wait(60s);
  // Joined only after the server has exited, which ends the pending call.
  crawl.join();
  EXPECT_EQ(done.ExitCode, 0) << done.Err;

  ProgramResult sessions = RunProgram(data.path(), {"sessions", "--json"});
  Json list = Json::parse(sessions.Out, nullptr, false);
  ASSERT_TRUE(list.is_array() && list.size() == 1) << sessions.Out;
  EXPECT_EQ(list[0]["status"], "Stopped");
  // More than the home page, and fewer than 41 (the home page and 40 pages), so the crawl was
  // stopped partway through with its pages kept.
  EXPECT_GT(list[0]["pageCount"].get<int64_t>(), 1);
  EXPECT_LT(list[0]["pageCount"].get<int64_t>(), 41);
}

// The address `brightwren serve` printed on standard output: the line, and
// its port and token; port 0 when it printed none in time.
struct Served {
  std::string line;
  int port = 0;
  std::string token;
};

Served waitForAddress(const Program& serve) {
  // The hint on standard error follows the address on standard output.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // Waits up to 60 s for the hint. Because the hint follows the address, standard output is
  // complete by then.
  while (serve.ErrSoFar().find("Press Ctrl+C to stop") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  Served s{.line = serve.OutSoFar()};
  const std::string prefix = "http://127.0.0.1:";
  const size_t query = s.line.find("/?token=");
  if (!s.line.starts_with(prefix) || !s.line.ends_with("\n") || query == std::string::npos) return s;
  s.port = std::stoi(s.line.substr(prefix.size(), query - prefix.size()));
  // The size minus one leaves out the trailing newline.
  s.token = s.line.substr(query + 8, s.line.size() - 1 - (query + 8));
  return s;
}

// One call of a service as the interface makes it; the answer's JSON.
Json callService(const Served& served, const std::string& service, const std::string& method, const Json& args) {
  httplib::Client client("127.0.0.1", served.port);
  client.set_read_timeout(60s);
  Json body = {{"service", service}, {"method", method}, {"args", args}};
  httplib::Result r = client.Post("/api/call", {{"X-Brightwren-Token", served.token}}, body.dump(), "application/json");
  if (!r) return Json{{"transport", httplib::to_string(r.error())}};
  return Json::parse(r->body, nullptr, false);
}

// What the command line says, the interface hears too: that the list of
// crawls was rebuilt after it could not be read, and why a session cannot
// be resumed when its saved credentials are gone.
TEST(CommandLineTest, TheInterfaceIsToldOfARebuiltCatalogAndOfMissingCredentials) {
  Site site(1);
  TempDir data;
  const testing::ProgramOptions noBus{.Env = {"DBUS_SESSION_BUS_ADDRESS="}};
  ProgramResult crawl = RunProgram(data.path(),
                                   {"crawl", site.URL("/"), "--json", "--set", "basicAuthUser=ann", "--set",
                                    "basicAuthPassword=s3cret"},
                                   noBus);
  ASSERT_EQ(crawl.ExitCode, 0) << crawl.Err;
  const std::string id = parseJSON(crawl.Out)["sessionId"];
  // The number of home page fetches before serving. The final check needs it to show that the
  // refused resume fetched nothing.
  const int fetched = site.PageHits()["/"];
  ASSERT_TRUE(std::filesystem::remove(data / "secrets" / (id + ".json")));
  // A catalog cut off mid-entry, which the serving process has to rebuild.
  std::ofstream(data / "crawls" / "catalog.json", std::ios::trunc) << "[{\"id\": \"crawl_";

  Program serve(data.path(), {"serve", "--no-renderer"}, noBus);
  const Served served = waitForAddress(serve);
  ASSERT_GT(served.port, 0) << served.line << serve.ErrSoFar();
  // Asked twice: the start-up's warning on standard error does not use it up.
  for (int i = 0; i < 2; ++i) {
    Json notice = callService(served, "ProjectsAPI", "GetCatalogNotice", Json::array());
    ASSERT_TRUE(notice["result"].is_string()) << notice;
    EXPECT_NE(notice["result"].get<std::string>().find("could not be read; it is kept as catalog.json.corrupt-"),
              std::string::npos) << notice;
    // The rebuilt list found the one crawl in the folder.
    EXPECT_NE(notice["result"].get<std::string>().find("1 crawl was listed again"), std::string::npos) << notice;
  }
  // Through the interface the same refusal comes back as the call's error, without the
  // "brightwren: " prefix or a newline.
  Json resumed = callService(served, "JobsAPI", "ResumeSession", Json::array({id}));
  EXPECT_EQ(resumed["error"], "the saved credentials of crawl session \"" + id +
                                  "\" are missing (basicAuthUser, basicAuthPassword); give them again: brightwren "
                                  "resume " + id + " --set basicAuthUser=... --set basicAuthPassword=...")
      << resumed;
  ASSERT_EQ(kill(serve.pid(), SIGTERM), 0);
  EXPECT_EQ(serve.Wait(60s).ExitCode, 0);
  EXPECT_EQ(site.PageHits()["/"], fetched) << "a refused resume fetches nothing";
}

TEST(CommandLineTest, ServePrintsOneAddressAnswersThroughItAndStopsOnASignal) {
  // The opener records its argument instead of starting a browser.
  TempDir scripts;
  const std::filesystem::path opened = scripts / "opened.txt";
  const std::filesystem::path opener = scripts / "opener.sh";
  // The opener writes its first argument and a newline into opened.txt, so it can be compared with
  // the address line.
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" << opened.string() << "'\n";
  // The script must be executable to be run as the opener.
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  // Set in the test's own environment, for the programs it starts; it is removed at the end of the
  // test.
  setenv("BRIGHTWREN_OPENER", opener.c_str(), 1);
  struct Case {
    int signal;
    bool open, noRenderer;
  };
  // The first case is SIGINT with the renderer and without --open. The second is SIGTERM with
  // --open and --no-renderer.
  for (const Case& c : {Case{SIGINT, false, false}, Case{SIGTERM, true, true}}) {
    SCOPED_TRACE(strsignal(c.signal));
    // Clears what the previous case's opener wrote.
    std::filesystem::remove(opened);
    TempDir data;
    std::vector<std::string> args = {"serve"};
    if (c.open) args.push_back("--open");
    if (c.noRenderer) args.push_back("--no-renderer");
    Program serve(data.path(), args);
    const Served served = waitForAddress(serve);
    ASSERT_GT(served.port, 0) << served.line << serve.ErrSoFar();
    const std::string out = served.line;
    const int port = served.port;
    const std::string token = served.token;
    const std::string path = "/?token=" + token;
    // The token is 64 characters.
    EXPECT_EQ(token.size(), 64u) << out;

    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(20s);
    // Visiting the printed address with its token is answered with a 303 redirect.
    httplib::Result exchange = client.Get(path.c_str());
    ASSERT_TRUE(exchange) << httplib::to_string(exchange.error());
    EXPECT_EQ(exchange->status, 303);
    httplib::Result call = client.Post("/api/call", {{"X-Brightwren-Token", token}},
                                       R"({"service":"ProjectsAPI","method":"GetCurrentProject","args":[]})",
                                       "application/json");
    ASSERT_TRUE(call) << httplib::to_string(call.error());
    EXPECT_EQ(call->status, 200);
    EXPECT_TRUE(call->body.starts_with(R"({"result":{"name":)")) << call->body;

    ASSERT_EQ(kill(serve.pid(), c.signal), 0);
    ProgramResult done = serve.Wait(60s);
    EXPECT_EQ(done.ExitCode, 0) << done.Err;
    // Standard output held nothing but the address line, even after shutdown.
    EXPECT_EQ(done.Out, out) << "one line: the address";
    // Once the process has exited, nothing answers on the port.
    EXPECT_FALSE(client.Get("/")) << "still answering after the signal";
    // The opener runs beside the server and may finish after it.
    for (int i = 0; i < 100 && c.open && testing::ReadFile(opened).empty(); ++i) std::this_thread::sleep_for(50ms);
    // With --open the opener got exactly the printed address. Without it the file stays absent and
    // reads as empty.
    EXPECT_EQ(testing::ReadFile(opened), c.open ? out : "");
    if (c.noRenderer) {
      // With --no-renderer no renderer output appears on standard error.
      EXPECT_EQ(done.Err.find("[renderer]"), std::string::npos) << done.Err;
    }
  }
  unsetenv("BRIGHTWREN_OPENER");
}

// A full disk stops the crawl as failed with one line and exit status 2; the
// session keeps what was written and a resume finishes it once there is room.
TEST(CommandLineTest, AFullDiskFailsTheCrawlResumably) {
  TempDir data;
  // 300 pages of about 50 KB of rows each far exceed the file size limit below. The 30 ms delay
  // paces the requests.
  const int kPages = 300;
  HeavySite site(kPages, 30ms);
  // No pause between requests, and robots.txt is not checked (HeavySite serves none).
  const std::vector<std::string> crawl = {"crawl", site.URL("/p/0"), "--max-pages", "1000", "--set", "crawlSpeedMs=0",
                                          "--set", "respectRobots=false"};
  // The 1 MB file size limit makes database writes fail partway through the crawl.
  ProgramResult full = RunProgram(data.path(), crawl, {.FileSizeLimit = 1024 * 1024});
  EXPECT_EQ(full.ExitCode, 2) << full.Err;
  // A failed crawl prints no summary on standard output.
  EXPECT_EQ(full.Out, "");
  const std::string marker = "brightwren: the crawl stopped because its database could not be written (";
  ASSERT_NE(full.Err.find(marker), std::string::npos) << full.Err;
  // Fewer requests than pages, so the crawl stopped at the failed write rather than at the end of
  // the site.
  EXPECT_LT(site.Hits(), kPages) << "the crawl stopped early";

  Json sessions = parseJSON(RunProgram(data.path(), {"sessions", "--json"}).Out);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["status"], "Failed");
  const std::string id = sessions[0]["id"];
  // The error line ends by naming the resume command for this session.
  EXPECT_NE(full.Err.find("; make room, then resume it with: brightwren resume " + id + "\n"), std::string::npos)
      << full.Err;

  // Run without the limit, the resume completes the crawl.
  ProgramResult resumed = RunProgram(data.path(), {"resume", id, "--json"});
  ASSERT_EQ(resumed.ExitCode, 0) << resumed.Err;
  Json done = parseJSON(resumed.Out);
  EXPECT_EQ(done["status"], "Complete");
  // Every numbered page is reached through the wrapped links, 300 in all.
  EXPECT_EQ(done["pages"], kPages);
}

// A crawl database on read-only media (or in a folder the user cannot
// write) is reported without writing anything beside it.
TEST(CommandLineTest, ReportReadsACrawlOnReadOnlyMedia) {
  // Skipped where the tmpfs cannot be mounted.
  Tmpfs media("size=8m");
  if (!media.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  TempDir data;
  Site site(4, 0ms);
  ProgramResult crawl = RunProgram(data.path(), {"crawl", site.URL("/"), "--json"});
  ASSERT_EQ(crawl.ExitCode, 0) << crawl.Err;
  Json summary = parseJSON(crawl.Out);
  const std::filesystem::path copy = media.path() / "crawl.db";
  // The crawl is made on writable storage and its database is then copied onto the media.
  std::filesystem::copy_file(summary["database"].get<std::string>(), copy);
  // Made read-only only after the copy. Reading the file must then work without writing anything
  // beside it.
  ASSERT_TRUE(media.SetReadOnly(true));
  ProgramResult report = RunProgram(data.path(), {"report", copy.string(), "--json"});
  ASSERT_EQ(report.ExitCode, 0) << report.Err;
  Json stored = parseJSON(report.Out);
  // Reading the copy gives the same page count and counts as the original crawl.
  EXPECT_EQ(stored["pages"], summary["pages"]);
  EXPECT_EQ(stored["counts"], summary["counts"]);
}

// A read-only application-data folder is refused before anything is
// fetched that could not be kept.
TEST(CommandLineTest, AReadOnlyApplicationFolderRefusesToCrawl) {
  Tmpfs data("size=40m");
  if (!data.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  // The crawls folder is made before the mount turns read-only, so the refusal comes from the
  // write check itself and not from a missing folder.
  std::filesystem::create_directories(data.path() / "crawls");
  ASSERT_TRUE(data.SetReadOnly(true));
  HeavySite site(3);
  ProgramResult r = RunProgram(data.path(), {"crawl", site.URL("/p/0")});
  EXPECT_EQ(r.ExitCode, 2);
  // The leading newline means the refusal comes after the start line.
  EXPECT_NE(r.Err.find("\nbrightwren: The application-data folder \"" + data.path().string() +
                       "\" is not writable: Read-only file system\n"),
            std::string::npos)
      << r.Err;
  // The refusal happens before any page is requested.
  EXPECT_EQ(site.Hits(), 0);
}

// A volume with less room than a crawl needs is refused before anything is
// fetched or stored.
TEST(CommandLineTest, TooLittleFreeSpaceRefusesToCrawl) {
  // 5 MB is below the 32 MB a crawl needs.
  Tmpfs small("size=5m");
  if (!small.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  HeavySite site(3);
  ProgramResult r = RunProgram(small.path(), {"crawl", site.URL("/p/0")});
  EXPECT_EQ(r.ExitCode, 2);
  // Exactly two lines: the start line and the reason.
  EXPECT_EQ(lineCount(r.Err), 2) << "the start line and one reason: " << r.Err;
  EXPECT_NE(r.Err.find("\nbrightwren: Not enough free space: "), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find(" MB left on the volume of \"" + small.path().string() + "\", a crawl needs at least 32 MB\n"),
            std::string::npos)
      << r.Err;
  // Refused before any page is requested.
  EXPECT_EQ(site.Hits(), 0);
}

}  // namespace
}  // namespace brightwren
