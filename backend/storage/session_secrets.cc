#include "backend/storage/session_secrets.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "backend/json.h"
#include "backend/platform/app_dir.h"
#include "backend/storage/catalog.h"
#include "backend/storage/secret_service.h"

namespace brightwren::storage {

namespace {

Json toJson(const SessionSecrets& s) {
  Json j = Json::object();
  if (!s.BasicAuthUser.empty()) j["basicAuthUser"] = s.BasicAuthUser;
  if (!s.BasicAuthPassword.empty()) j["basicAuthPassword"] = s.BasicAuthPassword;
  if (!s.CustomHeaders.empty()) j["customHeaders"] = s.CustomHeaders;
  if (!s.StartURL.empty()) j["startUrl"] = s.StartURL;
  return j;
}

std::optional<SessionSecrets> fromText(const std::string& text) {
  Json j = Json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  SessionSecrets s;
  auto field = [&](const char* key, std::string& out) {
    if (auto it = j.find(key); it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  field("basicAuthUser", s.BasicAuthUser);
  field("basicAuthPassword", s.BasicAuthPassword);
  field("customHeaders", s.CustomHeaders);
  field("startUrl", s.StartURL);
  return s;
}

// Session ids name files: nothing but letters, digits, '_' and '-'.
bool safeID(const std::string& id) {
  return !id.empty() &&
         id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") == std::string::npos;
}

std::filesystem::path secretsDir() { return platform::AppDataDir() / "secrets"; }
std::filesystem::path secretsFile(const std::string& id) { return secretsDir() / (id + ".json"); }

storage::SecretKey secretKey(const std::string& id) { return {"io.brightwren.CrawlSession", "session", id}; }

bool serviceStore(const std::string& id, const std::string& text) {
  return SecretServiceStore(secretKey(id), "Brightwren crawl " + id, text);
}

std::optional<std::string> serviceLookup(const std::string& id) { return SecretServiceLookup(secretKey(id)); }

void serviceClear(const std::string& id) { SecretServiceClear(secretKey(id)); }

}  // namespace

Error SaveSessionSecrets(const std::string& sessionID, const SessionSecrets& secrets) {
  if (!safeID(sessionID)) return Errorf("failed keeping the session's secrets: \"{}\" is not a session id", sessionID);
  if (secrets.empty()) {
    DeleteSessionSecrets(sessionID);
    return {};
  }
  std::string text = toJson(secrets).dump(-1, ' ', false, Json::error_handler_t::replace);
  if (serviceStore(sessionID, text)) {
    std::error_code ec;
    std::filesystem::remove(secretsFile(sessionID), ec);
    return {};
  }
  std::filesystem::path dir = secretsDir();
  if (Error err = platform::EnsureDir(dir)) return Wrap(err, "failed keeping the session's secrets");
  ::chmod(dir.c_str(), 0700);
  if (Error err = AtomicWriteFile(secretsFile(sessionID).string(), text, 0600))
    return Wrap(err, "failed keeping the session's secrets");
  return {};
}

std::optional<SessionSecrets> LoadSessionSecrets(const std::string& sessionID) {
  if (!safeID(sessionID)) return std::nullopt;
  if (std::optional<std::string> text = serviceLookup(sessionID))
    if (std::optional<SessionSecrets> s = fromText(*text)) return s;
  std::ifstream in(secretsFile(sessionID), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return fromText(text.str());
}

void DeleteSessionSecrets(const std::string& sessionID) {
  if (!safeID(sessionID)) return;
  serviceClear(sessionID);
  std::error_code ec;
  std::filesystem::remove(secretsFile(sessionID), ec);
}

}  // namespace brightwren::storage
