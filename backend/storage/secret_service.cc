#include "backend/storage/secret_service.h"

#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

namespace brightwren::storage {

namespace {

using namespace std::chrono_literals;

SecretSchema schemaFor(const SecretKey& key) {
  return SecretSchema{key.Schema,
                      SECRET_SCHEMA_NONE,
                      {{key.Attribute, SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
}

// Runs one libsecret call with a cancellable that fires after a few seconds,
// so a keyring waiting to be unlocked never holds the caller up.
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

}  // namespace

bool SecretServiceReachable() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return bus && bus[0] != '\0';
}

bool SecretServiceStore(const SecretKey& key, const std::string& label, const std::string& text) {
  if (!SecretServiceReachable()) return false;
  const SecretSchema schema = schemaFor(key);
  auto [ok, stored] = withDeadline([&](GCancellable* cancel, GError** error) {
    return secret_password_store_sync(&schema, SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(), cancel, error,
                                      key.Attribute, key.Value.c_str(), nullptr);
  });
  return ok && stored;
}

std::optional<std::string> SecretServiceLookup(const SecretKey& key) {
  if (!SecretServiceReachable()) return std::nullopt;
  const SecretSchema schema = schemaFor(key);
  auto [ok, found] = withDeadline([&](GCancellable* cancel, GError** error) {
    return secret_password_lookup_sync(&schema, cancel, error, key.Attribute, key.Value.c_str(), nullptr);
  });
  if (!ok || !found) return std::nullopt;
  std::string text(found);
  secret_password_free(found);
  return text;
}

void SecretServiceClear(const SecretKey& key) {
  if (!SecretServiceReachable()) return;
  const SecretSchema schema = schemaFor(key);
  withDeadline([&](GCancellable* cancel, GError** error) {
    return secret_password_clear_sync(&schema, cancel, error, key.Attribute, key.Value.c_str(), nullptr);
  });
}

}  // namespace brightwren::storage
