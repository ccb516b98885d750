#pragma once

// String hashing. fixed_str_hash gives the same value in every process and on
// every run (the name maps of indexes, constraints and statistics rely on
// that); seeded_str_hash mixes in a key so that hash tables fed by client
// input can use a per-process random seed against collision flooding.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace core {

[[nodiscard]] uint64_t seeded_str_hash(std::string_view s, uint64_t seed);

[[nodiscard]] inline uint64_t fixed_str_hash(std::string_view s) { return seeded_str_hash(s, 0); }

// A random seed drawn once per process.
[[nodiscard]] uint64_t process_hash_seed();

// The fixed hash as a hasher for tables of names (indexes, constraints) that
// are looked up by view.
struct FixedStrHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return fixed_str_hash(s); }
};

// The seeded hash with the process's seed, for tables keyed by names that
// clients choose (database and alias names).
struct SeededStrHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return seeded_str_hash(s, process_hash_seed()); }
};

}  // namespace core
