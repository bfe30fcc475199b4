/*
 * Tests account linking and Sheets export through ResultsAPI, with Google replaced by an
 * in-process HTTP server on the loopback address. The fixtures build on one another.
 * GoogleAccountsTest points the application-data folder at a temporary directory and resets the
 * auth store around each test. GoogleLinkTest adds fake token and user-information endpoints, plus
 * an opener script that logs every address the application would show in a browser.
 * GoogleSheetsTest adds spreadsheet endpoints and seeds an expired token. Fake handlers run on
 * server threads and record what they see into fields guarded by mu_.
 */
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <re2/re2.h>

#include "backend/api/google_accounts.h"
#include "backend/api/google_client.h"
#include "backend/api/results_api.h"
#include "backend/json.h"
#include "backend/storage/query_filter.h"
#include "backend/platform/app_dir.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_crawl_db.h"
#include "tests/support/test_support.h"

namespace brightwren::api {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestServer;
using testing::ReadFile;
using testing::TempDir;
using testing::TestCrawlDB;
using testing::TestRequest;
using testing::TestResponse;

// Each test gets an application-data folder of its own and a store read
// from it; no session bus, so tokens stay in the file.
class GoogleAccountsTest : public ::testing::Test {
 protected:
  // Runs before any store access, so the store is later read from the temporary folder rather than
  // the caller's real one.
  void SetUp() override {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // Kept so TearDown can put the caller's data folder back.
    oldDataDir_ = std::getenv(platform::kDataDirEnv);
    ::setenv(platform::kDataDirEnv, (dir_ / "Brightwren").c_str(), 1);
    // Drops any store loaded earlier, so the next access reads from the folder just set.
    ResetAuthStoreForTesting();
  }
  void TearDown() override {
    // Reset before the variable is restored, so no later test sees this test's accounts.
    ResetAuthStoreForTesting();
    ::setenv(platform::kDataDirEnv, oldDataDir_.c_str(), 1);
  }
  // Tests write and read this file directly to check the store's on-disk form.
  std::filesystem::path storeFile() const { return dir_ / "Brightwren" / "google_accounts.json"; }

  TempDir dir_;
  std::string oldDataDir_;
  // Accounts are looked up through the free getAuthStore() as well as through this object, so both
  // must see the same store.
  ResultsAPI api_;
};

// A hand-written store with loose permissions is loaded, edited and saved again; the saved file
// must be private and must round-trip.
TEST_F(GoogleAccountsTest, ClearStoreFileIsReadAndRewrittenForTheUserOnly) {
  // Listing accounts with no file present must not create one.
  EXPECT_TRUE(api_.GetGoogleAccounts().empty());
  EXPECT_FALSE(std::filesystem::exists(storeFile()));

  // A store file with clear tokens, written by hand with a world-readable mode.
  std::filesystem::create_directories(storeFile().parent_path());
  // Entries are written in reverse order so the listing below shows that addresses come back
  // sorted, not in file order.
  std::ofstream(storeFile()) << R"({
  "b@example.com": {"email": "b@example.com", "token": {"access_token": "at-b", "token_type": "Bearer",
    "refresh_token": "rt-b", "expiry": "2030-01-02T03:04:05.5+01:00", "expires_in": 3599}},
  "a@example.com": {"email": "a@example.com", "token": {"access_token": "at-a", "expiry": "0001-01-01T00:00:00Z"}}
})";
  ::chmod(storeFile().c_str(), 0644);
  // Forces the file just written to be parsed on the next access.
  ResetAuthStoreForTesting();
  EXPECT_EQ(api_.GetGoogleAccounts(), (std::vector<std::string>{"a@example.com", "b@example.com"}));

  std::optional<StoredAccount> b = getAuthStore().Find("b@example.com");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Token.RefreshToken, "rt-b");
  // The expiry's offset and fractional second are folded into a whole UTC instant.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(b->Token.Expiry), 1893549845);  // 2030-01-02T02:04:05Z
  // The zero-year expiry is treated as having no expiry, so this token counts as valid.
  EXPECT_TRUE(getAuthStore().Find("a@example.com")->Token.Valid());  // No expiry.

  // Removing an account rewrites the file. Removing an address that was never stored also reports
  // success.
  EXPECT_TRUE(api_.RemoveGoogleAccount("a@example.com"));
  EXPECT_TRUE(api_.RemoveGoogleAccount("nobody@example.com"));
  struct stat st {};
  ASSERT_EQ(::stat(storeFile().c_str(), &st), 0);
  // The rewrite narrows the mode from 0644 to owner read and write only.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // The saved form uses two-space indentation and a fixed field order. It writes the expiry in UTC
  // without a fraction and ends with a newline.
  EXPECT_EQ(ReadFile(storeFile()), R"({
  "b@example.com": {
    "email": "b@example.com",
    "token": {
      "access_token": "at-b",
      "token_type": "Bearer",
      "refresh_token": "rt-b",
      "expiry": "2030-01-02T02:04:05Z",
      "expires_in": 3599
    }
  }
}
)");

  // What was written reads back the same.
  ResetAuthStoreForTesting();
  EXPECT_EQ(api_.GetGoogleAccounts(), std::vector<std::string>{"b@example.com"});
  EXPECT_EQ(getAuthStore().Find("b@example.com")->Token.AccessToken, "at-b");
}

