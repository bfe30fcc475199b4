#pragma once

// The two pre-aggregated tables behind the image and external-link views:
// `image_summary` (one row per distinct image URL) and `external_summary`
// (one row per distinct external or nofollow link target), each with its
// inlink counts. They are rebuilt whole, in one transaction.

#include <chrono>
#include <cstdint>

#include "backend/error.h"
#include "backend/storage/database.h"

namespace brightwren::storage {

// Rebuilds both summaries from `images` and `links` in one transaction; on
// failure both stay as they were. With no handle: success, nothing done.
// Runs on the handle it is given and takes no database lock of its own.
Error MaterializeResourceSummaries(Database* db);

// Starts a background rebuild of the summaries of `db`'s file unless one is
// already running in this process, and returns without waiting. The task
// reaches the file through the current database once the caller has let go
// of the lock; when another file has become current meanwhile it does
// nothing. Its result is not reported. Safe to call under the shared lock.
void checkAndTriggerMaterialization(Database* db);

// For tests and shutdown: waits until no background rebuild runs, at most
// `timeout`; true when none runs.
bool WaitForBackgroundRebuild(std::chrono::milliseconds timeout);

// How many background rebuilds this process has started.
int64_t BackgroundRebuildsStarted();

}  // namespace brightwren::storage
