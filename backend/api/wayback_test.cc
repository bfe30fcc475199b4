// The web-archive lookups against a fake archive on 127.0.0.1 that answers
// the capture endpoints from scripts and records what was asked.

#include "backend/api/wayback.h"

#include <cstdlib>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/api/results_api.h"
#include "tests/support/http_test_server.h"

namespace brightwren::api {
namespace {

using testing::HttpTestServer;
using testing::TestRequest;
using testing::TestResponse;

// A fake archive: each lookup path answers by the request's query (its
// "url=" and "date=" values as sent).
class FakeArchive {
 public:
  // Both handlers capture this and read their own table, so entries must be added before a lookup
  // is made.
  FakeArchive() {
    server_.Get("/__wb/sparkline", [this](const TestRequest& r) { return answer(sparkline_, r); });
    server_.Get("/__wb/calendarcaptures/2", [this](const TestRequest& r) { return answer(calendar_, r); });
  }
  // The JSON answered when the query holds `query` (else 404).
  void Sparkline(std::string query, std::string json) { sparkline_[std::move(query)] = std::move(json); }
  void Calendar(std::string query, std::string json) { calendar_[std::move(query)] = std::move(json); }
  HttpTestServer& server() { return server_; }
  // The server's root URL with no path; tests pass it as the archive base, and the browser's links
  // start with it.
  std::string Base() const { return server_.URL(""); }
  // The query of each lookup so far, one a line.
  std::string Asked() const {
    std::string out;
    // Only the lookup endpoints are listed, so snapshot fetches under /web/ leave the log
    // unchanged; when a target has no '?', find gives npos, npos + 1 wraps to 0, and the whole
    // target is kept.
    for (const TestRequest& r : server_.Requests())
      if (r.Path.starts_with("/__wb/")) out += r.Target.substr(r.Target.find('?') + 1) + "\n";
    return out;
  }

 private:
  // Keys are matched as substrings of the whole target, tried in the map's sorted order; a
  // trailing '&' in a key keeps "url=example.com&" from matching a longer host such as
  // "url=example.com.x".
  static TestResponse answer(const std::map<std::string, std::string>& table, const TestRequest& r) {
    for (const auto& [query, json] : table)
      if (r.Target.find(query) != std::string::npos) return {.ContentType = "application/json", .Body = json};
    return {.Status = 404, .Body = "not archived"};
  }

