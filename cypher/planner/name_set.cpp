/*
 * A set of variable names kept in a hash table. A default-constructed set draws its own hash seed
 * from a per-thread counter, so two sets with the same names may iterate in different orders.
 */
#include "cypher/planner/name_set.h"

#include "core/str_hash.h"

namespace cypher::planner {

namespace {

uint64_t fresh_seed() {
  thread_local uint64_t counter = core::process_hash_seed() ^ reinterpret_cast<uintptr_t>(&counter);
  uint64_t x = counter += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

size_t NameSet::Hash::operator()(std::string_view name) const { return core::seeded_str_hash(name, seed); }

NameSet::NameSet() : names_(0, Hash{fresh_seed()}) {}

// True when the name was there already, the reverse of the flag the table gives.
bool NameSet::insert(std::string name) { return !names_.insert(std::move(name)).second; }

bool NameSet::contains(std::string_view name) const { return names_.find(name) != names_.end(); }

bool NameSet::is_subset(const NameSet& other) const {
  if (size() > other.size()) return false;
  for (const std::string& name : names_)
    if (!other.contains(name)) return false;
  return true;
}

}  // namespace cypher::planner
