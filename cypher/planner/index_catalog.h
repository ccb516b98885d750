#pragma once

// IndexCatalog: which (label, property) pairs had a node property index
// when the snapshot was taken. It holds names only, never index contents,
// and is not updated afterwards: an index created by a later statement is
// seen by the next snapshot. Relationship property indexes are not in it.
// Plans made outside the planning entry (optional branches, subqueries the
// evaluator plans while a query runs) use an empty catalog.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/graph/index_defs.h"

namespace core {
class Interner;
namespace graph {
class GraphAccess;
}
}  // namespace core

namespace cypher::planner {

class IndexCatalog {
 public:
  // An empty catalog.
  IndexCatalog();

  // Adds the pair; answers false when it was already present.
  bool insert(std::string label, std::string property);
  // Whether both names match one entry exactly (case-sensitive).
  [[nodiscard]] bool contains(std::string_view label, std::string_view property) const;

  [[nodiscard]] size_t size() const { return entries_.size(); }
  [[nodiscard]] bool empty() const { return entries_.empty(); }

 private:
  struct Entry {
    std::string label;
    std::string property;
  };
  struct EntryView {
    std::string_view label;
    std::string_view property;
  };
  struct Hash {
    using is_transparent = void;
    uint64_t seed;
    size_t operator()(const Entry& e) const { return (*this)(EntryView{e.label, e.property}); }
    size_t operator()(const EntryView& e) const;
  };
  struct Equal {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return a.label == b.label && a.property == b.property;
    }
  };
  std::unordered_set<Entry, Hash, Equal> entries_;
};

// A snapshot of the graph's node property indexes by name; the graph is
// only read. An index whose label or property key id is not in the name
// table is left out.
[[nodiscard]] IndexCatalog index_catalog(const core::graph::GraphAccess& graph);

// The same from index definitions and the name table their ids refer to
// (label and property key ids share it).
[[nodiscard]] IndexCatalog index_catalog(const core::graph::NodeIndexDefs& indexes,
                                         const core::Interner& names);

}  // namespace cypher::planner