// A malformed store file is not an error: the store starts empty.
TEST_F(GoogleAccountsTest, UnreadableStoreFileIsAnEmptyStore) {
  std::filesystem::create_directories(storeFile().parent_path());
  std::ofstream(storeFile()) << "{not json";
  ResetAuthStoreForTesting();
  EXPECT_TRUE(api_.GetGoogleAccounts().empty());
}

// A token stops being valid ten seconds before its expiry. With 11 seconds left it passes; with 9
// it fails. A default-constructed token never passes.
TEST(OAuthTokenTest, ValidUntilTenSecondsBeforeExpiry) {
  const auto now = std::chrono::system_clock::now();
  OAuthToken token{.AccessToken = "x", .Expiry = now + std::chrono::seconds(11)};
  EXPECT_TRUE(token.Valid(now));
  token.Expiry = now + std::chrono::seconds(9);
  EXPECT_FALSE(token.Valid(now));
  EXPECT_FALSE(OAuthToken{}.Valid(now));
}

// A fake Google on 127.0.0.1: the token endpoint trades code "cN" for access
// token "at-cN" (refresh token "rt-cN"), "bad" for an invalid_grant answer;
// the user-information endpoint names the account of each access token.
class GoogleLinkTest : public GoogleAccountsTest {
 protected:
  // The fake endpoints are registered before the settings point at them, so the first request
  // already finds a handler.
  void SetUp() override {
    GoogleAccountsTest::SetUp();
    google_.Post("/token", [this](const TestRequest& req) { return token(req); });
    google_.Get("/oauth2/v2/userinfo", [this](const TestRequest& req) {
      std::scoped_lock lock(mu_);
      std::string bearer = req.Header("Authorization");
      // The token is the text after the first space of the Authorization header. An unknown token
      // yields a profile with no email field.
      auto it = emailOfToken_.find(bearer.substr(bearer.find(' ') + 1));
      Json j = {{"id", "1"}};
      if (it != emailOfToken_.end()) j["email"] = it->second;
      return TestResponse{.ContentType = "application/json", .Body = j.dump()};
    });
    settings_.ClientID = "client-1.apps.example";
    settings_.ClientSecret = "not-a-real-secret";
    settings_.AuthURL = google_.URL("/auth");
    settings_.TokenURL = google_.URL("/token");
    // The API and Sheets bases are the server root, so the user-information and spreadsheet paths
    // resolve on the same fake.
    settings_.APIURL = google_.URL("");
    settings_.SheetsURL = google_.URL("");
    // Bounds how long ConnectGoogleAccount waits for the browser's callback.
    settings_.LinkTimeout = 10s;
    // Overrides whatever the environment or build would supply.
    SetGoogleSettings(settings_);

    opener_ = dir_ / "opener.sh";
    openedLog_ = dir_ / "opened.log";
    // The script appends its first argument to the log, one line per call. opened() reads those
    // lines in order.
    std::ofstream(opener_) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << openedLog_.string() << "'\n";
    ASSERT_EQ(::chmod(opener_.c_str(), 0755), 0);
    ::setenv("BRIGHTWREN_OPENER", opener_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("BRIGHTWREN_OPENER");
    GoogleAccountsTest::TearDown();
  }

  // Records every form and answers like a token endpoint. For a refresh grant, the code is the
  // refresh token minus its three-character prefix plus "r", so refreshing "rt-c5" yields access
  // token "at-c5r" with no new refresh token.
  TestResponse token(const TestRequest& req) {
    std::scoped_lock lock(mu_);
    tokenForms_.push_back(req.Body);
    std::string grant = QueryValue(req.Body, "grant_type");
    std::string code = grant == "refresh_token" ? QueryValue(req.Body, "refresh_token").substr(3)
                                                : QueryValue(req.Body, "code");
    // Any code named "bad", a missing code or a wrong client secret gets a 400 answer carrying
    // invalid_grant.
    if (code == "bad" || code.empty() || QueryValue(req.Body, "client_secret") != "not-a-real-secret")
      return {.Status = 400, .ContentType = "application/json", .Body = R"({"error":"invalid_grant"})"};
    if (grant == "refresh_token") code += "r";
    Json j = {{"access_token", "at-" + code}, {"token_type", "Bearer"}, {"expires_in", 3599}};
    if (grant != "refresh_token") j["refresh_token"] = "rt-" + code;
    // Only codes listed in emailOfCode_ give a token the user-information endpoint can name, so
    // code c9 links to a profile without an email.
    if (auto it = emailOfCode_.find(code); it != emailOfCode_.end()) emailOfToken_["at-" + code] = it->second;
    return {.ContentType = "application/json", .Body = j.dump()};
  }

  // The n-th address handed to the browser (from 0).
  std::string opened(size_t n) {
    // The opener runs asynchronously, so the log is polled every 10 ms for up to 5 s. An empty
    // result means the n-th address never appeared.
    for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
      std::istringstream lines(ReadFile(openedLog_));
      std::vector<std::string> all;
      for (std::string line; std::getline(lines, line);) all.push_back(line);
      if (all.size() > n) return all[n];
      std::this_thread::sleep_for(10ms);
    }
    return "";
  }