  std::map<std::string, std::string> sparkline_, calendar_;
  // Declared after the tables, so it is destroyed first and its handlers stop before the tables
  // they read are gone.
  HttpTestServer server_;
};

// "date status length" of each snapshot, or "date time status" of day
// captures, joined by " | ".
std::string days(const std::vector<WaybackSnapshot>& list) {
  std::string out;
  for (const WaybackSnapshot& s : list)
    out += (out.empty() ? "" : " | ") + s.DateFormatted + " " + std::to_string(s.StatusCode) + " " +
           std::to_string(s.Length);
  return out;
}

// Formats day captures as "timestamp time status", joined like days().
std::string captures(const std::vector<WaybackSnapshot>& list) {
  std::string out;
  for (const WaybackSnapshot& s : list)
    out += (out.empty() ? "" : " | ") + s.Timestamp + " " + s.TimeFormatted + " " + std::to_string(s.StatusCode);
  return out;
}

TEST(WaybackParsingTest, TargetsCodesAndIntegers) {
  struct Strip {
    std::string in, want;
  };
  // The scheme goes only when written in lower case and only once, surrounding spaces are trimmed,
  // and just one trailing slash is removed: "example.com//" keeps one.
  const Strip kStrips[] = {
      {"  https://example.com/  ", "example.com"},
      {"HTTPS://example.com/", "HTTPS://example.com"},
      {"example.com//", "example.com/"},
      {"http://example.com/a/", "example.com/a"},
      {"https://http://x", "http://x"},
  };
  for (const Strip& c : kStrips) EXPECT_EQ(StripScheme(c.in), c.want) << c.in;
  EXPECT_EQ(WwwTwin("example.com"), "www.example.com");
  EXPECT_EQ(WwwTwin("www.example.com"), "example.com");
  EXPECT_EQ(WwwTwin("WWW.example.com"), "www.WWW.example.com");

  struct Int {
    const char* json;
    int64_t want;
  };
  // Numbers are cut toward zero (3.9 to 3, -3.9 to -3) and 1e3 reads as 1000; a string counts only
  // when it holds a whole number, and null, booleans and arrays read as 0.
  const Int kInts[] = {{"42", 42},      {"-7", -7},   {"3.9", 3},     {"-3.9", -3},     {"\"315\"", 315},
                       {"\"3.5\"", 0},  {"\"x\"", 0}, {"null", 0},    {"true", 0},      {"[1]", 0},
                       {"\"-12\"", -12}, {"1e3", 1000}};
  for (const Int& c : kInts) EXPECT_EQ(ToInt(Json::parse(c.json)), c.want) << c.json;

  struct Code {
    const char* json;
    const char* want;
  };
  // Numbers print in the shortest general form, so six digits stay plain but 1000000 becomes
  // "1e+06" and a fourteen-digit number gets an exponent; strings pass unchanged and null gives an
  // empty text.
  const Code kCodes[] = {{"123456", "123456"},       {"91234", "91234"},
                         {"999999", "999999"},       {"1000000", "1e+06"},
                         {"1200000", "1.2e+06"},     {"20240315123456", "2.0240315123456e+13"},
                         {"123456.5", "123456.5"},   {"\"20240315010203\"", "20240315010203"},
                         {"null", ""}};
  for (const Code& c : kCodes) EXPECT_EQ(CaptureCodeText(Json::parse(c.json)), c.want) << c.json;
}

TEST(WaybackLookupTest, YearsTryTheWwwTwinSumCountsAndAreCachedUntilCleared) {
  FakeArchive archive;
  // The lookup sums each year's counts (2020: 1 + 2 + 3 = 6), drops the all-zero 2019 and the
  // non-numeric "x", then orders by year, as the expectation below shows.
  archive.Sparkline("url=www.example.com&", R"({"years": {"2019": [0, 0], "2020": [1, 2, 3], "x": [5], "2018": [1]}})");
  // The bare host answers no years, which sends the lookup on to its www twin.
  archive.Sparkline("url=example.com&", R"({"years": {}})");
  archive.Sparkline("url=www.twin.test&", R"({"years": {"2021": [2]}})");
  WaybackBrowser wayback(archive.Base());

  std::vector<WaybackYearSummary> years = wayback.GetYears(" https://example.com/ ");
  EXPECT_EQ(Json(years).dump(), R"([{"year":2018,"count":1},{"year":2020,"count":6}])");
  // The target is stripped to example.com, asked as given first, then as its twin.
  EXPECT_EQ(archive.Asked(),
            "output=json&url=example.com&collection=web\n"
            "output=json&url=www.example.com&collection=web\n");

  // www.twin.test is asked as itself first, then without its www.
  EXPECT_EQ(Json(wayback.GetYears("http://www.twin.test")).dump(), R"([{"year":2021,"count":2}])");
  // Nothing found is cached too.
  EXPECT_TRUE(wayback.GetYears("nothing.test").empty());
  const std::string asked = archive.Asked();
  EXPECT_NE(asked.find("url=www.twin.test&collection=web\n"), std::string::npos) << asked;
  EXPECT_EQ(asked.find("url=twin.test&"), std::string::npos) << "the first target answered";
  // Equal first and last positions mean the twin was asked at most once.
  EXPECT_EQ(asked.find("url=www.nothing.test&"), asked.rfind("url=www.nothing.test&")) << asked;

  // Different spellings of one target share a cache entry, as the unchanged log shows.
  EXPECT_EQ(wayback.GetYears("example.com").size(), 2u);
  EXPECT_TRUE(wayback.GetYears("https://nothing.test/").empty());
  EXPECT_EQ(archive.Asked(), asked) << "answered from the cache";

  // Clearing takes the target in any spelling the lookups accept; the next lookup asks both
  // targets again.
  EXPECT_TRUE(wayback.ClearCache("https://example.com/"));
  EXPECT_EQ(wayback.GetYears("example.com").size(), 2u);
  EXPECT_EQ(archive.Asked(), asked +
                                 "output=json&url=example.com&collection=web\n"
                                 "output=json&url=www.example.com&collection=web\n");
  EXPECT_TRUE(wayback.GetYears("").empty());
}

TEST(WaybackLookupTest, CalendarDaysAreParsedSortedAndCached) {
  FakeArchive archive;
  // Only two of these four items yield days, and they come back in date order; the code 315 reads
  // as March 15 of the asked year.
  archive.Calendar("url=example.com&date=2024&groupby=day", R"({"items": [[315, 200, 4], [1301, 200, 1], [20240229, 0], []]})");
  // The key is the escaped query value, with the space as '+' and '/', '?' and '='
  // percent-encoded; the bare target has no entry, so only its www twin answers, and its string
  // items read as numbers.
  archive.Calendar("url=www.a+b.test%2Fp%3Fq%3D1&date=2023", R"({"items": [["0101", "301", "2"]]})");
  WaybackBrowser wayback(archive.Base());

  std::vector<WaybackSnapshot> days2024 = wayback.GetCalendar("https://example.com/", 2024);
  EXPECT_EQ(days(days2024), "2024-02-29 200 1 | 2024-03-15 200 4");
  ASSERT_EQ(days2024.size(), 2u);
  // The timestamp pads the date with a zero time; the archive link uses the eight-digit date, and
  // the preview link uses the full timestamp with "if_".
  const Json want = Json{{"timestamp", "20240315000000"},
                 {"dateFormatted", "2024-03-15"},
                 {"year", 2024},
                 {"month", 3},
                 {"day", 15},
                 {"originalUrl", "example.com"},
                 {"statusCode", 200},
                 {"mimeType", ""},
                 {"length", 4},
                 {"archiveUrl", archive.Base() + "/web/20240315/example.com"},
                 {"previewUrl", archive.Base() + "/web/20240315000000if_/example.com"}};
  EXPECT_EQ(Json(days2024[1]), want);

  // The target is escaped as a query value; the www twin answered.
  std::vector<WaybackSnapshot> spaced = wayback.GetCalendar("a b.test/p?q=1", 2023);
  EXPECT_EQ(days(spaced), "2023-01-01 301 2");
  ASSERT_EQ(spaced.size(), 1u);
  // The snapshot holds the unescaped twin that answered.
  EXPECT_EQ(spaced[0].OriginalURL, "www.a b.test/p?q=1");
  EXPECT_EQ(spaced[0].ArchiveURL, archive.Base() + "/web/20230101/www.a b.test/p?q=1");

  const std::string asked = archive.Asked();
  EXPECT_EQ(wayback.GetCalendar("example.com", 2024).size(), 2u);
  EXPECT_EQ(archive.Asked(), asked) << "answered from the cache";
  // Nothing found is not cached.
  EXPECT_TRUE(wayback.GetCalendar("example.com", 2001).empty());
  EXPECT_TRUE(wayback.GetCalendar("example.com", 2001).empty());
  std::string all = archive.Asked();
  int asked2001 = 0;
  // Counts the occurrences of "date=2001" in the log: two targets per call over two calls gives 4.
  for (size_t pos = 0; (pos = all.find("date=2001", pos)) != std::string::npos; ++pos) ++asked2001;
  EXPECT_EQ(asked2001, 4) << "both targets, both times: " << all;
  wayback.ClearCache("example.com");
  EXPECT_EQ(wayback.GetCalendar("example.com", 2024).size(), 2u);
  // A later position for the last 2024 lookup shows that clearing made the browser ask again.
  EXPECT_NE(archive.Asked().rfind("url=example.com&date=2024"), asked.rfind("url=example.com&date=2024"));
}

TEST(WaybackLookupTest, DayCapturesReadTheirTimes) {
  FakeArchive archive;
  // The expected list pins down how each code reads as a time; the empty item is dropped, status 0
  // shows as 200, and captures are ordered by timestamp with equal ones kept in input order.
  archive.Calendar("url=example.com&date=20240315",
                   R"({"items": [[123456, 200], [91234, 301], ["20240315010203", 0], [1234567, 200],
                                 ["7123456.9", 404], []]})");
  WaybackBrowser wayback(archive.Base());

