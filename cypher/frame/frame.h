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

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "cypher/frame/frame_layout.h"
#include "cypher/frame/frame_value.h"
#include "cypher/value_map.h"

namespace cypher::frame {

inline constexpr size_t kRowPoolLimit = 2048;

// A row buffer: its size and capacity, then the cells in the same block.
// Kept behind one pointer so that handing a row from operator to operator
// moves one word: rows moved as several words, stored and reloaded at other
// widths, stalled the store-to-load forwarding on every row.
struct RowBuffer {
  size_t size;
  size_t capacity;
  [[nodiscard]] FrameValue* cells() { return reinterpret_cast<FrameValue*>(this + 1); }
};
static_assert(sizeof(RowBuffer) % alignof(FrameValue) == 0);

namespace detail {
// The pool of the calling thread while it lives; null before its first use
// and after its destruction at thread exit. Read on every row released, in
// line and without a guard.
struct RowPool {
  std::array<RowBuffer*, kRowPoolLimit> buffers;
  size_t count = 0;
  ~RowPool();
};
extern constinit thread_local RowPool* live_pool;
}  // namespace detail

class Frame;
[[nodiscard]] Frame row_from_iter(std::span<const FrameValue> cells);

class Frame {
 public:
  // A row without a buffer; releasing it releases nothing.
  Frame() = default;
  // A row in a new buffer of exactly their number, holding these cells.
  explicit Frame(std::vector<FrameValue> cells);
  Frame(Frame&& other) noexcept : buffer_(other.buffer_) { other.buffer_ = nullptr; }
  Frame& operator=(Frame&& other) noexcept;
  // Rows are copied only on purpose, with clone().
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;
  ~Frame() {
    if (buffer_ != nullptr) release();
  }

  // A new row (from the pool) holding deep copies of these cells.
  [[nodiscard]] Frame clone() const { return row_from_iter(cells()); }

  [[nodiscard]] size_t size() const { return buffer_ == nullptr ? 0 : buffer_->size; }
  [[nodiscard]] size_t capacity() const { return buffer_ == nullptr ? 0 : buffer_->capacity; }
  [[nodiscard]] bool empty() const { return size() == 0; }
  [[nodiscard]] const FrameValue& operator[](size_t slot) const { return buffer_->cells()[slot]; }
  [[nodiscard]] FrameValue& operator[](size_t slot) { return buffer_->cells()[slot]; }
  [[nodiscard]] std::span<const FrameValue> cells() const {
    return buffer_ == nullptr ? std::span<const FrameValue>() : std::span(buffer_->cells(), buffer_->size);
  }
  [[nodiscard]] std::span<FrameValue> cells() {
    return buffer_ == nullptr ? std::span<FrameValue>() : std::span(buffer_->cells(), buffer_->size);
  }
  // `width` cells: new ones null, cut ones released; the buffer grows to
  // exactly `width` when it is smaller.
  void resize(size_t width);

 private:
  friend Frame take_row();
  friend Frame take_row_sized(size_t width);
  friend Frame row_from_iter(std::span<const FrameValue> cells);
  explicit Frame(RowBuffer* buffer) : buffer_(buffer) {}
  // Releases the cells and pools the buffer (frees it when the pool is full).
  void release() {
    RowBuffer* buffer = buffer_;
    buffer_ = nullptr;
    // Cells hold values, never rows, so destroying them cannot reach the pool.
    FrameValue* cells = buffer->cells();
    for (size_t i = 0; i < buffer->size; ++i) cells[i].~FrameValue();
    buffer->size = 0;
    detail::RowPool* pool = detail::live_pool;
    if (pool != nullptr && pool->count < kRowPoolLimit) [[likely]] {
      pool->buffers[pool->count++] = buffer;
      return;
    }
    pool_or_free(buffer);
  }
  // The rest of release: a pool yet to be made, a full one or none left.
  static void pool_or_free(RowBuffer* buffer);
  RowBuffer* buffer_ = nullptr;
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