  // What a browser does with the redirect Google sends it to.
  static std::pair<int, std::string> browse(const std::string& redirectURL, const std::string& query) {
    static const re2::RE2 kLoopback(R"(http://127\.0\.0\.1:(\d+)(/.*))");
    int port = 0;
    std::string path;
    if (!re2::RE2::FullMatch(redirectURL, kLoopback, &port, &path)) return {0, "bad redirect " + redirectURL};
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(10s);
    httplib::Result r = client.Get((path + "?" + query).c_str());
    // Status 0 marks a connection failure, which the timeout test uses to show the listener is
    // gone.
    if (!r) return {0, httplib::to_string(r.error())};
    return {r->status, r->body};
  }

  // Guards the maps and records below, which server threads write while the test thread reads
  // them.
  std::mutex mu_;
  // Codes c1 and c2 name the same address, so one test can link an account twice.
  std::map<std::string, std::string> emailOfCode_{{"c1", "a@example.com"}, {"c2", "a@example.com"},
                                                  {"c3", "b@example.com"}};
  std::map<std::string, std::string> emailOfToken_;
  // Each form body posted to the token endpoint, oldest first.
  std::vector<std::string> tokenForms_;
  HttpTestServer google_;
  GoogleSettings settings_;
  std::filesystem::path opener_, openedLog_;
};

