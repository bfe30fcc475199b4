/*
 * Implements HashSet64 as 256 linear-probing tables that grow independently, and Deduplicator as a
 * lock around one such set. Each value is mixed once: h % 256 picks the shard, and the high 64
 * bits of h times capacity pick the first slot, so the two choices use different bits. Tables of
 * 64 KiB or more come from anonymous mmap on Unix and go back through munmap, while smaller ones
 * use calloc. URLs are split and hashed outside the lock, which is taken exclusively for inserts
 * and shared for Size.
 */
#include "backend/frontier/deduplicator.h"

#include <cstdlib>
#include <mutex>
#include <new>

#if defined(__unix__)
#include <sys/mman.h>
#endif

#include "backend/crawler/url/key.h"
#include "backend/text/text.h"

namespace brightwren::frontier {
namespace {

// Spreads FNV hashes, whose bits are weak for similar strings, over the
// whole word before they pick a shard and a slot.
uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

constexpr uint64_t kInitialCapacity = 16;
constexpr size_t kMapThreshold = 64 * 1024;  // Bytes from which tables are mapped directly.

// The slot of a mixed hash in a table of `capacity` slots: the high bits of
// the product, independent of the low bits that chose the shard.
__extension__ typedef unsigned __int128 Uint128;  // GCC and Clang both have it.

// Always below capacity; for example h = 2^63 with capacity 16 gives (2^67) >> 64 = 8.
uint64_t slotOf(uint64_t h, uint64_t capacity) { return static_cast<uint64_t>((static_cast<Uint128>(h) * capacity) >> 64); }

// Zeroed slots.
uint64_t* allocSlots(uint64_t n) {
  size_t bytes = n * sizeof(uint64_t);
#if defined(__unix__)
  if (bytes >= kMapThreshold) {
    // Anonymous mappings start zero-filled, like calloc below, so every slot starts free.
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<uint64_t*>(p);
  }
#endif
  void* p = std::calloc(n, sizeof(uint64_t));
  if (!p) throw std::bad_alloc();
  return static_cast<uint64_t*>(p);
}

void freeSlots(uint64_t* slots, uint64_t n) {
  if (!slots) return;
#if defined(__unix__)
  // The same size test as allocSlots, so a block goes back the way it came.
  if (n * sizeof(uint64_t) >= kMapThreshold) {
    munmap(slots, n * sizeof(uint64_t));
    return;
  }
#endif
  (void)n;
  std::free(slots);
}

}  // namespace

HashSet64::HashSet64() : shards(kShards) {}

HashSet64::~HashSet64() {
  for (Shard& shard : shards) freeSlots(shard.slots, shard.capacity);
}

bool HashSet64::Insert(uint64_t value) {
  // Zero cannot live in a table, where it marks a free slot.
  if (value == 0) {
    if (hasZero) return false;
    hasZero = true;
    ++size;
    return true;
  }
  uint64_t h = mix(value);
  Shard& shard = shards[h % kShards];
  // Grows before probing when one more value would pass 85%. With capacity 16, inserting with 13
  // used gives 280 > 272 and grows, while 12 used gives 260 and does not. An empty shard (capacity
  // 0) always grows to 16 here.
  if ((shard.used + 1) * 20 > shard.capacity * 17) grow(shard);  // Over 85% full.
  // The probe wraps at the end of the table. It always finds a value or a free slot, because a
  // table is never full.
  for (uint64_t i = slotOf(h, shard.capacity);; i = (i + 1 == shard.capacity) ? 0 : i + 1) {
    uint64_t& slot = shard.slots[i];
    if (slot == value) return false;
    if (slot == 0) {
      slot = value;
      ++shard.used;
      ++size;
      return true;
    }
  }
}

bool HashSet64::Contains(uint64_t value) const {
  if (value == 0) return hasZero;
  uint64_t h = mix(value);
  const Shard& shard = shards[h % kShards];
  // A shard that never grew has no table.
  if (shard.capacity == 0) return false;
  for (uint64_t i = slotOf(h, shard.capacity);; i = (i + 1 == shard.capacity) ? 0 : i + 1) {
    uint64_t slot = shard.slots[i];
    if (slot == value) return true;
    // Nothing is ever removed, so a free slot ends every probe chain for this value.
    if (slot == 0) return false;
  }
}

int64_t HashSet64::MemoryBytes() const {
  int64_t bytes = 0;
  for (const Shard& shard : shards) bytes += static_cast<int64_t>(shard.capacity * sizeof(uint64_t));
  return bytes;
}

void HashSet64::grow(Shard& shard) {
  // Grows by a quarter, rounded up to a multiple of 8: 16 becomes (16+4+7)/8*8 = 24, then 24
  // becomes 32.
  uint64_t capacity = shard.capacity == 0 ? kInitialCapacity : (shard.capacity + shard.capacity / 4 + 7) / 8 * 8;
  uint64_t* slots = allocSlots(capacity);
  for (uint64_t i = 0; i < shard.capacity; ++i) {
    uint64_t value = shard.slots[i];
    if (value == 0) continue;
    // The values are already distinct, so each one only needs a free slot in the new table.
    uint64_t j = slotOf(mix(value), capacity);
    while (slots[j] != 0) j = (j + 1 == capacity) ? 0 : j + 1;
    slots[j] = value;
  }
  freeSlots(shard.slots, shard.capacity);
  shard.slots = slots;
  shard.capacity = capacity;
}

bool Deduplicator::MarkOrSeen(std::string_view url, bool ignoreQuery) {
  url::URLParts parts;
  // A URL that does not split is neither admitted nor recorded.
  if (url::SplitURL(text::TrimSpace(url), parts)) return false;
  return MarkHashOrSeen(url::NormalizedHash(parts, ignoreQuery));
}

bool Deduplicator::MarkHashOrSeen(uint64_t hash) {
  std::unique_lock lock(mu);
  return visited.Insert(hash);
}

void Deduplicator::MarkHashesOrSeen(std::span<const uint64_t> hashes, std::vector<char>& fresh) {
  // Sized before the lock is taken. A hash repeated within one batch is fresh only at its first
  // position.
  fresh.resize(hashes.size());
  std::unique_lock lock(mu);
  for (size_t i = 0; i < hashes.size(); ++i) fresh[i] = visited.Insert(hashes[i]);
}

int64_t Deduplicator::Size() const {
  // Shared, so readers of Size do not block one another.
  std::shared_lock lock(mu);
  return visited.Size();
}

}  // namespace brightwren::frontier
