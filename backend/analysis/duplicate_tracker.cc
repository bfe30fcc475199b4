/*
 * Keeps, per normalised title and first h1, how many pages carried the text and which page owns
 * it. Text is trimmed, lower-cased through a hand-written UTF-8 decoder and case table, and hashed
 * before the lock is taken. Record and Reset hold mu exclusively, while the duplicate queries hold
 * it shared. A page is a duplicate once the count reaches two and it is not the owner, so one
 * page's verdict can change as later pages arrive.
 */
#include "backend/analysis/duplicate_tracker.h"

#include <mutex>
#include <utility>

#include "backend/text/text.h"

namespace brightwren::analysis {

namespace {

// The simple lower-case mapping of the capitals of the alphabets most site
// titles are written in; every other code point maps to itself.
char32_t lowerRune(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 0x20;
  // Everything below 0xC0 stays, including the other ASCII characters and the Latin-1 symbols;
  // code points 0xDF to 0xFF fall through every later test and come back unchanged. For example,
  // 0xC9 becomes 0xE9.
  if (c < 0xC0) return c;
  if (c <= 0xDE) return c == 0xD7 ? c : c + 0x20;  // Latin-1, but the multiplication sign.
  if (c >= 0x100 && c <= 0x17F) {                   // Latin Extended-A: alternating pairs.
    if (c == 0x130) return 'i';
    if (c == 0x178) return 0xFF;
    // Example: 0x100 is even and in the first upper run, giving 0x101; 0x139 is odd and in the
    // second, giving 0x13A. Lower-case letters of either run fail the parity test and stay.
    bool evenUpper = (c <= 0x137) || (c >= 0x14A && c <= 0x177);
    bool oddUpper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (evenUpper && c % 2 == 0) return c + 1;
    if (oddUpper && c % 2 == 1) return c + 1;
    return c;
  }
  if (c == 0x386) return 0x3AC;  // Greek capitals with tonos, then the plain ones.
  if (c >= 0x388 && c <= 0x38A) return c + 0x25;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 0x3F;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;  // Cyrillic.
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F)) && c % 2 == 0)
    return c + 1;
  if (c == 0x4C0) return 0x4CF;
  if (c >= 0x4C1 && c <= 0x4CE && c % 2 == 1) return c + 1;
  if (c >= 0x531 && c <= 0x556) return c + 0x30;  // Armenian.
  return c;
}

// Decodes the well-formed UTF-8 sequence of two to four bytes at text[pos];
// returns its length, or 0 for an invalid byte.
size_t decodeRune(std::string_view text, size_t pos, char32_t& out) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  // Bytes 0x80-0xC1 (continuation bytes and overlong two-byte leads) get length 0; any lead from
  // 0xE0 up first gets 3, so the next check must reject leads above 0xF4.
  size_t len = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead <= 0xDF ? 2 : 0;
  if (len == 0 || lead > 0xF4 || pos + len > text.size()) return 0;
  // The mask keeps the lead's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for four. For
  // C3 89 this gives 3, then (3 << 6) | 0x09 = 0xC9.
  char32_t c = lead & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (byte(pos + i) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms below each length's minimum, values past 0x10FFFF and surrogates.
  if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  out = c;
  return len;
}

void appendRune(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

uint64_t hashKey(std::string_view text) { return text::FNV1a64(text); }

std::string NormalizeDuplicateText(std::string_view text) {
  text = text::TrimSpace(text);
  std::string out;
  out.reserve(text.size());
  // The output may be shorter than the input, since 0x130 maps to a one-byte 'i'.
  for (size_t pos = 0; pos < text.size();) {
    auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 0x20 : b);
      ++pos;
      continue;
    }
    char32_t c = 0;
    size_t len = decodeRune(text, pos, c);
    // Only the one byte is copied, so the bytes after it are decoded afresh.
    if (len == 0) {  // An invalid byte is kept as it is.
      out += static_cast<char>(b);
      ++pos;
      continue;
    }
    appendRune(out, lowerRune(c));
    pos += len;
  }
  return out;
}

void DuplicateTracker::Record(std::string_view title, std::string_view h1, std::string_view pageURL, int64_t depth) {
  std::string normTitle = NormalizeDuplicateText(title);
  std::string normH1 = NormalizeDuplicateText(h1);
  uint64_t titleKey = hashKey(normTitle), h1Key = hashKey(normH1);
  // Normalising and hashing happen before the lock, keeping the exclusive section to the map
  // updates.
  std::unique_lock lock(mu);
  if (!normTitle.empty()) recordLocked(titleOwners_, titleCounts_, titleKey, pageURL, depth);
  if (!normH1.empty()) recordLocked(h1Owners_, h1Counts_, h1Key, pageURL, depth);
}

bool DuplicateTracker::IsDuplicateTitle(std::string_view title, std::string_view pageURL) const {
  std::string norm = NormalizeDuplicateText(title);
  if (norm.empty()) return false;
  std::shared_lock lock(mu);
  return isDuplicateLocked(titleOwners_, titleCounts_, hashKey(norm), pageURL);
}

bool DuplicateTracker::IsDuplicateH1(std::string_view h1, std::string_view pageURL) const {
  std::string norm = NormalizeDuplicateText(h1);
  if (norm.empty()) return false;
  std::shared_lock lock(mu);
  return isDuplicateLocked(h1Owners_, h1Counts_, hashKey(norm), pageURL);
}

void DuplicateTracker::Reset() {
  Owners titleOwners, h1Owners;
  Counts titleCounts, h1Counts;
  {
    std::unique_lock lock(mu);
    titleOwners_.swap(titleOwners);
    titleCounts_.swap(titleCounts);
    h1Owners_.swap(h1Owners);
    h1Counts_.swap(h1Counts);
  }
  // The old maps are freed here, after the lock is released.
}

void DuplicateTracker::recordLocked(Owners& owners, Counts& counts, uint64_t key, std::string_view pageURL,
                                    int64_t depth) {
  auto [it, created] = owners.try_emplace(key);
  duplicateEntry& owner = it->second;
  // The created test is needed because try_emplace leaves a default entry with depth 0 and an
  // empty URL, which would otherwise beat any real page.
  if (created || depth < owner.depth || (depth == owner.depth && pageURL < owner.canonicalURL)) {
    owner.canonicalURL.assign(pageURL);
    owner.depth = depth;
  }
  // Counted on every call, even when the same URL records the same text again.
  ++counts[key];
}

bool DuplicateTracker::isDuplicateLocked(const Owners& owners, const Counts& counts, uint64_t key,
                                         std::string_view pageURL) {
  auto count = counts.find(key);
  if (count == counts.end() || count->second < 2) return false;
  auto owner = owners.find(key);
  if (owner == owners.end()) return false;
  return pageURL != owner->second.canonicalURL;
}

DuplicateTracker& GlobalDuplicateTracker() {
  static DuplicateTracker* tracker = new DuplicateTracker;  // Never destroyed: workers may outlive main's statics.
  return *tracker;
}

}  // namespace brightwren::analysis
