/*
 * Holds the low-level pieces of Google sign-in and API access. Settings come from build-time
 * defines and environment variables unless SetGoogleSettings has installed an override; a mutex
 * guards that override. Every request goes through CallGoogle, a blocking libcurl call that
 * refuses non-https endpoints (except on loopback) and caps the reply size. For the
 * authorization-code flow with PKCE, NewOAuthState and NewPKCEVerifier make per-attempt values and
 * AuthCodeURL builds the consent address from the verifier's challenge. ExchangeCode later sends
 * the same verifier and redirect, and RefreshOAuthToken trades a refresh token; both post a form
 * through CallGoogle and turn the reply into a token with tokenFromReply.
 */
#include "backend/api/google_client.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "backend/json.h"

#ifndef BRIGHTWREN_GOOGLE_CLIENT_ID
// Empty unless defined at build time; the environment can still supply a value at run time.
#define BRIGHTWREN_GOOGLE_CLIENT_ID ""
#endif
#ifndef BRIGHTWREN_GOOGLE_CLIENT_SECRET
#define BRIGHTWREN_GOOGLE_CLIENT_SECRET ""
#endif

namespace brightwren::api {

namespace {

// Limits the whole transfer of one call, connection included.
constexpr auto kCallTimeout = std::chrono::seconds(30);
// 10 MiB, which is 10485760 bytes; longer replies are cut off and reported as an error.
constexpr size_t kMaxReplyBytes = 10 * 1024 * 1024;

constexpr const char* kScopes =
    "https://www.googleapis.com/auth/userinfo.email https://www.googleapis.com/auth/spreadsheets "
    "https://www.googleapis.com/auth/drive.file";

std::mutex gSettingsMu;  // Guards gSettings.
// Empty until SetGoogleSettings is called; from then on the environment is no longer read.
std::optional<GoogleSettings> gSettings;

// An environment variable replaces the build-time or default value only when it is set and
// non-empty.
GoogleSettings settingsFromEnvironment() {
  GoogleSettings s;
  s.ClientID = BRIGHTWREN_GOOGLE_CLIENT_ID;
  s.ClientSecret = BRIGHTWREN_GOOGLE_CLIENT_SECRET;
  auto env = [](const char* name, std::string& field) {
    if (const char* v = std::getenv(name); v && *v) field = v;
  };
  env("BRIGHTWREN_GOOGLE_CLIENT_ID", s.ClientID);
  env("BRIGHTWREN_GOOGLE_CLIENT_SECRET", s.ClientSecret);
  env("BRIGHTWREN_GOOGLE_AUTH_URL", s.AuthURL);
  env("BRIGHTWREN_GOOGLE_TOKEN_URL", s.TokenURL);
  env("BRIGHTWREN_GOOGLE_API_URL", s.APIURL);
  env("BRIGHTWREN_GOOGLE_SHEETS_URL", s.SheetsURL);
  return s;
}

// Deleters that let unique_ptr release libcurl handles on every return path.
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlURLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Tokens travel only encrypted, or over the loopback interface.
Error checkEndpoint(const std::string& url) {
  std::unique_ptr<CURLU, CurlURLDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return Errorf("invalid Google endpoint '{}'", url);
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
  std::string s = scheme ? scheme : "", h = host ? host : "";
  // The parts are copied into strings first, so they can be freed before the checks below.
  curl_free(scheme);
  curl_free(host);
  if (s == "https") return {};
  if (s == "http" && (h == "127.0.0.1" || h == "localhost" || h == "[::1]")) return {};
  return Errorf("refusing Google endpoint '{}': only https is allowed", url);
}

// Where onData appends the reply. The overflow flag lets CallGoogle tell a size-limit abort from
// other failures.
struct Sink {
  std::string* body;
  bool overflow = false;
};

// Returning fewer bytes than offered makes libcurl abort with a write error. A chunk that would
// pass the cap is refused whole: with 100 bytes of room, a 200-byte chunk stores nothing.
size_t onData(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  if (sink->body->size() + n > kMaxReplyBytes) {
    sink->overflow = true;
    return 0;
  }
  sink->body->append(data, n);
  return n;
}

// Buffer size is 4·ceil(n/3) plus one for the NUL EVP_EncodeBlock writes. For 32 bytes that is 44
// characters with one '=', trimmed to 43 and then switched to the URL-safe alphabet.
std::string base64URL(const unsigned char* data, size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// If OpenSSL cannot supply random bytes the process aborts, so callers never get an unfilled
// buffer.
std::string randomBytes(size_t n) {
  std::string bytes(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) std::abort();
  return bytes;
}

// A token endpoint's answer: the token, or why there is none. Only the
// endpoint's "error" field is quoted, never the body, which may hold secrets.
Result<OAuthToken> tokenFromReply(const Result<GoogleReply>& reply) {
  if (!reply) return Wrap(reply.error(), "oauth2: cannot fetch token");
  Json j = Json::parse(reply->Body, nullptr, false);
  if (reply->StatusCode < 200 || reply->StatusCode > 299) {
    std::string reason;
    if (j.is_object() && j.contains("error") && j["error"].is_string()) reason = ": " + j["error"].get<std::string>();
    return Errorf("oauth2: cannot fetch token: HTTP {}{}", reply->StatusCode, reason);
  }
  if (!j.is_object()) return Error("oauth2: cannot fetch token: invalid token response");
  OAuthToken token;
  // Any Json::exception while reading fields becomes the same invalid-response error.
  try {
    ReadField(j, "access_token", token.AccessToken);
    ReadField(j, "token_type", token.TokenType);
    ReadField(j, "refresh_token", token.RefreshToken);
    ReadField(j, "expires_in", token.ExpiresIn);
  } catch (const Json::exception&) {
    return Error("oauth2: cannot fetch token: invalid token response");
  }
  if (token.AccessToken.empty()) return Error("oauth2: server response missing access_token");
  // Expiry is set from expires_in relative to now: 3599 gives now plus 3599 seconds. Zero or a
  // missing field leaves Expiry at its default.
  if (token.ExpiresIn > 0)
    token.Expiry = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        std::chrono::system_clock::now() + std::chrono::seconds(token.ExpiresIn));
  return token;
}

// Token endpoints take form-encoded bodies and answer in JSON.
Result<GoogleReply> postForm(const std::string& url, const std::string& form) {
  return CallGoogle(url, {"Accept: application/json"}, "application/x-www-form-urlencoded", form);
}

}  // namespace

// Without an override, the environment is re-read on every call.
GoogleSettings CurrentGoogleSettings() {
  std::scoped_lock lock(gSettingsMu);
  if (!gSettings) return settingsFromEnvironment();
  return *gSettings;
}

void SetGoogleSettings(const GoogleSettings& settings) {
  std::scoped_lock lock(gSettingsMu);
  gSettings = settings;
}

Result<GoogleReply> CallGoogle(const std::string& url, const std::vector<std::string>& headers,
                               const std::string& contentType, const std::string& body) {
  // A function-local static, so libcurl's global setup runs once, even with callers on several
  // threads.
  static const bool initialised = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)initialised;
  // Checked before any handle is made, so a refused address never causes network traffic.
  if (Error err = checkEndpoint(url)) return err;

