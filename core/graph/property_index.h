#pragma once

// Property indexes: for every indexable value (Bool, Int, Float, String) of
// one property key on the nodes of one label, or the relationships of one
// type, the ids that hold it, ordered by IndexKey. Type-only relationship
// indexes are catalog entries without entries of their own. The store keeps
// them exact on every change; they are never written to a file (only their
// definitions are).
//
// Threads: any number of readers, or one writer (the store's writer).

#include <cstdint>
#include <string>
#include <string_view>

#include <absl/container/btree_map.h>
#include <boost/container/small_vector.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include "core/graph/id_hash.h"
#include "core/graph/index_key.h"
#include "core/str_hash.h"

namespace core::graph {

// The ids under one key, in the order they were added; one fits inline.
using IdList = boost::container::small_vector<uint64_t, 1>;

// One end of an index range scan.
class RangeBound {
 public:
  enum class Kind : uint8_t { Included = 0, Excluded = 1, Unbounded = 2 };

  [[nodiscard]] static RangeBound included(IndexKey key) {
    return RangeBound(Kind::Included, std::move(key));
  }
  [[nodiscard]] static RangeBound excluded(IndexKey key) {
    return RangeBound(Kind::Excluded, std::move(key));
  }
  [[nodiscard]] static RangeBound unbounded() { return RangeBound(Kind::Unbounded, IndexKey(false)); }

  [[nodiscard]] Kind kind() const { return kind_; }
  // Meaningless for Unbounded.
  [[nodiscard]] const IndexKey& key() const { return key_; }

 private:
  RangeBound(Kind kind, IndexKey key) : kind_(kind), key_(std::move(key)) {}

  Kind kind_;
  IndexKey key_;
};

// The ordered entries of one property index: a B-tree, so that a range scan
// reads keys from a few contiguous nodes instead of chasing one pointer per
// key. Entries move when the tree changes.
class IndexEntries {
 public:
  using Map = absl::btree_map<IndexKey, IdList, IndexKeyLess>;

  // Appends the id under the key; a key equal to a stored one (Int 2 and
  // Float 2.0) shares the stored key.
  void add(IndexKey key, uint64_t id);
  // As add, for a key not below any stored key: filling an index in key
  // order then costs no search.
  void add_last(IndexKey key, uint64_t id);
  // Removes every occurrence of the id under the key, and the key once its
  // list is empty.
  void remove(const IndexKey& key, uint64_t id);
  // The ids under the key equal to `key`, or null.
  [[nodiscard]] const IdList* find(const IndexKey& key) const;
  // Calls fn(key, ids) for each key from `lower` to `upper`, in key order.
  // An inverted or empty range calls nothing.
  template <typename F>
  void for_range(const RangeBound& lower, const RangeBound& upper, F&& fn) const;

  [[nodiscard]] const Map& map() const { return map_; }
  // The number of ids over all keys.
  [[nodiscard]] uint64_t id_count() const { return id_count_; }

 private:
  Map map_;
  uint64_t id_count_ = 0;
};

struct NodeIndex {
  std::string name;
  uint32_t label = 0;
  uint32_t key = 0;
  IndexEntries entries;
};

struct EdgeIndex {
  std::string name;
  uint32_t property = 0;
  uint32_t rel_type = 0;
  IndexEntries entries;
};

// Index names hash with the fixed string hash and are looked up by view.
template <typename V>
using IndexNameMap = boost::unordered_flat_map<std::string, V, FixedStrHash, std::equal_to<>>;

// The node property indexes of a store, by (label, key) and by name.
class NodeIndexSet {
 public:
  [[nodiscard]] const NodeIndex* find(uint32_t label, uint32_t key) const;
  [[nodiscard]] NodeIndex* find(uint32_t label, uint32_t key);
  // The (label, key) of the named index, or none.
  [[nodiscard]] std::optional<IdPair> find_name(std::string_view name) const;
  [[nodiscard]] bool empty() const { return by_pair_.empty(); }
  [[nodiscard]] size_t size() const { return by_pair_.size(); }

  // Adds an empty index; the name and the pair must be free.
  NodeIndex& insert(std::string name, uint32_t label, uint32_t key);
  // Removes the named index; false when there is none.
  bool erase(std::string_view name);

  [[nodiscard]] const IdMap<IdPair, NodeIndex>& by_pair() const { return by_pair_; }
  [[nodiscard]] const IndexNameMap<IdPair>& by_name() const { return by_name_; }

 private:
  IdMap<IdPair, NodeIndex> by_pair_;
  IndexNameMap<IdPair> by_name_;
};

// The relationship property indexes and type-only indexes of a store.
class EdgeIndexSet {
 public:
  enum class Kind : uint32_t { Property = 0, TypeOnly = 1 };
  struct NameEntry {
    Kind kind = Kind::Property;
    uint32_t rel_type = 0;
    uint32_t key = 0;  // meaningful for Property only
  };

  [[nodiscard]] const EdgeIndex* find(uint32_t rel_type, uint32_t key) const;
  [[nodiscard]] EdgeIndex* find(uint32_t rel_type, uint32_t key);
  [[nodiscard]] bool has_type_only(uint32_t rel_type) const { return type_only_.contains(rel_type); }
  [[nodiscard]] std::optional<NameEntry> find_name(std::string_view name) const;
  // Whether any property index exists (type-only ones hold no entries).
  [[nodiscard]] bool has_property_indexes() const { return !by_pair_.empty(); }

  EdgeIndex& insert(std::string name, uint32_t rel_type, uint32_t key);
  void insert_type_only(std::string name, uint32_t rel_type);
  bool erase(std::string_view name);

  [[nodiscard]] const IdMap<IdPair, EdgeIndex>& by_pair() const { return by_pair_; }
  [[nodiscard]] const IdMap<uint32_t, std::string>& type_only() const { return type_only_; }
  [[nodiscard]] const IndexNameMap<NameEntry>& by_name() const { return by_name_; }

 private:
  IdMap<IdPair, EdgeIndex> by_pair_;
  IdMap<uint32_t, std::string> type_only_;
  IndexNameMap<NameEntry> by_name_;
};

template <typename F>
void IndexEntries::for_range(const RangeBound& lower, const RangeBound& upper, F&& fn) const {
  using K = RangeBound::Kind;
  if (lower.kind() != K::Unbounded && upper.kind() != K::Unbounded) {
    const auto c = IndexKey::cmp(lower.key(), upper.key());
    // An inverted range is empty; so is one key excluded at either end.
    if (c > 0 || (c == 0 && (lower.kind() == K::Excluded || upper.kind() == K::Excluded))) return;
  }
  auto it = lower.kind() == K::Unbounded  ? map_.begin()
            : lower.kind() == K::Included ? map_.lower_bound(lower.key())
                                          : map_.upper_bound(lower.key());
  const auto end = upper.kind() == K::Unbounded  ? map_.end()
                   : upper.kind() == K::Included ? map_.upper_bound(upper.key())
                                                 : map_.lower_bound(upper.key());
  for (; it != end; ++it) fn(it->first, it->second);
}

}  // namespace core::graph
