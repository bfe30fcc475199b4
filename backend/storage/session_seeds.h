#pragma once

// The URLs a list or sitemap crawl was started with, kept in the session's
// database (table session_seeds) as the crawl starts, so that a resume after
// any kind of end, a killed process included, finishes them.

#include <string>
#include <vector>

#include "backend/error.h"

namespace brightwren::storage {

// Appends `urls`, in order, to the current database's seeds in one
// transaction.
Error AppendSessionSeeds(const std::vector<std::string>& urls);

// Every seed of the current database, in the order stored; none for a
// database that has no seeds table.
Result<std::vector<std::string>> ReadSessionSeeds();

}  // namespace brightwren::storage
