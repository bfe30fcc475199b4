#include "backend/storage/session_secrets.h"

#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "backend/json.h"
#include "backend/platform/app_dir.h"
#include "backend/storage/catalog.h"

namespace brightwren::storage {

namespace {

using namespace std::chrono_literals;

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

// --- The Secret Service, through libsecret ----------------------------------

const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "io.brightwren.CrawlSession",
      SECRET_SCHEMA_NONE,
      {{"session", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kSchema;
}

// Only a desktop session has a bus to ask; without one (a server, a test, a
// build machine) the file is the store, and nothing is tried that could
// start a bus or wait for one.
bool serviceReachable() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return bus && bus[0] != '\0';
}

// Runs one libsecret call with a cancellable that fires after a few seconds,
// so a keyring waiting to be unlocked never holds a crawl up.
template <typename F>
auto withDeadline(F&& call) {
  GCancellable* cancel = g_cancellable_new();
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread timer([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 5s, [&] { return done; })) g_cancellable_cancel(cancel);
  });
  GError* error = nullptr;
  auto result = call(cancel, &error);
  {
    std::scoped_lock lock(mu);
    done = true;
  }
  cv.notify_all();
  timer.join();
  g_object_unref(cancel);
  bool ok = error == nullptr;
  if (error) g_error_free(error);
  return std::make_pair(ok, result);
}

bool serviceStore(const std::string& id, const std::string& text) {
  if (!serviceReachable()) return false;
  std::string label = "Brightwren crawl " + id;
  auto [ok, stored] = withDeadline([&](GCancellable* cancel, GError** error) {
    return secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(), cancel,
                                      error, "session", id.c_str(), nullptr);
  });
  return ok && stored;
}

std::optional<std::string> serviceLookup(const std::string& id) {
  if (!serviceReachable()) return std::nullopt;
  auto [ok, found] = withDeadline([&](GCancellable* cancel, GError** error) {
    return secret_password_lookup_sync(schema(), cancel, error, "session", id.c_str(), nullptr);
  });
  if (!ok || !found) return std::nullopt;
  std::string text(found);
  secret_password_free(found);
  return text;
}

void serviceClear(const std::string& id) {
  if (!serviceReachable()) return;
  withDeadline([&](GCancellable* cancel, GError** error) {
    return secret_password_clear_sync(schema(), cancel, error, "session", id.c_str(), nullptr);
  });
}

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
