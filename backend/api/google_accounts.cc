/*
 * Implements the linked-account store declared in the header, along with RFC 3339 conversion for
 * token expiry and OAuthToken's JSON mapping. The constructor reads the file once. Put,
 * UpdateToken and Remove each take mu_, change accounts_ and call save, which rewrites the whole
 * file. For each account, save first tries to put the token in the Secret Service and otherwise
 * writes it inline. getAuthStore builds one shared instance lazily under its own mutex.
 */
#include "backend/api/google_accounts.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "backend/platform/app_dir.h"
#include "backend/storage/catalog.h"
#include "backend/storage/secret_service.h"

namespace brightwren::api {

namespace {

using Clock = std::chrono::system_clock;

// The refresh starts this long before the stated expiry, so a token never
// expires on its way to Google.
constexpr auto kExpiryDelta = std::chrono::seconds(10);

// "2026-12-17T05:13:01.5Z" or with an offset ("+01:00"); the epoch for the
// zero time ("0001-01-01T00:00:00Z") and for anything unreadable.
Clock::time_point parseRFC3339(const std::string& text) {
  // %n records how many characters the six fields consumed, so parsing of the fraction and offset
  // resumes there; it does not count toward sscanf's result of 6.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second, &used) != 6)
    return {};
  // Any year up to and including 1970 yields the epoch, so the zero time "0001-01-01…" reads back
  // as the no-expiry value.
  if (year <= 1970) return {};
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads tm as UTC, so the local time zone never shifts the result.
  Clock::time_point t = Clock::from_time_t(timegm(&tm));
  size_t pos = static_cast<size_t>(used);
  if (pos < text.size() && text[pos] == '.') {
    std::string digits;
    for (++pos; pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])); ++pos) digits += text[pos];
    // Pads or cuts the fraction to nine digits of nanoseconds: ".5" becomes "500000000", which is
    // half a second; a bare "." becomes zero.
    digits = (digits + "000000000").substr(0, 9);
    t += std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(std::stoll(digits)));
  }
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh = 0, om = 0;
    if (std::sscanf(text.c_str() + pos + 1, "%2d:%2d", &oh, &om) == 2) {
      auto offset = std::chrono::hours(oh) + std::chrono::minutes(om);
      // A positive offset is subtracted: 05:13+01:00 is 04:13 UTC.
      t += text[pos] == '+' ? -offset : offset;
    }
  }
  return t;
}

std::string formatRFC3339(Clock::time_point t) {
  // The epoch is written as the zero time, which parseRFC3339 maps back to the epoch; sub-second
  // precision is dropped on write.
  if (t == Clock::time_point{}) return "0001-01-01T00:00:00Z";
  std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

storage::SecretKey secretKey(const std::string& email) { return {"io.brightwren.GoogleAccount", "account", email}; }

}  // namespace

bool OAuthToken::Valid(Clock::time_point now) const {
  if (AccessToken.empty()) return false;
  // With an Expiry of 12:00:00, the token counts as valid only while now is before 11:59:50.
  return Expiry == Clock::time_point{} || now + kExpiryDelta < Expiry;
}

void to_json(Json& j, const OAuthToken& t) {
  j = Json::object();
  j["access_token"] = t.AccessToken;
  if (!t.TokenType.empty()) j["token_type"] = t.TokenType;
  if (!t.RefreshToken.empty()) j["refresh_token"] = t.RefreshToken;
  j["expiry"] = formatRFC3339(t.Expiry);
  if (t.ExpiresIn != 0) j["expires_in"] = t.ExpiresIn;
}

void from_json(const Json& j, OAuthToken& t) {
  // Resetting first means fields missing from the JSON keep their defaults instead of earlier
  // values.
  t = OAuthToken{};
  ReadField(j, "access_token", t.AccessToken);
  ReadField(j, "token_type", t.TokenType);
  ReadField(j, "refresh_token", t.RefreshToken);
  ReadField(j, "expires_in", t.ExpiresIn);
  std::string expiry;
  ReadField(j, "expiry", expiry);
  t.Expiry = parseRFC3339(expiry);
}

