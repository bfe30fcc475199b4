#pragma once

// Collects crawl records from every worker and writes them to the current
// crawl database in one transaction per flush: when a buffer reaches its
// limit, on a timer, or when a reader asks for a flush.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "backend/error.h"
#include "backend/storage/records.h"

namespace brightwren::storage {

class Database;

// Shared by the crawl workers, the asset verifier and the services. Queueing
// never fails and never drops a record; flushing never returns an error
// (failures go to stderr as "[BATCH WRITER ...]" lines). A batch that cannot
// be written because the file refuses writes (a full disk, a read-only or
// broken file) goes back to the front of the buffers and the writer counts
// as failed: Failure() says why, the failure handler hears it once, and
// later flushes write nothing (the crawl that owns the writer stops).
class BatchWriter {
 public:
  BatchWriter(int batchLimit, std::chrono::milliseconds flushInterval);
  ~BatchWriter();
  BatchWriter(const BatchWriter&) = delete;
  BatchWriter& operator=(const BatchWriter&) = delete;

  void QueuePage(PageRecord page);
  void QueueLinks(std::vector<LinkRecord> links);
  void QueueRedirectHops(std::vector<RedirectHopRecord> hops);
  void QueueImages(std::vector<ImageRecord> images);
  void QueueImageUpdates(std::vector<ImageUpdateRecord> updates);
  void QueueHreflangs(std::vector<HreflangRecord> hreflangs);
  void QueueStructuredData(std::vector<StructuredDataRecord> blocks);

  // Writes everything buffered now. Flushes never interleave: each one
  // commits before the next takes its batch, so batches land in order.
  void Flush();

  // Stops the timer after a last flush. Queueing and Flush keep working.
  void Close();

  int batchLimit() const { return batchLimit_; }

  // The first write the database refused, or success.
  Error Failure() const;
  // Called once, on the flushing thread, when a write is first refused.
  void OnFailure(std::function<void(const Error&)> handler);

 private:
  struct Batch {
    std::vector<PageRecord> pages;
    std::vector<LinkRecord> links;
    std::vector<RedirectHopRecord> hops;
    std::vector<ImageRecord> images;
    std::vector<ImageUpdateRecord> imageUpdates;
    std::vector<HreflangRecord> hreflangs;
    std::vector<StructuredDataRecord> schemas;
    bool empty() const;
  };

  Batch freshBatch() const;
  enum class WriteStatus { kWritten, kBusy, kRefused, kGone };
  // One attempt at writing the batch in one transaction; on failure
  // nothing of it stays written and `err` says why.
  static WriteStatus write(Database& db, const Batch& batch, Error& err);
  // Puts a batch that could not be written back in front of what was
  // queued since.
  void restore(Batch batch);
  void fail(const Error& err);
  template <typename T>
  void queue(std::vector<T> Batch::*buffer, std::vector<T> records, int multiple);
  void run();

  const int batchLimit_;
  const std::chrono::milliseconds flushInterval_;

  std::mutex flushMu;  // Held for a whole flush, so flushes commit one at a time.

  std::mutex mu;  // Guards the seven buffers in `buffers_`.
  Batch buffers_;

  mutable std::mutex failureMu;  // Guards failure_ and onFailure_.
  Error failure_;
  std::function<void(const Error&)> onFailure_;

  std::mutex timerMu;  // Guards `shutdown_`.
  std::condition_variable shutdownCv_;
  bool shutdown_ = false;
  std::thread timer_;
};

// Starts a writer and makes it the process's current one; the flush hook of
// the result queries then flushes it. A limit of 0 or less becomes 100, an
// interval of 0 or less 500 ms.
std::shared_ptr<BatchWriter> StartBatchWriter(int batchLimit, std::chrono::milliseconds flushInterval);

// The current writer, or null before the first start.
std::shared_ptr<BatchWriter> CurrentBatchWriter();

}  // namespace brightwren::storage
