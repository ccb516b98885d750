#pragma once

// The records of the graph store's tables. The tables key them by id; a
// node record returned by the store is borrowed and valid until the next
// change of the store, a relationship's is made from the table's record.

#include <cstdint>
#include <utility>
#include <variant>

#include <boost/container/small_vector.hpp>

#include "core/graph/compact_props.h"
#include "core/ids.h"
#include "core/util/assert.h"

namespace core::graph {

// Label ids in the order they were added; two fit inside the record.
using LabelIds = boost::container::small_vector<uint32_t, 2>;

struct NodeRecord {
  NodeId id;
  LabelIds labels;
  CompactProps properties;

  [[nodiscard]] bool has_label(uint32_t label) const;
  friend bool operator==(const NodeRecord&, const NodeRecord&) = default;
};

// A relationship that has, or once had, properties.
struct EdgeRecord {
  EdgeId id;
  NodeId source;
  NodeId target;
  uint32_t edge_type = 0;
  CompactProps properties;

  friend bool operator==(const EdgeRecord&, const EdgeRecord&) = default;
};

// How the relationship table keeps an EdgeRecord: the id is the table key,
// and the end-node ids, below 2^32 like every id of the store, take 32 bits
// each (28 bytes instead of 48). Readers get an EdgeRecord made from it.
struct PackedEdgeRecord {
  uint32_t source32 = 0;
  uint32_t target32 = 0;
  uint32_t edge_type = 0;
  CompactProps properties;

  PackedEdgeRecord() = default;
  // The end-node ids must be below 2^32 (the store and the file reader
  // refuse larger ones before a record is made).
  explicit PackedEdgeRecord(EdgeRecord r)
      : source32(narrow(r.source)),
        target32(narrow(r.target)),
        edge_type(r.edge_type),
        properties(std::move(r.properties)) {}

  [[nodiscard]] NodeId source() const { return NodeId{source32}; }
  [[nodiscard]] NodeId target() const { return NodeId{target32}; }
  [[nodiscard]] EdgeRecord unpack(EdgeId id) const { return {id, source(), target(), edge_type, properties}; }

  friend bool operator==(const PackedEdgeRecord&, const PackedEdgeRecord&) = default;

 private:
  static uint32_t narrow(NodeId id) {
    VERIFY(id.value <= UINT32_MAX);
    return static_cast<uint32_t>(id.value);
  }
};

static_assert(sizeof(PackedEdgeRecord) == 28);

// A relationship that never had properties: no property buffer, and its id is
// the table key.
struct BareEdgeRecord {
  NodeId source;
  NodeId target;
  uint32_t edge_type = 0;

  friend bool operator==(const BareEdgeRecord&, const BareEdgeRecord&) = default;
};

// A record either borrowed from a table or owned (made on the fly, or copied
// by a reader that cannot keep a borrow).
template <typename Record>
class RecordRef {
 public:
  [[nodiscard]] static RecordRef borrowed(const Record& r) { return RecordRef(&r); }
  [[nodiscard]] static RecordRef owned(Record r) { return RecordRef(std::move(r)); }

  [[nodiscard]] const Record& get() const {
    if (const Record* const* p = std::get_if<const Record*>(&v_)) return **p;
    return std::get<Record>(v_);
  }
  const Record& operator*() const { return get(); }
  const Record* operator->() const { return &get(); }
  [[nodiscard]] bool is_borrowed() const { return std::holds_alternative<const Record*>(v_); }
  // An owned copy (the record itself when already owned).
  [[nodiscard]] Record into_owned() && {
    if (is_borrowed()) return get();
    return std::move(std::get<Record>(v_));
  }

 private:
  explicit RecordRef(const Record* p) : v_(p) {}
  explicit RecordRef(Record r) : v_(std::move(r)) {}

  std::variant<const Record*, Record> v_;
};

using NodeRecordRef = RecordRef<NodeRecord>;
using EdgeRecordRef = RecordRef<EdgeRecord>;

inline bool NodeRecord::has_label(uint32_t label) const {
  for (uint32_t l : labels)
    if (l == label) return true;
  return false;
}

}  // namespace core::graph
