#pragma once

// The seam through which the batch writer lets readers see the records it
// still buffers. The writer registers a hook for the length of a run; queries
// that must include the pages just crawled call FlushPendingWrites() first.
// Storage itself never depends on the writer.

#include <functional>

namespace brightwren::storage {

// Writes everything buffered so far. It takes the database lock itself.
using FlushHook = std::function<void()>;

// Registers the hook, replacing any earlier one; an empty function removes it.
// Thread-safe.
void SetFlushHook(FlushHook hook);

// Runs the registered hook, if any, and returns when it has finished.
// REQUIRES: the calling thread does not hold the database lock (a flush takes
// it, and the lock prefers writers, so holding it here could deadlock).
void FlushPendingWrites();

}  // namespace brightwren::storage