// Each case runs one full link attempt: the test reads the consent address from the log, replays
// the browser's redirect, and checks both the page the callback returns and what
// ConnectGoogleAccount returns.
TEST_F(GoogleLinkTest, CallbackAnswersAndOutcomes) {
  struct Case {
    std::string name;
    std::string query;  // "{state}" stands for the attempt's state.
    int status;
    std::string answer;  // The body's start.
    std::string result;  // The linked address, or "error: " and the error's start.
  };
  // Order matters: attempt i opens the i-th log line, and the last two cases link the same account
  // so the stored token is the newer one.
  const Case kCases[] = {
      {"wrong state", "state=forged&code=c1", 400, "Invalid OAuth state", "error: state mismatch"},
      {"refused consent", "state={state}&error=access_denied", 400, "Missing authorization code",
       "error: no code received"},
      {"code refused", "state={state}&code=bad", 500, "Failed to exchange token",
       "error: oauth2: cannot fetch token: HTTP 400: invalid_grant"},
      {"no e-mail", "state={state}&code=c9", 500, "Failed to parse profile email", "error: invalid profile response"},
      {"linked", "state={state}&code=c1", 200, "<!DOCTYPE html>", "a@example.com"},
      {"linked again", "state={state}&code=c2", 200, "<!DOCTYPE html>", "a@example.com"},
  };
  std::set<std::string> states;
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.name);
    // ConnectGoogleAccount blocks until its callback is answered or times out, so it runs on
    // another thread while this one plays the browser.
    auto link = std::async(std::launch::async, [this] { return api_.ConnectGoogleAccount(); });
    const std::string consent = opened(i);
    ASSERT_FALSE(consent.empty());
    const std::string query = consent.substr(consent.find('?') + 1);
    const std::string state = QueryValue(query, "state");
    const std::string redirect = QueryValue(query, "redirect_uri");
    // The state is 16 random bytes in lowercase hex, which is 32 characters.
    EXPECT_TRUE(re2::RE2::FullMatch(state, "[0-9a-f]{32}")) << state;
    EXPECT_TRUE(states.insert(state).second);  // A new state for each attempt.
    EXPECT_TRUE(re2::RE2::FullMatch(redirect, R"(http://127\.0\.0\.1:\d+/oauth2callback)")) << redirect;
    // The consent address must start with the configured auth endpoint followed by its query.
    EXPECT_EQ(consent.rfind(google_.URL("/auth?"), 0), 0u) << consent;
    EXPECT_EQ(QueryValue(query, "client_id"), "client-1.apps.example");
    EXPECT_EQ(QueryValue(query, "response_type"), "code");
    EXPECT_EQ(QueryValue(query, "scope"),
              "https://www.googleapis.com/auth/userinfo.email https://www.googleapis.com/auth/spreadsheets "
              "https://www.googleapis.com/auth/drive.file");
    EXPECT_EQ(QueryValue(query, "access_type"), "offline");
    EXPECT_EQ(QueryValue(query, "prompt"), "consent");
    EXPECT_EQ(QueryValue(query, "code_challenge_method"), "S256");

    std::string q = c.query;
    // Seven is the length of "{state}".
    if (size_t at = q.find("{state}"); at != std::string::npos) q.replace(at, 7, state);
    auto [status, body] = browse(redirect, q);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(body.rfind(c.answer, 0), 0u) << body;
    // Collected only after browse, because the link attempt finishes once its callback has been
    // answered.
    Result<std::string> result = link.get();
    std::string got = result ? *result : "error: " + result.error().message();
    EXPECT_EQ(got.rfind(c.result, 0), 0u) << got;
    if (c.status == 200) {
      EXPECT_NE(body.find("<strong>a@example.com</strong>"), std::string::npos) << body;
      EXPECT_NE(body.find("You may close this tab and return to the application."), std::string::npos);
    }
    // Only attempts that reached the token exchange are checked. The forged-state case carries
    // code c1 but is rejected with 400 before any exchange.
    if (c.query.find("code=c") != std::string::npos && c.status != 400) {
      // The code was traded with the client's secret and the verifier whose
      // S256 challenge went to the consent page.
      std::scoped_lock lock(mu_);
      const std::string& form = tokenForms_.back();
      EXPECT_EQ(QueryValue(form, "grant_type"), "authorization_code");
      EXPECT_EQ(QueryValue(form, "redirect_uri"), redirect);
      // The verifier sent with the code must hash to the challenge shown on the consent page.
      EXPECT_EQ(PKCEChallenge(QueryValue(form, "code_verifier")), QueryValue(query, "code_challenge"));
    }
  }

  // One entry for the address linked twice, holding the newer token.
  EXPECT_EQ(api_.GetGoogleAccounts(), std::vector<std::string>{"a@example.com"});
  // Linking the same address again replaces its entry rather than adding a second one.
  Json stored = Json::parse(ReadFile(storeFile()));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored["a@example.com"]["token"]["access_token"], "at-c2");
  EXPECT_EQ(stored["a@example.com"]["token"]["refresh_token"], "rt-c2");
}

