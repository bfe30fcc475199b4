#pragma once

// A readers-writer lock that lets a waiting writer in ahead of new readers.
// Readers poll the crawl database continuously while a crawl runs, and with
// the default reader preference a switch or clear could wait for ever.
// Because of the preference, a thread must never take it shared twice.
// Satisfies SharedMutex, so std::shared_lock and std::unique_lock work on it.

#include <pthread.h>

namespace brightwren::platform {

class WriterPriorityRWLock {
 public:
  WriterPriorityRWLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~WriterPriorityRWLock() { pthread_rwlock_destroy(&lock_); }
  WriterPriorityRWLock(const WriterPriorityRWLock&) = delete;
  WriterPriorityRWLock& operator=(const WriterPriorityRWLock&) = delete;

  void lock() { pthread_rwlock_wrlock(&lock_); }
  bool try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  bool try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

}  // namespace brightwren::platform
