#pragma once

// The identifier of the catalogued crawl session the current database
// belongs to; empty when none.

#include <string>

namespace brightwren::orchestrator {

void SetActiveSessionID(std::string id);
std::string GetActiveSessionID();

}  // namespace brightwren::orchestrator
