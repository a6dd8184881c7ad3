#pragma once
// The pieces the planner's small hash tables share (the identity keys of
// row restoration, and in the binding the key strings of restored
// documents and converted values): a fast hash of short byte strings or of
// one word, and linear probing over a power-of-two array of slots.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace velmora {

// Eight bytes at a time, each word mixed in by a multiply.
inline uint64_t hash_bytes(std::string_view bytes, uint64_t seed = 0) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ seed ^ bytes.size();
  size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t word = 0;
    std::memcpy(&word, bytes.data() + i, 8);
    h = (h ^ word) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
  }
  uint64_t tail = 0;
  if (i < bytes.size()) std::memcpy(&tail, bytes.data() + i, bytes.size() - i);
  h = (h ^ tail) * 0x94D049BB133111EBull;
  return h ^ (h >> 29);
}

// One word, such as an address, spread over the bits a mask keeps.
inline uint64_t hash_word(uint64_t word) {
  const uint64_t h = word * 0x9E3779B97F4A7C15ull;
  return h ^ (h >> 32);
}

// The number of slots, a power of two of at least 8, that keeps `count`
// keys at most two thirds full.
inline size_t slot_capacity(size_t count) {
  size_t capacity = 8;
  while (capacity * 2 < count * 3) capacity *= 2;
  return capacity;
}

// Linear probing from the hash's home slot: the first slot for which
// `stop(slot)` holds (an empty slot, or the one holding the key). The table
// must have an empty slot.
template <class Stop>
size_t probe(size_t capacity, uint64_t hash, Stop stop) {
  const size_t mask = capacity - 1;
  size_t i = static_cast<size_t>(hash) & mask;
  while (!stop(i)) i = (i + 1) & mask;
  return i;
}

}  // namespace velmora
