#include "backend/storage/summaries.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "backend/storage/schema.h"

namespace brightwren::storage {

namespace {

// Both read a covering index in group order (AddSummarySourceIndexes): one
// pass, no sort and no row lookups.
constexpr std::string_view kImageSummary = R"sql(
INSERT OR REPLACE INTO image_summary
  (image_url, alt_text, status_code, content_type, size_bytes, inlinks, unique_inlinks)
SELECT image_url,
       COALESCE(MAX(alt_text), ''),
       COALESCE(MAX(status_code), 0),
       COALESCE(MAX(content_type), ''),
       COALESCE(MAX(size_bytes), 0),
       COUNT(page_url),
       COUNT(DISTINCT page_url)
FROM images INDEXED BY idx_images_summary
GROUP BY image_url)sql";

// External targets are never fetched here, so every row gets status 0.
// MAX(link_type) is "nofollow" when any reference is nofollow.
constexpr std::string_view kExternalSummary = R"sql(
INSERT OR REPLACE INTO external_summary
  (target_url, anchor_text, status_code, inlinks, unique_inlinks, link_type)
SELECT target_url,
       COALESCE(MAX(anchor_text), ''),
       0,
       COUNT(*),
       COUNT(DISTINCT source_url),
       MAX(link_type)
FROM links INDEXED BY idx_links_external_summary
WHERE link_type IN ('external', 'nofollow')
GROUP BY target_url)sql";

// The process-wide rebuild-running flag.
struct RebuildState {
  std::mutex mu;  // Guards the three fields below.
  std::condition_variable finished;
  bool running = false;
  int64_t started = 0;
};

RebuildState& state() {
  static RebuildState* s = new RebuildState;  // Never destroyed: a rebuild may outlive main.
  return *s;
}

void rebuildInBackground(const std::string& path) {
  // The trigger ran under the shared database lock; by now that caller may
  // have let go and the process may have switched files.
  if (Result<std::shared_ptr<Database>> db = GetDB(); db.ok() && (*db)->path() == path)
    MaterializeResourceSummaries(db->get()).Ignore();
  RebuildState& s = state();
  {
    std::scoped_lock lock(s.mu);
    s.running = false;
  }
  s.finished.notify_all();
}

}  // namespace

Error MaterializeResourceSummaries(Database* db) {
  if (db == nullptr) return {};
  Result<Database::Lease> conn = db->Acquire();
  if (!conn.ok()) return conn.error();
  Transaction tx(**conn);
  if (Error err = tx.Begin(/*immediate=*/true)) return err;
  // A file from an earlier build, or one whose indexes are built when its
  // crawl ends, gets them here.
  if (Error err = AddSummarySourceIndexes(**conn)) return err;
  (*conn)->Exec("DELETE FROM image_summary").Ignore();
  if (Error err = (*conn)->Exec(kImageSummary)) return err;  // The transaction rolls back.
  (*conn)->Exec("DELETE FROM external_summary").Ignore();
  if (Error err = (*conn)->Exec(kExternalSummary)) return err;
  (*conn)->Exec("DELETE FROM issue_totals").Ignore();  // The image counts read the summary.
  return tx.Commit();
}

void checkAndTriggerMaterialization(Database* db) {
  if (db == nullptr) return;
  RebuildState& s = state();
  {
    std::scoped_lock lock(s.mu);
    if (s.running) return;
    s.running = true;
    ++s.started;
  }
  try {
    std::thread(rebuildInBackground, db->path()).detach();
  } catch (const std::system_error&) {
    // No thread to be had: leave the summaries for the next trigger.
    std::scoped_lock lock(s.mu);
    s.running = false;
  }
}

bool WaitForBackgroundRebuild(std::chrono::milliseconds timeout) {
  RebuildState& s = state();
  std::unique_lock lock(s.mu);
  return s.finished.wait_for(lock, timeout, [&] { return !s.running; });
}

int64_t BackgroundRebuildsStarted() {
  RebuildState& s = state();
  std::scoped_lock lock(s.mu);
  return s.started;
}

}  // namespace brightwren::storage
