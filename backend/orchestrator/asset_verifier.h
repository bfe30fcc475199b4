#pragma once

// Image checks in the background of a crawl run: each distinct image URL is
// checked once (status, media type, size) by a few workers, and the results
// are written onto the run's image rows in batches.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/error.h"
#include "backend/frontier/deduplicator.h"
#include "backend/orchestrator/bounded_queue.h"
#include "backend/orchestrator/worker_pool.h"
#include "backend/project/config.h"
#include "backend/storage/batch_writer.h"
#include "backend/storage/records.h"

namespace brightwren::orchestrator {

class AssetVerifier {
 public:
  static constexpr size_t kQueueCapacity = 10000;
  static constexpr size_t kResultCapacity = 500;
  static constexpr size_t kBatchSize = 100;
  static constexpr std::chrono::milliseconds kFlushInterval{500};

  // Where batches of results go; by default straight to the current
  // database.
  using ResultWriter = std::function<void(std::vector<storage::ImageUpdateRecord>)>;

  // Checks with config's time-out (8 s when 0 or less) and user agent.
  explicit AssetVerifier(ResultWriter write = {}, const project::CrawlConfig& config = {});
  // Closes the verifier when the run did not.
  ~AssetVerifier();
  AssetVerifier(const AssetVerifier&) = delete;
  AssetVerifier& operator=(const AssetVerifier&) = delete;

  // Starts the batch flusher and `workers` check workers (4 when below 1).
  void Start(int64_t workers);

  // Queues the URLs not seen before in this run, in order; waits while the
  // queue is full. Does nothing once the verifier is closing. URLs are
  // remembered by a 64-bit hash: two whose hashes collide count as one.
  void Submit(const std::vector<std::string>& urls);

  // Stops accepting URLs, lets the queued checks finish and returns when the
  // last result has been handed to the batch writer (or written directly
  // when there is none).
  void CloseAndWait();

  // Results queued on `writer`, or written straight to the current database
  // when it is null.
  static ResultWriter Through(std::shared_ptr<storage::BatchWriter> writer);

 private:
  void worker();
  void batchFlusher();

  const ResultWriter write_;
  const int64_t timeoutSec_;
  const std::string userAgent_;
  std::mutex mu;  // Guards seen and stopped, and serialises Submit with the close.
  BoundedQueue<std::string> queueChan{kQueueCapacity};
  frontier::HashSet64 seen;  // 64-bit hashes of the URLs queued: about 10 bytes a URL.
  BoundedQueue<storage::ImageUpdateRecord> resultChan{kResultCapacity};
  bool stopped = false;
  CompletionGroup workersWg;
  std::thread flusher;
};

// Gives every unchecked image row the result already stored on a checked row
// of the same image URL. A result is written onto the rows present when it
// arrives; rows that pages added later, and the last results of a run, are
// filled in here once the verifier has closed and the writer has flushed.
Error FillImageRowsFromCheckedOnes();

}  // namespace brightwren::orchestrator
