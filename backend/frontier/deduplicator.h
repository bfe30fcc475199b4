#pragma once

// The admission set of a crawl: the 64-bit hashes of the normalised form of
// every URL ever admitted. Only hashes are kept, 8 bytes a URL plus the
// slack of an open-addressing table, so a crawl of millions of URLs keeps a
// small set; two URLs whose hashes collide count as one.

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <vector>

namespace brightwren::frontier {

// A set of 64-bit values in open-addressing tables (linear probing, at most
// three quarters full). The values are spread over 256 shards that grow one
// at a time, so growing never holds two copies of the whole set. Not
// thread-safe.
class HashSet64 {
 public:
  HashSet64();
  // True when the value was absent and has been added.
  bool Insert(uint64_t value);
  bool Contains(uint64_t value) const;
  int64_t Size() const { return size; }
  // Bytes held by the tables.
  int64_t MemoryBytes() const;

 private:
  static constexpr int kShardBits = 8;
  struct Shard {
    std::unique_ptr<uint64_t[]> slots;  // 0 marks a free slot.
    uint64_t mask = 0;                   // Capacity - 1; capacity is a power of two.
    uint64_t used = 0;
  };
  void grow(Shard& shard);

  std::vector<Shard> shards;
  bool hasZero = false;  // The value 0 is kept apart: it marks free slots.
  int64_t size = 0;
};

// Thread-safe.
class Deduplicator {
 public:
  // True when the URL was not yet in the set and has now been added; false
  // when it was there already or does not normalise.
  bool MarkOrSeen(std::string_view url, bool ignoreQuery);
  // The same for a hash of a normalised URL.
  bool MarkHashOrSeen(uint64_t hash);
  // MarkHashOrSeen for each hash under one acquisition of the lock; fresh[i]
  // tells whether hashes[i] was added.
  void MarkHashesOrSeen(std::span<const uint64_t> hashes, std::vector<char>& fresh);
  int64_t Size() const;
  int64_t MemoryBytes() const;

 private:
  mutable std::shared_mutex mu;  // Guards visited.
  HashSet64 visited;
};

}  // namespace brightwren::frontier
