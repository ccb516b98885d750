/*
 * Membership operations over one hash set of names; the subset test rules out a larger set by size
 * before probing name by name.
 */
#include "cypher/name_set.h"

namespace cypher {

bool NameSet::insert(std::string name) { return !names_.insert(std::move(name)).second; }

bool NameSet::contains(std::string_view name) const { return names_.find(name) != names_.end(); }

bool NameSet::is_subset(const NameSet& other) const {
  if (size() > other.size()) return false;
  for (const std::string& name : names_)
    if (!other.contains(name)) return false;
  return true;
}

}  // namespace cypher
