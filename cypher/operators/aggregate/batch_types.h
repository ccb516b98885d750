#pragma once

// The column buffers of the batched aggregation: the properties of one block
// of at most AGG_BATCH_ROWS nodes, read with one graph call, row-major (the
// cell of block row r and column c is r * width + c). Each buffer is made
// once per run (or per chunk of a parallel run) and refilled block by
// block.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/graph/graph_access.h"
#include "core/property_value.h"

namespace cypher::operators::aggregate {

// Nodes per block.
inline constexpr size_t AGG_BATCH_ROWS = 1024;

// Stored values of any kind; an absent cell is a node without the
// property (or a node the handle cannot see).
class PropertyBatch {
 public:
  using Cell = std::optional<core::PropertyValue>;

  // One column per key id (kUninternedKey reads absent everywhere).
  explicit PropertyBatch(std::vector<uint32_t> key_ids);

  // Fills the first ids.size() rows (at most AGG_BATCH_ROWS).
  void read(const core::graph::GraphAccess& graph, std::span<const core::NodeId> ids);

  [[nodiscard]] size_t width() const { return key_ids_.size(); }
  [[nodiscard]] size_t rows() const { return rows_; }
  [[nodiscard]] const Cell& cell(size_t row, size_t column) const;
  [[nodiscard]] std::span<const Cell> row(size_t row) const;

 private:
  std::vector<uint32_t> key_ids_;
  std::vector<Cell> cells_;
  size_t rows_ = 0;
};

// The same columns read as integers only: a cheaper read whose answer
// counts only where every cell of the block holds an integer (the read
// cannot tell a missing property from one of another kind).
class IntBatch {
 public:
  explicit IntBatch(std::vector<uint32_t> key_ids);

  // Fills the first ids.size() rows; true when every cell holds an
  // integer.
  [[nodiscard]] bool read(const core::graph::GraphAccess& graph, std::span<const core::NodeId> ids);

  [[nodiscard]] size_t width() const { return key_ids_.size(); }
  [[nodiscard]] int64_t cell(size_t row, size_t column) const;

 private:
  std::vector<uint32_t> key_ids_;
  std::vector<int64_t> values_;
  std::vector<uint8_t> present_;
  size_t rows_ = 0;
};

}  // namespace cypher::operators::aggregate
