/*
 * Keeps the active session id in one process-wide string; every set and get copies it under a
 * mutex.
 */
#include "backend/orchestrator/active_session.h"

#include <mutex>

namespace brightwren::orchestrator {

namespace {

std::mutex mu;  // Guards activeID.
std::string activeID;

}  // namespace

void SetActiveSessionID(std::string id) {
  std::scoped_lock lock(mu);
  activeID = std::move(id);
}

std::string GetActiveSessionID() {
  std::scoped_lock lock(mu);
  return activeID;
}

}  // namespace brightwren::orchestrator
