#pragma once

// Checking what the user typed before a crawl starts: URLs, URL lists and
// the crawl settings given by file and by --set. Each failure is one line
// that names the bad input.

#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "backend/error.h"
#include "backend/project/config.h"

namespace brightwren::cli {

// An error unless `text` is an absolute http or https URL with a host (and,
// if given, a numeric port up to 65535); whitespace around it is ignored.
Error CheckCrawlURL(const std::string& text);

// A list line longer than this is refused, and so is a list of more URLs.
inline constexpr size_t kMaxListLineBytes = 64 * 1024;
inline constexpr size_t kMaxListURLs = 5'000'000;

// The URLs of a list, one a line; blank lines and lines starting with "#"
// are skipped. Every URL is checked; `source` names the list in errors.
Result<std::vector<std::string>> ReadURLList(std::istream& in, const std::string& source);
// The same from a file, or from standard input when `path` is "-".
Result<std::vector<std::string>> ReadURLListFile(const std::string& path);

// A configuration file larger than this is refused: settings take a few
// kilobytes.
inline constexpr size_t kMaxConfigBytes = 1024 * 1024;

struct SettingsInput {
  std::optional<std::string> ConfigFile;  // A JSON object of settings by their JSON keys.
  std::vector<std::string> Sets;          // "key=value", applied in order after the file.
  std::optional<int64_t> MaxPages;
  std::optional<int64_t> MaxDepth;
};

// `base` with the file, then each --set, then the limits applied. Unknown
// keys and values of the wrong type are errors that name them. A --set value
// is taken verbatim for a text setting and read as JSON for the others.
Result<project::CrawlConfig> ApplySettings(project::CrawlConfig base, const SettingsInput& input);

}  // namespace brightwren::cli
