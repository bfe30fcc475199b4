#include "backend/frontier/deduplicator.h"

#include <mutex>

#include "backend/frontier/normalize.h"

namespace brightwren::frontier {
namespace {

// Spreads FNV hashes, whose low bits are weak for similar strings, over the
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

}  // namespace

HashSet64::HashSet64() : shards(1u << kShardBits) {}

bool HashSet64::Insert(uint64_t value) {
  if (value == 0) {
    if (hasZero) return false;
    hasZero = true;
    ++size;
    return true;
  }
  uint64_t h = mix(value);
  Shard& shard = shards[h >> (64 - kShardBits)];
  if (!shard.slots || (shard.used + 1) * 4 > (shard.mask + 1) * 3) grow(shard);
  for (uint64_t i = h & shard.mask;; i = (i + 1) & shard.mask) {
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
  const Shard& shard = shards[h >> (64 - kShardBits)];
  if (!shard.slots) return false;
  for (uint64_t i = h & shard.mask;; i = (i + 1) & shard.mask) {
    uint64_t slot = shard.slots[i];
    if (slot == value) return true;
    if (slot == 0) return false;
  }
}

int64_t HashSet64::MemoryBytes() const {
  int64_t bytes = 0;
  for (const Shard& shard : shards)
    if (shard.slots) bytes += static_cast<int64_t>((shard.mask + 1) * sizeof(uint64_t));
  return bytes;
}

void HashSet64::grow(Shard& shard) {
  uint64_t capacity = shard.slots ? (shard.mask + 1) * 2 : kInitialCapacity;
  std::unique_ptr<uint64_t[]> slots(new uint64_t[capacity]());
  uint64_t mask = capacity - 1;
  if (shard.slots) {
    for (uint64_t i = 0; i <= shard.mask; ++i) {
      uint64_t value = shard.slots[i];
      if (value == 0) continue;
      uint64_t j = mix(value) & mask;
      while (slots[j] != 0) j = (j + 1) & mask;
      slots[j] = value;
    }
  }
  shard.slots = std::move(slots);
  shard.mask = mask;
}

bool Deduplicator::MarkOrSeen(std::string_view url, bool ignoreQuery) {
  URLParts parts;
  if (SplitURL(TrimSpace(url), parts)) return false;
  return MarkHashOrSeen(NormalizedHash(parts, ignoreQuery));
}

bool Deduplicator::MarkHashOrSeen(uint64_t hash) {
  std::unique_lock lock(mu);
  return visited.Insert(hash);
}

void Deduplicator::MarkHashesOrSeen(std::span<const uint64_t> hashes, std::vector<char>& fresh) {
  fresh.resize(hashes.size());
  std::unique_lock lock(mu);
  for (size_t i = 0; i < hashes.size(); ++i) fresh[i] = visited.Insert(hashes[i]);
}

int64_t Deduplicator::Size() const {
  std::shared_lock lock(mu);
  return visited.Size();
}

int64_t Deduplicator::MemoryBytes() const {
  std::shared_lock lock(mu);
  return visited.MemoryBytes();
}

}  // namespace brightwren::frontier
