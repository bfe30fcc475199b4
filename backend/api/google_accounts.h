#pragma once

// The linked Google accounts: e-mail address → OAuth token, one store per
// process, read from <application-data>/google_accounts.json on first use and
// written after every change. The file lists the accounts; their tokens are
// kept in the desktop's Secret Service when there is one, and otherwise in
// the file itself, which only the user can read (mode 0600). A file written
// with clear tokens is read as it is and moves them to the Secret Service on
// its next write.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/error.h"
#include "backend/json.h"

namespace brightwren::api {

// An OAuth token as the token endpoint hands it out. An Expiry at the epoch
// means the token does not expire.
struct OAuthToken {
  std::string AccessToken;
  std::string TokenType;
  std::string RefreshToken;
  std::chrono::system_clock::time_point Expiry{};
  int64_t ExpiresIn = 0;

  // An access token that stays usable for at least ten more seconds.
  bool Valid(std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;
  bool operator==(const OAuthToken&) const = default;
};

// "access_token", "token_type", "refresh_token", "expiry" (RFC 3339),
// "expires_in"; empty texts and a zero expires_in are left out.
void to_json(Json& j, const OAuthToken& t);
void from_json(const Json& j, OAuthToken& t);

struct StoredAccount {
  std::string Email;
  OAuthToken Token;
};

class GoogleAuthStore {
 public:
  // Reads file; a missing or unreadable file is an empty store.
  explicit GoogleAuthStore(std::filesystem::path file);

  // The linked addresses, in byte order.
  std::vector<std::string> Emails();
  std::optional<StoredAccount> Find(const std::string& email);
  // Links account.Email to its token, replacing an earlier link; saved.
  void Put(const StoredAccount& account);
  // Replaces the token of a linked address; saved. False when not linked.
  bool UpdateToken(const std::string& email, const OAuthToken& token);
  // Unlinks email (an unknown address changes nothing); saved. The token is
  // not revoked at Google.
  void Remove(const std::string& email);

 private:
  void load();
  Error save();  // Callers hold mu_.

  std::mutex mu_;  // Guards accounts_ and every save.
  std::filesystem::path file_;
  std::map<std::string, StoredAccount> accounts_;
};

// The process-wide store, created on first use in the application-data
// folder (made with mode 0755 when missing).
GoogleAuthStore& getAuthStore();

// Forgets the process-wide store, so the next use reads the application-data
// folder afresh: for tests that change it.
void ResetAuthStoreForTesting();

}  // namespace brightwren::api
