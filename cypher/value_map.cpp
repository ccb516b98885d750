#include "cypher/value_map.h"

#include "core/str_hash.h"

namespace cypher {

namespace {

uint64_t splitmix64(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

NameHash::NameHash() {
  // Distinct per map and unpredictable from outside: the process's random
  // seed stirred with a per-thread counter.
  thread_local uint64_t counter = core::process_hash_seed() ^ reinterpret_cast<uintptr_t>(&counter);
  seed = splitmix64(counter++);
}

size_t NameHash::operator()(std::string_view name) const { return core::seeded_str_hash(name, seed); }

}  // namespace cypher
