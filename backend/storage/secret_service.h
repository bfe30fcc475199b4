#pragma once

// The desktop's Secret Service, through libsecret: one text secret per key
// under a named schema. Every call gives up quietly when there is no session
// bus or the keyring does not answer within a few seconds, so callers keep
// the secret in a file only the user can read instead.

#include <optional>
#include <string>

namespace brightwren::storage {

// Where a secret lives: the schema's name ("io.brightwren.CrawlSession") and
// the one attribute that keys it ("session" = id).
struct SecretKey {
  const char* Schema;
  const char* Attribute;
  std::string Value;
};

// True when a session bus is announced; without one nothing is tried that
// could start a bus or wait for one.
bool SecretServiceReachable();

// Keeps text under key, replacing what was kept; false when the service is
// unreachable or refused.
bool SecretServiceStore(const SecretKey& key, const std::string& label, const std::string& text);

// The text kept under key; none when absent or unreachable.
std::optional<std::string> SecretServiceLookup(const SecretKey& key);

// Forgets the text kept under key.
void SecretServiceClear(const SecretKey& key);

}  // namespace brightwren::storage
