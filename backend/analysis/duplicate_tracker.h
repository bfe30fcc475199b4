#pragma once

// Titles and first headings seen so far in a crawl, so that a page can be
// told, as it arrives, whether another page already owns its text.

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace brightwren::analysis {

// The 64-bit FNV-1a hash of text's bytes; the empty text gives the offset
// basis.
uint64_t hashKey(std::string_view text);

// text without surrounding Unicode white space, lower-cased (ASCII and the
// Latin, Greek, Cyrillic and Armenian capitals), as the tracker compares it.
std::string NormalizeDuplicateText(std::string_view text);

// The page that owns a text: the shallowest page that carried it, ties going
// to the URL that sorts first byte by byte.
struct duplicateEntry {
  std::string canonicalURL;
  int64_t depth = 0;
};

// Owners and counts of normalised titles and first h1 texts, by hash key only
// (two texts with equal keys count as equal). Thread-safe: every crawl
// worker records and queries the same instance.
class DuplicateTracker {
 public:
  // Counts each non-empty text once more and makes this page its owner when
  // it is shallower than the owner (or as deep with a smaller URL).
  void Record(std::string_view title, std::string_view h1, std::string_view pageURL, int64_t depth);

  // True when at least two pages recorded the text and pageURL is not its
  // owner. An empty text is never a duplicate.
  bool IsDuplicateTitle(std::string_view title, std::string_view pageURL) const;
  bool IsDuplicateH1(std::string_view h1, std::string_view pageURL) const;

  // Forgets everything recorded.
  void Reset();

 private:
  using Owners = std::unordered_map<uint64_t, duplicateEntry>;
  using Counts = std::unordered_map<uint64_t, int64_t>;

  static void recordLocked(Owners& owners, Counts& counts, uint64_t key, std::string_view pageURL, int64_t depth);
  static bool isDuplicateLocked(const Owners& owners, const Counts& counts, uint64_t key, std::string_view pageURL);

  mutable std::shared_mutex mu;  // Guards the four maps below.
  Owners titleOwners_;
  Counts titleCounts_;
  Owners h1Owners_;
  Counts h1Counts_;
};

// The process-wide tracker of the crawl engine; reset it when a crawl
// starts, resumes or is cleared.
DuplicateTracker& GlobalDuplicateTracker();

}  // namespace brightwren::analysis