TEST_F(GoogleLinkTest, NoAnswerTimesOutAndFreesThePort) {
  // A short timeout, with no browser answering, makes the attempt fail quickly.
  settings_.LinkTimeout = 300ms;
  SetGoogleSettings(settings_);
  Result<std::string> result = api_.ConnectGoogleAccount();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "authentication timed out");
  const std::string consent = opened(0);
  // Any state and code will do: the point is that the callback port no longer accepts connections.
  auto [status, body] = browse(QueryValue(consent.substr(consent.find('?') + 1), "redirect_uri"), "state=x&code=c1");
  EXPECT_EQ(status, 0) << body;  // Nothing listens any more.

  // With no client ID, linking fails with a configuration error.
  settings_.ClientID = "";
  SetGoogleSettings(settings_);
  result = api_.ConnectGoogleAccount();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "google sign-in is not configured: the application has no OAuth client id");
}

// The Sheets side of the fake Google: spreadsheets are created and appended
// to only with the access token "at-c5r" (what refreshing "rt-c5" gives).
class GoogleSheetsTest : public GoogleLinkTest {
 protected:
  // One append request as the fake saw it: the request target with its query, and the posted
  // values array.
  struct appendCall {
    std::string target;
    Json values;
  };

  void SetUp() override {
    GoogleLinkTest::SetUp();
    // Only the refreshed token is accepted, so a call made with the stale "at-old" fails and shows
    // that refreshing happened first.
    auto authorised = [](const TestRequest& req) { return req.Header("Authorization") == "Bearer at-c5r"; };
    google_.Post("/v4/spreadsheets", [this, authorised](const TestRequest& req) {
      if (!authorised(req)) return TestResponse{.Status = 401, .ContentType = "application/json", .Body = "{}"};
      std::scoped_lock lock(mu_);
      titles_.push_back(Json::parse(req.Body)["properties"]["title"].get<std::string>());
      // Spreadsheet IDs are s1, s2 and so on, in creation order.
      Json j = {{"spreadsheetId", "s" + std::to_string(titles_.size())},
                {"spreadsheetUrl", google_.URL("/d/s" + std::to_string(titles_.size()))}};
      return TestResponse{.ContentType = "application/json", .Body = j.dump()};
    });
    google_.Post("/v4/spreadsheets/.+/values/.+", [this, authorised](const TestRequest& req) {
      std::scoped_lock lock(mu_);
      // Once refuseAfter_ appends have been accepted, later ones get a 403 quota error.
      if (!authorised(req) || appends_.size() >= refuseAfter_)
        return TestResponse{.Status = 403, .ContentType = "application/json",
                            .Body = R"({"error":{"code":403,"message":"quota exceeded"}})"};
      appends_.push_back({req.Target, Json::parse(req.Body)["values"]});
      return TestResponse{.ContentType = "application/json", .Body = "{}"};
    });
    // An expired token whose refresh token still works.
    getAuthStore().Put({"a@example.com", {.AccessToken = "at-old", .TokenType = "Bearer", .RefreshToken = "rt-c5",
                                          .Expiry = std::chrono::system_clock::now() - 1h}});
  }

  std::vector<std::string> titles_;
  std::vector<appendCall> appends_;
  // Large enough that no test reaches it unless it lowers the value.
  size_t refuseAfter_ = 1000;
};

