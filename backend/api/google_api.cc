// The Google side of the results service: linked accounts and the export of
// the results table to a new spreadsheet.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "backend/api/export.h"
#include "backend/api/google_accounts.h"
#include "backend/api/google_client.h"
#include "backend/api/results_api.h"
#include "backend/json.h"
#include "backend/platform/shell.h"
#include "backend/project/config.h"
#include "backend/text/text.h"

namespace brightwren::api {

namespace {

// The outcome of one callback.
struct authResult {
  std::string Email;
  Error Err;
};

// One linking attempt: what its callback must match, and the one-slot queue
// its first outcome travels on. Callbacks are handled one at a time; once an
// outcome is in, later callbacks are turned away.
struct linkAttempt {
  GoogleSettings Settings;
  std::string RedirectURL;
  std::string State;
  std::string Verifier;

  std::mutex handlerMu;  // Serialises callbacks.
  std::mutex mu;         // Guards result.
  std::condition_variable cv;
  std::optional<authResult> result;

  bool finished() {
    std::scoped_lock lock(mu);
    return result.has_value();
  }
  void finish(authResult r) {
    {
      std::scoped_lock lock(mu);
      if (result) return;
      result = std::move(r);
    }
    cv.notify_all();
  }
};

std::string successPage(const std::string& email) {
  return fmt::format(R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Authentication Successful</title>
<style>
  body {{ margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
         background: #f1f3f4; font-family: system-ui, -apple-system, "Segoe UI", sans-serif; color: #202124; }}
  .card {{ background: #fff; border-radius: 8px; padding: 32px 40px; max-width: 480px; text-align: center;
          box-shadow: 0 1px 3px rgba(0, 0, 0, 0.2); }}
  h1 {{ color: #188038; font-size: 22px; margin: 0 0 16px; }}
  p {{ margin: 8px 0; line-height: 1.5; }}
  .hint {{ color: #5f6368; font-size: 14px; }}
</style>
</head>
<body>
<div class="card">
<h1>Authentication Successful</h1>
<p>Your Google account <strong>{}</strong> is now linked to Brightwren.</p>
<p class="hint">You may close this tab and return to the application.</p>
</div>
</body>
</html>
)",
                     text::EscapeHTML(email));
}

// GET /oauth2callback: checks the state and code, trades the code for a
// token, asks Google whose account it is and links it.
void handleCallback(linkAttempt& attempt, const httplib::Request& req, httplib::Response& res) {
  std::scoped_lock serial(attempt.handlerMu);
  auto fail = [&](int status, const char* answer, Error err) {
    res.status = status;
    res.set_content(answer, "text/plain; charset=utf-8");
    attempt.finish({"", std::move(err)});
  };
  if (attempt.finished()) {
    res.status = 410;
    res.set_content("This sign-in attempt has ended", "text/plain; charset=utf-8");
    return;
  }
  const std::string state = req.has_param("state") ? req.get_param_value("state") : "";
  const std::string code = req.has_param("code") ? req.get_param_value("code") : "";
  if (state != attempt.State) return fail(400, "Invalid OAuth state", Error("state mismatch"));
  if (code.empty()) return fail(400, "Missing authorization code", Error("no code received"));

  Result<OAuthToken> token = ExchangeCode(attempt.Settings, code, attempt.RedirectURL, attempt.Verifier);
  if (!token) return fail(500, "Failed to exchange token", token.error());

  Result<GoogleReply> profile = CallGoogle(attempt.Settings.APIURL + "/oauth2/v2/userinfo",
                                           {"Authorization: Bearer " + token->AccessToken, "Accept: application/json"},
                                           "", "");
  if (!profile) return fail(500, "Failed to retrieve user info", profile.error());
  Json j = Json::parse(profile->Body, nullptr, false);
  std::string email;
  if (j.is_object() && j.contains("email") && j["email"].is_string()) email = j["email"].get<std::string>();
  if (email.empty()) return fail(500, "Failed to parse profile email", Error("invalid profile response"));

  getAuthStore().Put({email, *token});
  res.status = 200;
  res.set_content(successPage(email), "text/html; charset=utf-8");
  attempt.finish({email, {}});
}

// Answers the stored token while it is valid and refreshes it through the
// token endpoint when it has expired; every new token is written back to the
// account, so the next export starts with it.
class tokenSource {
 public:
  tokenSource(GoogleSettings settings, std::string email, OAuthToken token)
      : settings_(std::move(settings)), email_(std::move(email)), token_(std::move(token)) {}

  Result<OAuthToken> Token() {
    std::scoped_lock lock(mu_);
    if (token_.Valid()) return token_;
    Result<OAuthToken> fresh = RefreshOAuthToken(settings_, token_);
    if (!fresh) return fresh.error();
    token_ = *fresh;
    getAuthStore().UpdateToken(email_, token_);
    return token_;
  }

 private:
  std::mutex mu_;  // Guards token_.
  GoogleSettings settings_;
  std::string email_;
  OAuthToken token_;
};

// The two Sheets API v4 calls the export makes, each authorised through the
// token source.
class sheetsClient {
 public:
  sheetsClient(std::string baseURL, tokenSource& tokens) : base_(std::move(baseURL)), tokens_(tokens) {}

  struct spreadsheet {
    std::string ID;
    std::string URL;
  };

  Result<spreadsheet> Create(const std::string& title) {
    Json body = {{"properties", {{"title", title}}}};
    Result<Json> answer = call(base_ + "/v4/spreadsheets", body);
    if (!answer) return answer.error();
    spreadsheet s;
    if (auto it = answer->find("spreadsheetId"); it != answer->end() && it->is_string()) s.ID = it->get<std::string>();
    if (auto it = answer->find("spreadsheetUrl"); it != answer->end() && it->is_string())
      s.URL = it->get<std::string>();
    if (s.ID.empty()) return Error("the answer names no spreadsheet");
    return s;
  }

  // Appends rows below the table that starts at Sheet1!A1, inserting rows;
  // every value is taken as the text it is (RAW), never as a formula.
  Error Append(const std::string& spreadsheetID, const std::vector<std::vector<std::string>>& rows, size_t from,
               size_t to) {
    Json values = Json::array();
    for (size_t i = from; i < to; ++i) values.push_back(rows[i]);
    Json body = {{"range", "Sheet1!A1"}, {"majorDimension", "ROWS"}, {"values", std::move(values)}};
    std::string url = fmt::format("{}/v4/spreadsheets/{}/values/{}:append?valueInputOption=RAW&insertDataOption=INSERT_ROWS",
                                  base_, QueryEscape(spreadsheetID), QueryEscape("Sheet1!A1"));
    return call(url, body).error();
  }

 private:
  Result<Json> call(const std::string& url, const Json& body) {
    Result<OAuthToken> token = tokens_.Token();
    if (!token) return token.error();
    Result<GoogleReply> reply =
        CallGoogle(url, {"Authorization: Bearer " + token->AccessToken, "Accept: application/json"},
                   "application/json", body.dump(-1, ' ', false, Json::error_handler_t::replace));
    if (!reply) return reply.error();
    Json j = Json::parse(reply->Body, nullptr, false);
    if (reply->StatusCode < 200 || reply->StatusCode > 299) {
      std::string message;
      if (j.is_object() && j.contains("error") && j["error"].is_object() && j["error"].contains("message") &&
          j["error"]["message"].is_string())
        message = ", " + j["error"]["message"].get<std::string>();
      return Errorf("googleapi: Error {}{}", reply->StatusCode, message);
    }
    if (!j.is_object()) return Error("googleapi: the answer is not a JSON object");
    return j;
  }

  std::string base_;
  tokenSource& tokens_;
};

// The header row and every selected row as the file exports write them.
Result<std::vector<std::vector<std::string>>> buildExportMatrix(const storage::QueryFilter& filter) {
  const std::vector<project::ExtractionRule> rules = project::CurrentConfig()->CustomExtractors;
  std::vector<std::vector<std::string>> rows;
  rows.push_back(ExportHeaders(rules));
  Error err = ForEachExportRow(filter, rules, [&](const std::vector<std::string>& cells) -> Error {
    rows.push_back(cells);
    return {};
  });
  if (err) return err;
  return rows;
}

}  // namespace

std::vector<std::string> ResultsAPI::GetGoogleAccounts() { return getAuthStore().Emails(); }

bool ResultsAPI::RemoveGoogleAccount(const std::string& email) {
  getAuthStore().Remove(email);
  return true;
}

Result<std::string> ResultsAPI::ConnectGoogleAccount() {
  auto attempt = std::make_shared<linkAttempt>();
  attempt->Settings = CurrentGoogleSettings();
  if (attempt->Settings.ClientID.empty())
    return Error("google sign-in is not configured: the application has no OAuth client id");

  httplib::Server server;
  server.set_keep_alive_max_count(1);  // One request per connection: nothing lingers after the attempt.
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return Errorf("failed to allocate loopback port: {}", std::strerror(errno));
  attempt->RedirectURL = fmt::format("http://127.0.0.1:{}/oauth2callback", port);
  attempt->State = NewOAuthState();
  attempt->Verifier = NewPKCEVerifier();
  const std::string authURL =
      AuthCodeURL(attempt->Settings, attempt->RedirectURL, attempt->State, PKCEChallenge(attempt->Verifier));

  server.Get("/oauth2callback", [attempt](const httplib::Request& req, httplib::Response& res) {
    handleCallback(*attempt, req, res);
  });
  std::thread serving([&server] { server.listen_after_bind(); });
  // stop() does nothing to a server that has not started listening yet.
  for (int i = 0; i < 5000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The listener is closed on every way out.
  auto shutdown = [&] {
    server.stop();
    serving.join();
  };

  if (!platform::OpenWithDefaultProgram(authURL)) {
    shutdown();
    return Error("failed to open browser: the default browser could not be started");
  }

  std::optional<authResult> outcome;
  {
    std::unique_lock lock(attempt->mu);
    attempt->cv.wait_for(lock, attempt->Settings.LinkTimeout, [&] { return attempt->result.has_value(); });
    outcome = attempt->result;
  }
  if (!outcome) {
    // A callback arriving now is turned away rather than linking behind the caller's back.
    attempt->finish({"", Error("authentication timed out")});
    shutdown();
    return Error("authentication timed out");
  }
  shutdown();
  if (outcome->Err) return outcome->Err;
  return outcome->Email;
}

void to_json(Json& j, const GoogleSheetsExportRequest& r) {
  j = Json{{"filter", r.Filter},
           {"spreadsheetTitle", r.SpreadsheetTitle},
           {"accountEmail", r.AccountEmail},
           {"autoOpen", r.AutoOpen}};
}

void from_json(const Json& j, GoogleSheetsExportRequest& r) {
  r = {};
  ReadField(j, "filter", r.Filter);
  ReadField(j, "spreadsheetTitle", r.SpreadsheetTitle);
  ReadField(j, "accountEmail", r.AccountEmail);
  ReadField(j, "autoOpen", r.AutoOpen);
}

void to_json(Json& j, const GoogleSheetsExportResponse& r) {
  j = Json{{"spreadsheetUrl", r.SpreadsheetURL}, {"rowsExported", r.RowsExported}};
}

Result<GoogleSheetsExportResponse> ResultsAPI::ExportToGoogleSheets(const GoogleSheetsExportRequest& request) {
  std::optional<StoredAccount> account = getAuthStore().Find(request.AccountEmail);
  if (!account || account->Token.AccessToken.empty()) return Error("selected Google account is not authenticated");

  const GoogleSettings settings = CurrentGoogleSettings();
  // A refresh that fails here is not reported: the calls below fail with it.
  tokenSource tokens(settings, account->Email, account->Token);
  tokens.Token().error().Ignore();

  if (settings.SheetsURL.empty()) return Error("failed to initialize sheets client: no Sheets endpoint is configured");
  sheetsClient sheets(settings.SheetsURL, tokens);

  Result<std::vector<std::vector<std::string>>> rows = buildExportMatrix(request.Filter);
  if (!rows) return Wrap(rows.error(), "failed to build export matrix");

  Result<sheetsClient::spreadsheet> created =
      sheets.Create(request.SpreadsheetTitle.empty() ? "Brightwren Export" : request.SpreadsheetTitle);
  if (!created) return Wrap(created.error(), "failed creating Google Spreadsheet");

  for (size_t from = 0; from < rows->size(); from += kSheetsRowsPerAppend) {
    const size_t to = std::min(rows->size(), from + kSheetsRowsPerAppend);
    if (Error err = sheets.Append(created->ID, *rows, from, to))
      return Wrap(err, "failed streaming rows to spreadsheet");
  }

  if (request.AutoOpen && platform::IsWebURL(created->URL)) platform::OpenWithDefaultProgram(created->URL);
  return GoogleSheetsExportResponse{created->URL, static_cast<int64_t>(rows->size()) - 1};
}

}  // namespace brightwren::api
