#pragma once

// Checking what the user typed before a crawl starts: URLs, URL lists and
// the crawl settings given by file and by --set. Each failure is one line
// that names the bad input.

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "backend/error.h"
#include "backend/project/config.h"

namespace brightwren::cli {

// An error unless `text` is an absolute http or https URL with a host (and,
// if given, a numeric port up to 65535); whitespace around it is ignored.
Error CheckCrawlURL(const std::string& text);

// A list line longer than this is refused; a list is read up to this many
// URLs, with a warning when it holds more.
inline constexpr size_t kMaxListLineBytes = 64 * 1024;
inline constexpr size_t kMaxListURLs = 5'000'000;

// The URLs of a list, one a line, read as they are asked for: a list of any
// length (standard input that never ends, a device) is never held, only the
// line being read. Blank lines and lines starting with "#" are skipped;
// every URL is checked, and the first bad line ends the list in an error
// that names it.
class URLListReader {
 public:
  // A file, or standard input when `path` is "-".
  static Result<std::unique_ptr<URLListReader>> Open(const std::string& path);
  // Reads `fd` (closed at the end when `owned`); `source` names the list in
  // errors and warnings.
  URLListReader(int fd, bool owned, std::string source, size_t maxURLs = kMaxListURLs);
  ~URLListReader();
  URLListReader(const URLListReader&) = delete;
  URLListReader& operator=(const URLListReader&) = delete;

  // The next URL; none at the end of the list, after `maxURLs` URLs (with a
  // warning on standard error), or once `stop` fires while input is awaited.
  // A list that ends without a URL is an error.
  Result<std::optional<std::string>> Next(std::stop_token stop = {});

  // The URLs given so far.
  size_t count() const { return urls_; }

 private:
  // Fills the buffer; false at the end of input, on a read error or a stop.
  bool fill(std::stop_token stop);

  int fd_;
  bool owned_;
  std::string source_;
  size_t maxURLs_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
  int64_t lineNo_ = 0;
  size_t urls_ = 0;
  bool done_ = false;
  Error readError_;
};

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