// Checks that rows are split into batches, sent as raw text and in filter order, and that the
// refreshed token is saved.
TEST_F(GoogleSheetsTest, RowsGoInBatchesOfFiveThousandAsLiteralText) {
  TestCrawlDB db;
  // Inserts 12000 pages. The first page's title looks like a formula, to show that it reaches the
  // sheet as plain text.
  db.Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12000) "
      "INSERT INTO pages (url, status_code, indexable, title) "
      "SELECT printf('https://s.test/%05d', i), 200, 1, CASE i WHEN 1 THEN '=SUM(1,2)' ELSE 'T' END FROM n");
  // Sorting by address makes row order, and so the batch contents, predictable.
  storage::QueryFilter byURL{.SortBy = "url"};

  Result<GoogleSheetsExportResponse> r =
      api_.ExportToGoogleSheets({.Filter = byURL, .AccountEmail = "a@example.com", .AutoOpen = true});
  ASSERT_TRUE(r) << r.error().message();
  // The reported count excludes the header row.
  EXPECT_EQ(Json(*r).dump(), Json({{"spreadsheetUrl", google_.URL("/d/s1")}, {"rowsExported", 12000}}).dump());
  // AutoOpen hands the spreadsheet address to the opener. No link attempt ran in this test, so it
  // is the first log line.
  EXPECT_EQ(opened(0), google_.URL("/d/s1"));
  {
    std::scoped_lock lock(mu_);
    EXPECT_EQ(titles_, std::vector<std::string>{"Brightwren Export"});
    // 12000 rows plus one header is 12001 values, which go out as batches of 5000, 5000 and 2001.
    ASSERT_EQ(appends_.size(), 3u);
    EXPECT_EQ(appends_[0].values.size(), 5000u);
    EXPECT_EQ(appends_[1].values.size(), 5000u);
    EXPECT_EQ(appends_[2].values.size(), 2001u);
    for (const appendCall& a : appends_)
      EXPECT_EQ(a.target,
                "/v4/spreadsheets/s1/values/Sheet1%21A1:append?valueInputOption=RAW&insertDataOption=INSERT_ROWS");
    EXPECT_EQ(appends_[0].values[0][0], "Address");
    EXPECT_EQ(appends_[0].values[1][0], "https://s.test/00001");
    // The title occupies the sixth column and arrives unchanged.
    EXPECT_EQ(appends_[0].values[1][5], "=SUM(1,2)");
    // The last page is the final row of the third batch, at index 2000.
    EXPECT_EQ(appends_[2].values[2000][0], "https://s.test/12000");
  }
  // The refreshed token was kept, with its refresh token.
  OAuthToken kept = getAuthStore().Find("a@example.com")->Token;
  EXPECT_EQ(kept.AccessToken, "at-c5r");
  EXPECT_EQ(kept.RefreshToken, "rt-c5");
  EXPECT_EQ(Json::parse(ReadFile(storeFile()))["a@example.com"]["token"]["access_token"], "at-c5r");

  // A filter that matches nothing sends the header alone, under the given title.
  r = api_.ExportToGoogleSheets({.Filter = {.Search = "no-such-page"}, .SpreadsheetTitle = "=Q3 audit",
                                 .AccountEmail = "a@example.com"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->RowsExported, 0);
  std::scoped_lock lock(mu_);
  EXPECT_EQ(titles_.back(), "=Q3 audit");
  ASSERT_EQ(appends_.size(), 4u);
  // With no matching pages only the header row is appended.
  EXPECT_EQ(appends_[3].values.size(), 1u);
}

// Each failure's message names the step that failed: account lookup, streaming, or spreadsheet
// creation.
TEST_F(GoogleSheetsTest, FailuresNameTheirStep) {
  TestCrawlDB db;
  // 6000 rows plus the header make two batches, 5000 and 1001.
  db.Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6000) "
      "INSERT INTO pages (url, status_code, indexable) SELECT 'https://s.test/' || i, 200, 1 FROM n");

  // An address with no stored token fails before any request is made.
  Result<GoogleSheetsExportResponse> r = api_.ExportToGoogleSheets({.AccountEmail = "nobody@example.com"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "selected Google account is not authenticated");

  // The second batch is refused: the spreadsheet keeps the first.
  refuseAfter_ = 1;
  r = api_.ExportToGoogleSheets({.AccountEmail = "a@example.com"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed streaming rows to spreadsheet: googleapi: Error 403, quota exceeded");
  EXPECT_EQ(appends_.size(), 1u);

  // A revoked refresh token fails the first call that needs a token.
  getAuthStore().Put({"a@example.com", {.AccessToken = "at-old", .RefreshToken = "rt-bad",
                                        .Expiry = std::chrono::system_clock::now() - 1h}});
  r = api_.ExportToGoogleSheets({.AccountEmail = "a@example.com"});
  ASSERT_FALSE(r);
  // Creating the spreadsheet is the first call that needs a token, so the refresh failure is
  // reported under that step.
  EXPECT_EQ(r.error().message(), "failed creating Google Spreadsheet: oauth2: cannot fetch token: HTTP 400: invalid_grant");
}

}  // namespace
}  // namespace brightwren::api
