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

// A set of 64-bit values in open-addressing tables (linear probing). The
// values are spread over 256 shards that grow one at a time, by a quarter,
// once 85% full, so the tables stay 68% to 85% full (about 10 bytes a value)
// and growing never holds two copies of the whole set. Large tables are
// mapped from the system directly, so a table given up while growing goes
// back to it at once instead of lingering in the heap. Not thread-safe.
class HashSet64 {
 public:
  HashSet64();
  ~HashSet64();
  HashSet64(const HashSet64&) = delete;
  HashSet64& operator=(const HashSet64&) = delete;

  // True when the value was absent and has been added.
  bool Insert(uint64_t value);
  bool Contains(uint64_t value) const;
  int64_t Size() const { return size; }
  // Bytes held by the tables.
  int64_t MemoryBytes() const;

 private:
  static constexpr int kShards = 256;
  struct Shard {
    uint64_t* slots = nullptr;  // 0 marks a free slot; owned (see allocSlots).
    uint64_t capacity = 0;
    uint64_t used = 0;
  };
  static void grow(Shard& shard);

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

 private:
  mutable std::shared_mutex mu;  // Guards visited.
  HashSet64 visited;
};

}  // namespace brightwren::frontier
