#pragma once

// A session's secrets: the Basic-auth user and password, the custom headers
// (their values may be credentials) and a start URL that carries a user and
// password. They never go into the catalog; they are kept, keyed by session
// id, in the Secret Service when the desktop has one, else in a file only
// the user can read (<application-data>/secrets/<id>.json, mode 0600), and
// deleted with the session.

#include <optional>
#include <string>

#include "backend/error.h"

namespace brightwren::storage {

struct SessionSecrets {
  std::string BasicAuthUser;
  std::string BasicAuthPassword;
  std::string CustomHeaders;
  std::string StartURL;  // Only when it carries userinfo ("https://user:pass@host/").

  bool empty() const {
    return BasicAuthUser.empty() && BasicAuthPassword.empty() && CustomHeaders.empty() && StartURL.empty();
  }
};

// Keeps `secrets` for the session, replacing what was kept; an empty set
// deletes them.
Error SaveSessionSecrets(const std::string& sessionID, const SessionSecrets& secrets);

// The session's secrets; none when nothing is kept for it.
std::optional<SessionSecrets> LoadSessionSecrets(const std::string& sessionID);

// Forgets the session's secrets, wherever they are kept.
void DeleteSessionSecrets(const std::string& sessionID);

}  // namespace brightwren::storage