  std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
  if (!h) return Error("cannot create an HTTP handle");
  curl_slist* list = nullptr;
  std::vector<std::string> lines = headers;
  // An empty "Expect:" header stops libcurl from sending its Expect: 100-continue header on large
  // POST bodies.
  lines.push_back("Expect:");
  if (!contentType.empty()) lines.push_back("Content-Type: " + contentType);
  for (const std::string& line : lines)
    if (curl_slist* next = curl_slist_append(list, line.c_str())) list = next;
  std::unique_ptr<curl_slist, SlistDeleter> headerList(list);

  GoogleReply reply;
  Sink sink{&reply.Body};
  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  // Only http and https are allowed; loopback hosts bypass any configured proxy.
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  // Keeps libcurl from using signals for timeouts, which matters when calls run on worker threads.
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  // Redirects come back as replies instead of being followed, so the endpoint check above covers
  // the only host contacted.
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kCallTimeout).count()));
  // An empty string asks libcurl to accept every encoding it supports and decode the reply.
  curl_easy_setopt(h.get(), CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headerList.get());
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &onData);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errorText);
  // A POST is made when either a content type or a body is given; otherwise the call is a GET.
  const bool post = !contentType.empty() || !body.empty();
  if (post) {
    curl_easy_setopt(h.get(), CURLOPT_POST, 1L);
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  // The address without its query: it may carry nothing secret, but it is long.
  std::string shown = url.substr(0, url.find('?'));
  // Only transport failures are errors here. When the size cap caused the abort, that is reported
  // instead of libcurl's text.
  if (CURLcode rc = curl_easy_perform(h.get()); rc != CURLE_OK) {
    if (sink.overflow) return Errorf("{} {}: response larger than {} bytes", post ? "POST" : "GET", shown, kMaxReplyBytes);
    return Errorf("{} {}: {}", post ? "POST" : "GET", shown, errorText[0] ? errorText : curl_easy_strerror(rc));
  }
  long status = 0;
  // Any HTTP status, including 4xx and 5xx, is returned as a reply; callers judge it.
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  reply.StatusCode = status;
  return reply;
}

