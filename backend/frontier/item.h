#pragma once

// One queued URL: the unit the frontier admits, spills to disk and hands to a
// crawl worker.

#include <cstdint>
#include <string>

#include "backend/json.h"

namespace brightwren::frontier {

// Priority is a service class, lower first: 0 for seeds, 1 for discovered
// links, 2 or 3 for pagination links. Values outside 0..3 are served as the
// nearest class but kept as given.
struct Item {
  std::string URL;       // Exactly as pushed, not the de-duplication form.
  int64_t Depth = 0;     // Link distance from the seeds.
  int64_t Priority = 0;

  bool operator==(const Item&) const = default;
};

void to_json(Json& j, const Item& item);
void from_json(const Json& j, Item& item);

}  // namespace brightwren::frontier
