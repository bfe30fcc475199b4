#pragma once

// The Google side of account linking and the Sheets export: the
// application's OAuth client and endpoints, the OAuth 2.0 calls (the consent
// address with PKCE, the code exchange, the refresh) and plain JSON calls
// with a bearer token.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/api/google_accounts.h"
#include "backend/error.h"

namespace brightwren::api {

// Settings of the application, never kept in the sources: the OAuth client
// of an installed application (its id and secret come from the build,
// -DBRIGHTWREN_GOOGLE_CLIENT_ID=… -DBRIGHTWREN_GOOGLE_CLIENT_SECRET=…, or
// from the environment variables of the same names) and Google's endpoints
// (BRIGHTWREN_GOOGLE_AUTH_URL, _TOKEN_URL, _API_URL, _SHEETS_URL).
struct GoogleSettings {
  std::string ClientID;
  std::string ClientSecret;
  std::string AuthURL = "https://accounts.google.com/o/oauth2/auth";
  std::string TokenURL = "https://oauth2.googleapis.com/token";
  std::string APIURL = "https://www.googleapis.com";  // The user-information host.
  std::string SheetsURL = "https://sheets.googleapis.com";
  // How long a linking attempt waits for the browser's answer.
  std::chrono::milliseconds LinkTimeout{120000};
};

// The settings in force: the built-in ones with the environment's overrides,
// unless SetGoogleSettings replaced them.
GoogleSettings CurrentGoogleSettings();
// Replaces the settings for the rest of the process (tests point the
// endpoints at a local server).
void SetGoogleSettings(const GoogleSettings& settings);

// One answer of a Google endpoint.
struct GoogleReply {
  int64_t StatusCode = 0;
  std::string Body;
};

// One exchange with a Google endpoint, no redirects followed: GET when body
// is empty and contentType is "", else POST. Only https, or http to the
// loopback interface, is spoken. Fails when nothing usable arrived.
Result<GoogleReply> CallGoogle(const std::string& url, const std::vector<std::string>& headers,
                               const std::string& contentType, const std::string& body);

// Percent-encoding of one query or form value.
std::string QueryEscape(std::string_view value);
// The first value of name in a query or form text ("a=1&b=2"), decoded.
std::string QueryValue(std::string_view query, std::string_view name);

// Random texts for one linking attempt: the state (128 bits as 32
// hexadecimal digits) and the PKCE verifier (32 bytes, base64url).
std::string NewOAuthState();
std::string NewPKCEVerifier();
// base64url(SHA-256(verifier)) without padding.
std::string PKCEChallenge(std::string_view verifier);

// The consent page's address: the client, redirect, code response, the three
// scopes, the state, the S256 challenge, offline access and a forced consent
// (so a refresh token is always issued).
std::string AuthCodeURL(const GoogleSettings& settings, const std::string& redirectURL, const std::string& state,
                        const std::string& challenge);

// Trades an authorization code for a token at the token endpoint.
Result<OAuthToken> ExchangeCode(const GoogleSettings& settings, const std::string& code,
                                const std::string& redirectURL, const std::string& verifier);

// A fresh access token for token's refresh token; the refresh token is kept
// when the answer carries none.
Result<OAuthToken> RefreshOAuthToken(const GoogleSettings& settings, const OAuthToken& token);

}  // namespace brightwren::api
