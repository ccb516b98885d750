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

namespace core {
class Interner;
}

namespace cypher::planner {

// The ids of one node property index.
struct NodeIndexKey {
  uint32_t label_id = 0;
  uint32_t property_key_id = 0;
};

// What the catalog reads of a graph: the ids of its node property indexes
// and the one name table in which label and property key ids are both
// looked up. Read only, and only during index_catalog().
class IndexCatalogSource {
 public:
  virtual ~IndexCatalogSource() = default;
  // One entry per node property index, in any order.
  [[nodiscard]] virtual std::vector<NodeIndexKey> node_index_keys() const = 0;
  [[nodiscard]] virtual const core::Interner& interner() const = 0;
};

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

// A snapshot of the graph's node property indexes by name. An index whose
// label or property key id is not in the name table is left out.
[[nodiscard]] IndexCatalog index_catalog(const IndexCatalogSource& graph);

}  // namespace cypher::planner