  // The dashed form and a space-padded eight-digit form give the same captures.
  for (const char* date : {"2024-03-15", " 20240315 "}) {
    Result<std::vector<WaybackSnapshot>> day = wayback.GetDaySnapshots("https://example.com", date);
    ASSERT_TRUE(day.ok()) << day.error().message();
    EXPECT_EQ(captures(*day),
              "20240315000000 00:00:00 UTC 301 | "
              "20240315000000 00:00:00 UTC 200 | "
              "20240315010203 01:02:03 UTC 200 | "
              "20240315123456 12:34:56 UTC 200 | "
              "20240315123456 12:34:56 UTC 404")
        << date;
    ASSERT_EQ(day->size(), 5u);
    EXPECT_EQ((*day)[3].PreviewURL, archive.Base() + "/web/20240315123456if_/example.com");
    EXPECT_EQ((*day)[3].ArchiveURL, archive.Base() + "/web/20240315123456/example.com");
    EXPECT_EQ((*day)[3].DateFormatted, "2024-03-15");
    EXPECT_EQ((*day)[3].Length, 0);
  }
  Result<std::vector<WaybackSnapshot>> bad = wayback.GetDaySnapshots("example.com", "2024-3-15");
  ASSERT_FALSE(bad.ok());
  // A date with an unpadded month is refused with this message instead of being queried.
  EXPECT_EQ(bad.error().message(), "invalid date format: expected YYYYMMDD");
  Result<std::vector<WaybackSnapshot>> none = wayback.GetDaySnapshots("example.com", "20000101");
  // A valid day with nothing archived is a success with an empty list.
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(WaybackLookupTest, SnapshotsStartAtTheEarliestYear) {
  FakeArchive archive;
  // The earliest year is picked by value, not by listing order, and its calendar gives the
  // snapshots: 704 reads as July 4, 2017.
  archive.Sparkline("url=example.com&", R"({"years": {"2020": [1], "2017": [3]}})");
  archive.Calendar("url=example.com&date=2017&", R"({"items": [[704, 200, 3]]})");
  WaybackBrowser wayback(archive.Base());
  EXPECT_EQ(days(wayback.GetSnapshots("example.com")), "2017-07-04 200 3");
}

TEST(WaybackSnapshotTest, HtmlGetsABaseTagAndStaysOnTheArchiveHost) {
  FakeArchive archive;
  HttpTestServer elsewhere;
  // Answers every path, so any request that reaches it is counted at the end.
  elsewhere.Serve("/.*", {.Body = "<html><head></head>outside</html>"});
  HttpTestServer& s = archive.server();
  s.Serve("/web/1if_/upper", {.Body = "<HTML><HEAD><title>t</title></HEAD></HTML>"});
  s.Serve("/web/2if_/attr", {.Body = "<html><head lang=\"en\"><title>t</title></head></html>"});
  s.Serve("/web/3if_/gone", {.Status = 404, .Body = "no"});
  // A redirect on the archive host is followed, but the base tag still names the URL asked for.
  s.Serve("/web/4if_/moved", {.Status = 302, .Headers = {{"Location", "/web/1if_/upper"}}});
  s.Serve("/web/5if_/away", {.Status = 302, .Headers = {{"Location", elsewhere.URL("/x")}}});
  // Sixteen MiB of filler after the head tag exceeds the 15 MiB read limit checked at the end.
  s.Serve("/web/6if_/big", {.Body = "<head>" + std::string(16 * 1024 * 1024, 'a')});
  WaybackBrowser wayback(archive.Base());

  struct Case {
    const char* name;
    std::string url;
    std::string want;  // The answer, or "error: " and its message.
  };
  const std::string upper = archive.Base() + "/web/1if_/upper";
  const std::string quoted = archive.Base() + "/web/1if_/upper?q=%22%3E&x=\"><script>";
  // The base tag goes right after a bare head tag, matched in any case, with a leading newline; a
  // head tag with attributes is not matched, so the tag goes in front with a trailing newline. The
  // URL is trimmed, and its &, ", > and < are escaped for the attribute, while its percent escapes
  // stay.
  const Case kCases[] = {
      {"after the upper-case head", " " + upper + " ",
       "<HTML><HEAD>\n<base href=\"" + upper + "\" /><title>t</title></HEAD></HTML>"},
      {"in front without a plain head tag", archive.Base() + "/web/2if_/attr",
       "<base href=\"" + archive.Base() + "/web/2if_/attr\" />\n<html><head lang=\"en\"><title>t</title></head></html>"},
      {"attribute-escaped URL", quoted,
       "<HTML><HEAD>\n<base href=\"" + archive.Base() +
           "/web/1if_/upper?q=%22%3E&amp;x=&quot;&gt;&lt;script&gt;\" /><title>t</title></HEAD></HTML>"},
      {"not found", archive.Base() + "/web/3if_/gone", "error: Wayback Machine returned HTTP 404 for this snapshot"},
      {"redirect on the host followed", archive.Base() + "/web/4if_/moved",
       "<HTML><HEAD>\n<base href=\"" + archive.Base() + "/web/4if_/moved\" /><title>t</title></HEAD></HTML>"},
      {"redirect off the host refused", archive.Base() + "/web/5if_/away",
       "error: failed fetching snapshot: " + elsewhere.URL("/x") + " is not on the archive host " + archive.Base()},
      {"another host refused", elsewhere.URL("/web/1if_/upper"),
       "error: failed fetching snapshot: " + elsewhere.URL("/web/1if_/upper") + " is not on the archive host " +
           archive.Base()},
      {"another scheme refused", "file:///etc/passwd",
       "error: failed fetching snapshot: file:///etc/passwd is not on the archive host " + archive.Base()},
      {"empty", "  ", "error: empty snapshot URL"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<std::string> html = wayback.GetSnapshotHTML(c.url);
    EXPECT_EQ(html.ok() ? *html : "error: " + html.error().message(), c.want);
  }
  // The host check comes before any fetch and before any redirect is followed.
  EXPECT_EQ(elsewhere.Requests().size(), 0u) << "nothing was fetched from another host";

  // The body is read up to 15 MiB.
  Result<std::string> big = wayback.GetSnapshotHTML(archive.Base() + "/web/6if_/big");
  ASSERT_TRUE(big.ok()) << big.error().message();
  const std::string tag = "\n<base href=\"" + archive.Base() + "/web/6if_/big\" />";
  // The body is cut at 15 × 1024 × 1024 = 15728640 bytes, "<head>" included, and the tag is added
  // on top.
  EXPECT_EQ(big->size(), 15u * 1024 * 1024 + tag.size());
  EXPECT_EQ(big->substr(0, 6 + tag.size()), "<head>" + tag);
}

TEST(WaybackServiceTest, TheArchiveHostIsASettingOfTheApplication) {
  FakeArchive archive;
  archive.Sparkline("url=example.com&", R"({"years": {"2020": [1]}})");
  // Read when the process first needs the archive.
  ::setenv("BRIGHTWREN_WAYBACK_URL", (archive.Base() + "/").c_str(), 1);
  ResultsAPI api;
  EXPECT_EQ(Json(api.GetWaybackYears("https://example.com/")).dump(), R"([{"year":2020,"count":1}])");
  // A target with no years serialises as null, not as an empty array.
  EXPECT_EQ(Json(api.GetWaybackYears("https://nothing.test/")).dump(), "null");
  ::unsetenv("BRIGHTWREN_WAYBACK_URL");
  // Still the fake archive's base after the variable is unset, so the setting is read once and
  // kept for the process.
  EXPECT_EQ(ProcessWayback().baseURL(), archive.Base());
  EXPECT_EQ(DefaultWaybackBaseURL(), "https://web.archive.org");
}

}  // namespace
}  // namespace brightwren::api
