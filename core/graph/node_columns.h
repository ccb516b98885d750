#pragma once

// NodeNumberColumn: one property key's numbers over every node id of one
// committed state of a graph, side by side, so that a reader that ranks
// nodes by that key (ORDER BY ... LIMIT k) walks one array in id order
// instead of touching each node's property list. A column is immutable once
// built and shared by reference count; it says nothing about any later
// state of the graph.
//
// NodeTextColumn: one property key's texts over every node id, as a small
// code per node into a dictionary of the distinct texts, so that a reader
// that groups nodes by that key finds each node's group through an array
// indexed by its code instead of hashing its text.
//
// NodeTextHashes: one key's texts over every node id as a hash each, so
// that a filter on `key = text` passes over one array instead of each
// node's property list, and reads the list only where the hashes agree.
//
// NodeIdList: the nodes of one label as the graph lists them, kept so that
// scans of that label share one list instead of each building its own.
//
// The columns are built in parts of the node listing on the pool when the handle
// is shareable; the parts' answers are merged in part order, so a column is
// the same whatever the pool.
//
// NodeColumnSource: what a handle that can hand out such columns offers
// beside GraphAccess (a read transaction keeps the columns of its snapshot;
// see core/tx/node_column_cache.h). A caller reaches it with dynamic_cast
// and reads through GraphAccess where the handle has none.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/graph/compact_props.h"
#include "core/ids.h"

namespace core::graph {

class GraphAccess;

// How a stored scalar reads as a plain number: absent or null, a number
// (an integer within 2^53 of zero or a float that is not NaN, as the double
// of the same value), or anything else (NaN, larger integers, texts, lists).
// Plain numbers and nulls are totally ordered, so a heap of them picks what
// a stable sort keeps.
enum class PlainNumber : uint8_t { Absent, Number, Other };
[[nodiscard]] PlainNumber read_plain_number(const CompactProps::Scalar& scalar, double& out);

struct NodeNumberColumn {
  // Whether every node's value is absent, null or a plain number; when not,
  // `values` is empty and the column only records that fact.
  bool plain = true;
  // Whether some value is stored as an integer, and whether some is stored
  // as a float: a sum, minimum or maximum keeps the kind of its values.
  bool has_ints = false;
  bool has_floats = false;
  // values[id] for each node id below values.size(): the plain number, or
  // NaN for an absent or null value (no plain number is NaN). Ids the state
  // does not hold read as absent.
  std::vector<double> values;

  [[nodiscard]] size_t bytes() const { return values.capacity() * sizeof(double); }
};

struct NodeTextColumn {
  // The code of an absent or null value; texts take the codes from 1 on.
  static constexpr uint16_t kAbsent = 0;
  static constexpr size_t kMaxTexts = 65535;

  // Whether every node's value is absent, null or a text and there are at
  // most kMaxTexts distinct texts; when not, the column is empty and only
  // records that fact.
  bool usable = true;
  // codes[id] for each node id below codes.size(); ids the state does not
  // hold read as kAbsent.
  std::vector<uint16_t> codes;
  // texts[code - 1]: the stored bytes, in the order of the first node
  // (in the graph's listing) that holds each.
  std::vector<std::string> texts;

  [[nodiscard]] size_t bytes() const;
};

struct NodeTextHashes {
  // The hash of an absent value and of any value that is not a String; no
  // text hashes to it.
  static constexpr uint32_t kNotText = 0;

  // hashes[id] for each node id below hashes.size(): text_hash of the
  // stored bytes of a String, else kNotText. Ids the state does not hold
  // read as kNotText.
  std::vector<uint32_t> hashes;

  // Seeded per process, so that no client can choose texts that collide.
  [[nodiscard]] static uint32_t text_hash(std::string_view bytes);
  [[nodiscard]] size_t bytes() const { return hashes.capacity() * sizeof(uint32_t); }
};

struct NodeIdList {
  std::vector<NodeId> ids;

  [[nodiscard]] size_t bytes() const { return ids.capacity() * sizeof(NodeId); }
};

// Node ids per part of a column build.
inline constexpr size_t kColumnPartIds = size_t{1} << 16;

// The column of `key` as `graph` reads it (every node it lists, with
// visit_node_properties); null when it would take more than `max_bytes`.
// Its values are exactly those of the graph's state while the build runs:
// the caller keeps that state still (a snapshot does). `part_ids` only sets
// how the work is cut.
[[nodiscard]] std::shared_ptr<const NodeNumberColumn> build_node_number_column(
    const GraphAccess& graph, uint32_t key, size_t max_bytes, size_t part_ids = kColumnPartIds);
[[nodiscard]] std::shared_ptr<const NodeTextColumn> build_node_text_column(const GraphAccess& graph,
                                                                           uint32_t key, size_t max_bytes,
                                                                           size_t part_ids = kColumnPartIds);
[[nodiscard]] std::shared_ptr<const NodeTextHashes> build_node_text_hashes(const GraphAccess& graph,
                                                                           uint32_t key, size_t max_bytes,
                                                                           size_t part_ids = kColumnPartIds);
// The nodes of `label` (graph.nodes_by_label); null past `max_bytes`.
[[nodiscard]] std::shared_ptr<const NodeIdList> build_label_node_ids(const GraphAccess& graph,
                                                                     std::string_view label,
                                                                     size_t max_bytes);

class NodeColumnSource {
 public:
  // The column of `key` for the state this handle reads; null when the
  // handle keeps none for it (over the memory budget). Never call it from
  // inside one of the handle's visitors.
  [[nodiscard]] virtual std::shared_ptr<const NodeNumberColumn> node_number_column(uint32_t key) const = 0;
  // The same for the text column of `key`.
  [[nodiscard]] virtual std::shared_ptr<const NodeTextColumn> node_text_column(uint32_t key) const = 0;
  // The same for the text hashes of `key`.
  [[nodiscard]] virtual std::shared_ptr<const NodeTextHashes> node_text_hashes(uint32_t key) const = 0;
  // The nodes of `label` for the state this handle reads, in the order of
  // its nodes_by_label; null when the handle keeps none.
  [[nodiscard]] virtual std::shared_ptr<const NodeIdList> label_node_ids(std::string_view label) const = 0;

 protected:
  NodeColumnSource() = default;
  NodeColumnSource(const NodeColumnSource&) = default;
  NodeColumnSource(NodeColumnSource&&) = default;
  NodeColumnSource& operator=(const NodeColumnSource&) = default;
  NodeColumnSource& operator=(NodeColumnSource&&) = default;
  ~NodeColumnSource() = default;
};

}  // namespace core::graph
