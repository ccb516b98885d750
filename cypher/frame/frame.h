#pragma once

// Frame: one row flowing between operators, a run of FrameValue cells whose
// width the query's FrameLayout fixes (cell i holds slot i; an unbound
// variable holds a null cell).
//
// Operators make and drop rows at a very high rate, so row buffers are
// recycled through a pool per thread instead of being freed: releasing a
// Frame that has a buffer empties it and hands the buffer to the pool of the
// releasing thread (buffers may thus move between threads' pools). The pool
// is last-in first-out, holds at most kRowPoolLimit buffers, frees the rest,
// and lives until its thread exits. A Frame belongs to one thread at a time.

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "cypher/frame/frame_layout.h"
#include "cypher/frame/frame_value.h"
#include "cypher/frame/value_map.h"

namespace cypher::frame {

inline constexpr size_t kRowPoolLimit = 2048;

class Frame {
 public:
  // A row without a buffer; releasing it releases nothing.
  Frame() = default;
  explicit Frame(std::vector<FrameValue> cells) : cells_(std::move(cells)) {}
  Frame(Frame&& other) noexcept = default;
  Frame& operator=(Frame&& other) noexcept;
  // Rows are copied only on purpose, with clone().
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;
  ~Frame() {
    if (cells_.capacity() > 0) release();
  }

  // A new row (from the pool) holding deep copies of these cells.
  [[nodiscard]] Frame clone() const;

  [[nodiscard]] size_t size() const { return cells_.size(); }
  [[nodiscard]] bool empty() const { return cells_.empty(); }
  [[nodiscard]] const FrameValue& operator[](size_t slot) const { return cells_[slot]; }
  [[nodiscard]] FrameValue& operator[](size_t slot) { return cells_[slot]; }
  [[nodiscard]] const std::vector<FrameValue>& cells() const { return cells_; }
  [[nodiscard]] std::vector<FrameValue>& cells() { return cells_; }

 private:
  // Empties the row and pools its buffer (frees it when the pool is full).
  void release();
  std::vector<FrameValue> cells_;
};

// The most recently returned buffer, empty but keeping its capacity; a row
// without a buffer (no allocation) when the pool is empty.
[[nodiscard]] Frame take_row();
// A row of exactly `width` null cells, in a pooled buffer when there is one,
// else in a new buffer of capacity `width` (none for 0).
[[nodiscard]] Frame take_row_sized(size_t width);
// Releases every cell (boxed values are freed) and pools the buffer while
// the pool holds fewer than kRowPoolLimit; frees it otherwise.
void return_row(Frame row);
// A row from the pool holding a copy of each cell (boxed values deep-copied),
// sized once for all of them.
[[nodiscard]] Frame row_from_iter(std::span<const FrameValue> cells);

// The buffers pooled on the calling thread.
[[nodiscard]] size_t pooled_rows();

// The row keyed by name: for each slot i of `names`, in order, the name with
// the value of cell i, unless the cell is null. `cells` holds at least as
// many cells as there are names; further cells are ignored.
[[nodiscard]] ValueMap frame_to_map(std::span<const FrameValue> cells, std::span<const std::string> names);
// A row of the layout's width holding a copy of each entry whose name the
// layout declares; other entries are ignored, other slots stay null.
[[nodiscard]] Frame frame_from_map(const ValueMap& map, const FrameLayout& layout);

}  // namespace cypher::frame