GoogleAuthStore::GoogleAuthStore(std::filesystem::path file) : file_(std::move(file)) { load(); }

void GoogleAuthStore::load() {
  std::scoped_lock lock(mu_);
  std::ifstream in(file_, std::ios::binary);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  // Parsing without exceptions yields a discarded value on bad text, which fails the object check
  // and leaves the store empty.
  Json j = Json::parse(text.str(), nullptr, false);
  if (!j.is_object()) return;
  // Whatever decodes is kept; an entry that does not is skipped.
  for (const auto& [key, value] : j.items()) {
    if (!value.is_object()) continue;
    StoredAccount account;
    account.Email = key;
    try {
      if (auto token = value.find("token"); token != value.end() && token->is_object()) {
        account.Token = token->get<OAuthToken>();
      } else if (std::optional<std::string> kept = storage::SecretServiceLookup(secretKey(key))) {
        Json stored = Json::parse(*kept, nullptr, false);
        if (stored.is_object()) account.Token = stored.get<OAuthToken>();
      }
    } catch (const Json::exception&) {
      // A token that fails to decode still links the address, but with an empty token.
      account.Token = OAuthToken{};
    }
    accounts_[key] = std::move(account);
  }
}

Error GoogleAuthStore::save() {
  Json j = Json::object();
  for (const auto& [email, account] : accounts_) {
    Json entry = Json::object();
    entry["email"] = account.Email;
    Json token = account.Token;
    if (storage::SecretServiceStore(secretKey(email), "Brightwren Google account " + email, token.dump())) {
      entry["tokenStore"] = "secret-service";
    } else {
      entry["token"] = std::move(token);
    }
    j[email] = std::move(entry);
  }
  // Invalid UTF-8 is replaced instead of throwing during the dump.
  std::string text = j.dump(2, ' ', false, Json::error_handler_t::replace);
  if (Error err = platform::EnsureDir(file_.parent_path())) return err;
  // The whole file is replaced in one atomic write with owner-only permissions.
  return storage::AtomicWriteFile(file_.string(), text + "\n", 0600);
}

std::vector<std::string> GoogleAuthStore::Emails() {
  std::scoped_lock lock(mu_);
  std::vector<std::string> emails;
  for (const auto& [email, account] : accounts_) emails.push_back(email);
  return emails;
}

std::optional<StoredAccount> GoogleAuthStore::Find(const std::string& email) {
  std::scoped_lock lock(mu_);
  auto it = accounts_.find(email);
  if (it == accounts_.end()) return std::nullopt;
  return it->second;
}

void GoogleAuthStore::Put(const StoredAccount& account) {
  std::scoped_lock lock(mu_);
  accounts_[account.Email] = account;
  // A failed save is dropped, so the in-memory change stands even when the file was not written.
  save().Ignore();
}

bool GoogleAuthStore::UpdateToken(const std::string& email, const OAuthToken& token) {
  std::scoped_lock lock(mu_);
  auto it = accounts_.find(email);
  if (it == accounts_.end()) return false;
  it->second.Token = token;
  save().Ignore();
  return true;
}

void GoogleAuthStore::Remove(const std::string& email) {
  std::scoped_lock lock(mu_);
  accounts_.erase(email);
  // The secret is cleared separately because save only writes entries still present in accounts_.
  storage::SecretServiceClear(secretKey(email));
  save().Ignore();
}

namespace {

std::mutex gStoreMu;  // Guards gStore.
std::unique_ptr<GoogleAuthStore> gStore;

}  // namespace

GoogleAuthStore& getAuthStore() {
  std::scoped_lock lock(gStoreMu);
  if (!gStore) {
    std::filesystem::path dir = platform::AppDataDir();
    // A failure here is ignored; the store then finds no file and starts empty.
    platform::EnsureDir(dir).Ignore();
    gStore = std::make_unique<GoogleAuthStore>(dir / "google_accounts.json");
  }
  return *gStore;
}

void ResetAuthStoreForTesting() {
  std::scoped_lock lock(gStoreMu);
  // Any reference returned earlier by getAuthStore dangles after this call.
  gStore.reset();
}

}  // namespace brightwren::api
