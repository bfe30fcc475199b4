#pragma once

// A small crawl in which every row shows one rule of the result filters and
// issue counts: a healthy page per fault, boundary values on both sides of
// each threshold, NULLs beside empty texts, external rows that would match if
// the internal condition were missing, and summary-worthy images and links.
// Paths name what each page shows ("/title-61", "/canon-loop-a").

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "backend/error.h"

namespace brightwren::testing {

inline constexpr std::string_view kSite = "https://s.test";

// Makes a new database file at `path` the current database and fills it.
Error OpenResultsFixture(const std::filesystem::path& path);

// The URL of a fixture path ("/ok" -> "https://s.test/ok").
std::string URL(std::string_view path);

// The path of a fixture URL; other URLs come back whole.
std::string PathOf(std::string_view url);

// Fixture paths in insertion (id) order, for building expected lists.
using Paths = std::vector<std::string>;

// Every internal page; every internal 2xx page.
Paths InternalPaths();
Paths Internal2xxPaths();

// `all` without `drop`, order kept.
Paths Without(const Paths& all, const Paths& drop);

// Paths joined by spaces, for comparing lists as one string.
std::string Join(const Paths& paths);

}  // namespace brightwren::testing