// Keeps letters, digits and "-._~" and percent-encodes every other byte in uppercase hex, so a
// space becomes %20 and "/" becomes %2F.
std::string QueryEscape(std::string_view value) {
  std::string out;
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

// Returns the decoded value of the first pair whose decoded name matches, so "scope=x+y%2Fz" gives
// "x y/z". A missing name, or a name with no "=", gives an empty string.
std::string QueryValue(std::string_view query, std::string_view name) {
  auto decode = [](std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        out += ' ';
      } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    if (decode(pair.substr(0, eq)) == name) return eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return "";
}

// 16 random bytes as lowercase hex: 32 characters.
std::string NewOAuthState() {
  std::string bytes = randomBytes(16);
  std::string hex;
  for (char c : bytes) hex += fmt::format("{:02x}", static_cast<unsigned char>(c));
  return hex;
}

// 32 random bytes in unpadded base64url: 43 characters.
std::string NewPKCEVerifier() {
  std::string bytes = randomBytes(32);
  return base64URL(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// The S256 form: SHA-256 of the verifier text, in unpadded base64url, which is also 43 characters.
std::string PKCEChallenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64URL(digest, sizeof digest);
}

// Uses "&" when AuthURL already has a query. The scopes are escaped as one value, with each space
// sent as %20.
std::string AuthCodeURL(const GoogleSettings& settings, const std::string& redirectURL, const std::string& state,
                        const std::string& challenge) {
  const char* sep = settings.AuthURL.find('?') == std::string::npos ? "?" : "&";
  return fmt::format(
      "{}{}access_type=offline&client_id={}&code_challenge={}&code_challenge_method=S256&prompt=consent"
      "&redirect_uri={}&response_type=code&scope={}&state={}",
      settings.AuthURL, sep, QueryEscape(settings.ClientID), QueryEscape(challenge), QueryEscape(redirectURL),
      QueryEscape(kScopes), QueryEscape(state));
}

// The redirect and verifier must be the ones used to build the consent address, or the token
// endpoint can refuse the code.
Result<OAuthToken> ExchangeCode(const GoogleSettings& settings, const std::string& code,
                                const std::string& redirectURL, const std::string& verifier) {
  std::string form = fmt::format(
      "client_id={}&client_secret={}&code={}&code_verifier={}&grant_type=authorization_code&redirect_uri={}",
      QueryEscape(settings.ClientID), QueryEscape(settings.ClientSecret), QueryEscape(code), QueryEscape(verifier),
      QueryEscape(redirectURL));
  return tokenFromReply(postForm(settings.TokenURL, form));
}

// A refresh reply may leave out the refresh token. In that case the old one is copied over so the
// stored token can be refreshed again.
Result<OAuthToken> RefreshOAuthToken(const GoogleSettings& settings, const OAuthToken& token) {
  if (token.RefreshToken.empty()) return Error("oauth2: token expired and refresh token is not set");
  std::string form = fmt::format("client_id={}&client_secret={}&grant_type=refresh_token&refresh_token={}",
                                 QueryEscape(settings.ClientID), QueryEscape(settings.ClientSecret),
                                 QueryEscape(token.RefreshToken));
  Result<OAuthToken> fresh = tokenFromReply(postForm(settings.TokenURL, form));
  if (fresh && fresh->RefreshToken.empty()) fresh->RefreshToken = token.RefreshToken;
  return fresh;
}

}  // namespace brightwren::api
