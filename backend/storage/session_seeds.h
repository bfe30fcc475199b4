#pragma once

// The URLs a list or sitemap crawl was started with, kept in the session's
// database (table session_seeds) as the crawl starts, so that a resume after
// any kind of end, a killed process included, finishes them.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "backend/error.h"

namespace brightwren::storage {

// Appends `urls`, in order, to the current database's seeds in one
// transaction.
Error AppendSessionSeeds(const std::vector<std::string>& urls);

// Hands every seed of the current database to `chunk`, in the order
// stored, `chunkSize` at a time, so a list of millions is never held whole;
// nothing for a database that has no seeds table. `chunk` runs with the
// database free (it may push to a frontier that spills) and may take the
// strings.
Error ForEachSessionSeedChunk(const std::function<void(std::vector<std::string>&)>& chunk,
                              int64_t chunkSize = 10000);

}  // namespace brightwren::storage
