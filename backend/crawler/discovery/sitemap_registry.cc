#include "backend/crawler/discovery/sitemap_registry.h"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_set>

#include "backend/crawler/url/url.h"

namespace brightwren::discovery {
namespace {

struct Registry {
  std::shared_mutex mu;  // Guards urls.
  std::unordered_set<std::string> urls;
};

Registry& registry() {
  static Registry* const r = new Registry();  // Lives as long as the process.
  return *r;
}

}  // namespace

void RegisterSitemapURL(std::string_view url) {
  std::string u = url::Normalize(url);
  if (u.empty()) return;
  Registry& r = registry();
  std::scoped_lock lock(r.mu);
  r.urls.insert(std::move(u));
}

bool IsInSitemap(std::string_view url) {
  std::string u = url::Normalize(url);
  if (u.empty()) return false;
  Registry& r = registry();
  std::shared_lock lock(r.mu);
  return r.urls.contains(u);
}

void ResetSitemapRegistry() {
  Registry& r = registry();
  std::unordered_set<std::string> old;
  {
    std::scoped_lock lock(r.mu);
    old.swap(r.urls);
  }
  // The old set is freed here, outside the lock.
}

}  // namespace brightwren::discovery
