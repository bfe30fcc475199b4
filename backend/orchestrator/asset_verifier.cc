/*
 * Runs image checks: Submit drops repeats by 64-bit hash and queues each new URL. Workers pop
 * URLs, check each over HTTP and push records onto a result queue. One flusher thread gathers
 * those records into batches for the ResultWriter. CloseAndWait shuts down in that same order, so
 * the last batch is written before it returns. FillImageRowsFromCheckedOnes runs afterwards to
 * copy results onto rows added too late.
 */
#include "backend/orchestrator/asset_verifier.h"

#include "backend/crawler/http/fetcher.h"
#include "backend/storage/database.h"
#include "backend/storage/schema.h"
#include "backend/text/text.h"

namespace brightwren::orchestrator {

namespace {

constexpr int64_t kDefaultWorkers = 4;
constexpr int64_t kDefaultTimeoutSec = 8;

// Writes check results straight to the current database, in one
// transaction; statement failures are ignored.
void writeImageUpdates(const std::vector<storage::ImageUpdateRecord>& updates) {
  // A failed Begin or prepare drops the whole batch, and the error WithDB returns is ignored.
  storage::WithDB([&](storage::Database& db) -> Error {
    Result<storage::Database::Lease> conn = db.Acquire();
    if (!conn.ok()) return conn.error();
    storage::Transaction tx(**conn);
    if (Error err = tx.Begin(/*immediate=*/true)) return err;
    // The update statement depends on whether the database keys images by id, checked on the same
    // connection inside the transaction.
    Result<bool> imageIds = storage::HasImageIds(**conn);
    if (!imageIds.ok()) return imageIds.error();
    Result<storage::Statement> stmt = (*conn)->Prepare(storage::ImageCheckUpdateSQL(*imageIds));
    if (!stmt.ok()) return stmt.error();
    for (const storage::ImageUpdateRecord& r : updates) {
      // A failing row is ignored so the rest of the batch still commits.
      stmt->BindAll(r.StatusCode, r.ContentType, r.SizeBytes, r.ImageURL).Run().Ignore();
      // Reset lets the prepared statement be bound again for the next record.
      stmt->Reset();
    }
    return tx.Commit();
  }).Ignore();
}

}  // namespace

// A null writer becomes Through(nullptr), so write_ is always callable.
AssetVerifier::AssetVerifier(ResultWriter write, const project::CrawlConfig& config)
    : write_(write ? std::move(write) : Through(nullptr)),
      timeoutSec_(config.TimeoutSec > 0 ? config.TimeoutSec : kDefaultTimeoutSec),
      userAgent_(config.UserAgent) {}

AssetVerifier::~AssetVerifier() { CloseAndWait(); }

void AssetVerifier::Start(int64_t workers) {
  if (workers < 1) workers = kDefaultWorkers;
  // The flusher starts first: the result queue holds only 500 records, and workers block on a full
  // one until it is drained.
  flusher = std::thread([this] { batchFlusher(); });
  for (int64_t i = 0; i < workers; ++i) SafeGo(workersWg, [this] { worker(); });
}

void AssetVerifier::Submit(const std::vector<std::string>& urls) {
  std::scoped_lock lock(mu);
  if (stopped) return;
  for (const std::string& url : urls) {
    // Push may block here while holding mu until a worker frees a slot; CloseAndWait waits on mu
    // meanwhile and cannot close the queue under a blocked Submit.
    if (url.empty() || !seen.Insert(text::FNV1a64(url))) continue;
    queueChan.Push(url);
  }
}

void AssetVerifier::CloseAndWait() {
  {
    std::scoped_lock lock(mu);
    // A second call returns at once, so the destructor after an explicit close does nothing.
    if (stopped) return;
    stopped = true;
    queueChan.Close();
  }
  workersWg.Wait();
  // Closed only after every worker has returned, so no worker pushes a result into a closed queue
  // and loses it.
  resultChan.Close();
  if (flusher.joinable()) flusher.join();
}

AssetVerifier::ResultWriter AssetVerifier::Through(std::shared_ptr<storage::BatchWriter> writer) {
  // With no writer, each batch is written synchronously on the flusher thread.
  if (!writer) return [](std::vector<storage::ImageUpdateRecord> batch) { writeImageUpdates(batch); };
  return [writer = std::move(writer)](std::vector<storage::ImageUpdateRecord> batch) {
    writer->QueueImageUpdates(std::move(batch));
  };
}

void AssetVerifier::worker() {
  std::string url;
  // Pop is false only once the queue is closed and drained, so every queued URL is checked before
  // the worker exits.
  while (queueChan.Pop(&url)) {
    http::AssetResult checked = http::CheckAsset(url, timeoutSec_, userAgent_);
    resultChan.Push({std::move(url), checked.StatusCode, std::move(checked.ContentType), checked.SizeBytes});
  }
}

void AssetVerifier::batchFlusher() {
  std::vector<storage::ImageUpdateRecord> buffer;
  auto write = [&] {
    // exchange leaves the buffer empty for the next batch; an empty buffer is never handed over.
    if (!buffer.empty()) write_(std::exchange(buffer, {}));
  };
  auto nextTick = std::chrono::steady_clock::now() + kFlushInterval;
  for (;;) {
    storage::ImageUpdateRecord record;
    switch (resultChan.PopUntil(nextTick, &record)) {
      case BoundedQueue<storage::ImageUpdateRecord>::PopStatus::kItem:
        buffer.push_back(std::move(record));
        // Writing as soon as the buffer reaches kBatchSize keeps every batch at 100 records or
        // fewer.
        if (buffer.size() >= kBatchSize) write();
        continue;
      case BoundedQueue<storage::ImageUpdateRecord>::PopStatus::kTimedOut:
        write();
        nextTick += kFlushInterval;
        // A slow write can leave the next tick already in the past. For example, a 1.2 s write
        // after the tick at t leaves t+0.5 s behind. The tick then moves to now+0.5 s instead of
        // firing repeatedly.
        if (auto now = std::chrono::steady_clock::now(); nextTick <= now) nextTick = now + kFlushInterval;
        continue;
      case BoundedQueue<storage::ImageUpdateRecord>::PopStatus::kClosed:
        // kClosed comes only after the queue is drained, so this buffer holds the run's last
        // results.
        write();
        return;
    }
  }
}

Error FillImageRowsFromCheckedOnes() {
  return storage::WithDB([](storage::Database& db) -> Error {
    Result<storage::Database::Lease> conn = db.Acquire();
    if (!conn.ok()) return conn.error();
    Result<bool> imageIds = storage::HasImageIds(**conn);
    if (!imageIds.ok()) return imageIds.error();
    return (*conn)->Exec(storage::FillCheckedImagesSQL(*imageIds));
  });
}

}  // namespace brightwren::orchestrator
